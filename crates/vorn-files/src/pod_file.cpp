// The pod file: a pod's boards (their program and run files, as paths relative
// to the pod file) and the synchronizations they share, as JSON, each record
// described once for the reader and the writer.
#include "record_schema.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>
#include <vorn/pod.hpp>

namespace vorn_files {
namespace detail {

using namespace vorn_model;

// Turns a pod file's text into a Pod and back. Schema<Pod> is the root: its field list names the
// kind, the boards and the synchronizations, and the schemas above it describe the records found
// inside those. read_pod and write_pod pass the same field list and the same HEADER to the shared
// file-object helpers, so one edit to a schema changes both directions.
template <> struct Schema<PodKind> {
  static constexpr std::string_view what = "pod kind";
  // The strings come without enumerators, so only their position ties them to values of the enum.
  static constexpr std::array<std::string_view, 2> names{"replicas", "pipeline"};
};

template <> struct Schema<PodBoard> {
  static constexpr auto fields =
      std::tuple{field("program", &PodBoard::program), field("run", &PodBoard::run),
                 omissible_field("run_sha256", &PodBoard::run_sha256)};
};

template <> struct Schema<PodParticipant> {
  static constexpr auto fields =
      std::tuple{field("board", &PodParticipant::board), field("phase", &PodParticipant::phase),
                 field("epoch", &PodParticipant::epoch)};
};

template <> struct Schema<PodTransfer> {
  static constexpr auto fields =
      std::tuple{field("source_board", &PodTransfer::source_board),
                 field("destination_board", &PodTransfer::destination_board),
                 field("bytes", &PodTransfer::bytes)};
};

template <> struct Schema<PodSynchronization> {
  static constexpr auto fields =
      std::tuple{field("participants", &PodSynchronization::participants),
                 field("transfers", &PodSynchronization::transfers)};
};

template <> struct Schema<Pod> {
  static constexpr auto fields =
      std::tuple{field("kind", &Pod::kind), field("boards", &Pod::boards),
                 field("synchronizations", &Pod::synchronizations)};
};

} // namespace detail

namespace {

// A pod file is small and people edit it, with tools that may order its
// fields otherwise.
constexpr detail::FileHeader HEADER{
    .noun = "a pod file", .format = POD_FORMAT, .version = POD_VERSION, .header_first = false};

} // namespace

vorn_runtime::Result<vorn_model::Pod> read_pod(std::string_view text) {
  try {
    detail::JsonReader in(text);
    vorn_model::Pod pod{};
    detail::read_file_object<detail::Schema<vorn_model::Pod>::fields>(in, pod, HEADER);
    for (std::size_t board = 0; board < pod.boards.size(); ++board) {
      if (const auto& recorded = pod.boards[board].run_sha256;
          recorded && !is_sha256_hex(*recorded)) {
        return std::unexpected(vorn_runtime::Error(
            "at /boards/" + std::to_string(board) +
            "/run_sha256: expected a SHA-256 in 64 lower-case hexadecimal digits"));
      }
    }
    return pod;
  } catch (const detail::ReadError& error) {
    return std::unexpected(vorn_runtime::Error(error.what()));
  }
}

void write_pod(const vorn_model::Pod& pod, std::string& out) {
  vorn_text::JsonWriter json(out);
  detail::write_file_object<detail::Schema<vorn_model::Pod>::fields>(json, pod, HEADER);
  // The text in out is to be relied on only after this flush.
  json.flush();
}

} // namespace vorn_files
