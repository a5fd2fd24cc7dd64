// The profile builder: turns a compiled program into per-tile profile steps with
// the points where each tile's cycle counter is read, decodes the counters the
// device writes back into a profile report, lays out every tile's memory, and
// counts the phases of host transfers.
//
// Errors that data from outside can cause come back as `Result` error values.
// A state that well-formed compiler output never produces throws
// `InvariantViolation`; an index outside a sequence throws `std::out_of_range`;
// an overflowing checked computation throws `std::overflow_error`.
#pragma once

#include <vorn/compiler.hpp>
#include <vorn/exchange.hpp>
#include <vorn/package.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_runtime {

using vorn_compiler::LoweredComputeCommand;
using vorn_compiler::LoweredTileProgram;
using vorn_compiler::OpId;
using vorn_compiler::Schedule;
using vorn_package::ProfileMetadata;
using vorn_package::ProfileReport;
using vorn_package::ProfileStep;

/// An error that data from outside can cause: a short message, or an exchange
/// error carried whole.
class Error {
public:
  explicit Error(std::string message) : content_(std::move(message)) {}
  explicit Error(vorn_exchange::ExchangeError error) : content_(std::move(error)) {}

  /// The carried exchange error, or null for a message.
  [[nodiscard]] const vorn_exchange::ExchangeError* exchange_error() const {
    return std::get_if<vorn_exchange::ExchangeError>(&content_);
  }

  /// The message, or the exchange error's display text.
  friend std::string to_string(const Error& error);
  /// The message quoted with escapes, or the exchange error's debug form.
  friend std::string debug_string(const Error& error);

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::variant<std::string, vorn_exchange::ExchangeError> content_;
};

template <class T> using Result = std::expected<T, Error>;

/// Thrown when the builder meets a state that well-formed compiler output never
/// produces; `what()` is the builder's own description of it.
class InvariantViolation : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

/// Words to place in tile memory before the program runs.
struct InitialBuffer {
  std::uint16_t tile;
  std::uint32_t address;
  std::vector<std::uint32_t> words;
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

/// A compiled program ready to be placed on the device.
struct ExecutableGraph {
  Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<vorn_package::Binding> outputs;
  std::vector<vorn_package::Binding> host_inputs;
  std::vector<vorn_package::Binding> host_outputs;
  friend bool operator==(const ExecutableGraph&, const ExecutableGraph&) = default;
};

/// Where a tile's cycle counter is read around one lowered step.
struct ProfileBoundary {
  /// Read after the synchronisation that opens the lowered step.
  bool after_sync = false;
  /// Read after the lowered step.
  bool after_step = false;
  friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

/// How finely a tile is profiled.
enum class ProfileGranularity : std::uint8_t { Graph = 0, Phase = 1, Step = 2 };

namespace detail {
template <class T>
concept MetadataUnsigned =
    std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
    !std::same_as<T, wchar_t>;

template <class T>
concept MetadataValue =
    std::same_as<std::remove_cvref_t<T>, bool> || MetadataUnsigned<std::remove_cvref_t<T>> ||
    std::convertible_to<T, std::string_view>;

[[nodiscard]] std::string decimal_text(std::uint64_t value);

/// Moves an owned string, copies anything else that reads as text.
template <class Text> std::string owned_text(Text&& text) {
  if constexpr (std::same_as<Text, std::string>) {
    return std::move(text);
  } else {
    return std::string(std::string_view(text));
  }
}
} // namespace detail

/// A metadata entry: `name` as given, `value` as its display text ("true" or
/// "false", an unsigned number in decimal, or a text unchanged). The flag form is
/// taken only for a real `bool`, never for a string literal.
template <class Name, detail::MetadataValue Value>
  requires std::convertible_to<Name, std::string_view>
[[nodiscard]] ProfileMetadata profile_metadata(Name&& name, Value&& value) {
  using Plain = std::remove_cvref_t<Value>;
  std::string value_text;
  if constexpr (std::same_as<Plain, bool>) {
    value_text = value ? "true" : "false";
  } else if constexpr (detail::MetadataUnsigned<Plain>) {
    value_text = detail::decimal_text(value);
  } else {
    value_text = detail::owned_text(std::forward<Value>(value));
  }
  return ProfileMetadata{detail::owned_text(std::forward<Name>(name)), std::move(value_text)};
}

/// A tile's profile steps with one boundary entry per lowered step.
struct ProfileSteps {
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries;
  friend bool operator==(const ProfileSteps&, const ProfileSteps&) = default;
};

/// Profiles one tile's lowered program at `granularity`.
///
/// Throws std::out_of_range when a step names a phase beyond the schedule, and
/// InvariantViolation when a step's kind does not match its phase's (a compute
/// command in an exchange phase, an exchange step in a compute phase, one phase
/// lowered to both); validated compiler output does neither.
[[nodiscard]] ProfileSteps profile_steps(const Schedule& schedule,
                                         const LoweredTileProgram& program,
                                         ProfileGranularity granularity);

/// Every tile's profile at `granularity`: entry i is what
/// `profile_steps(schedule, programs[i], granularity)` gives. The schedule is
/// indexed once for all tiles and the tiles are spread over the cores. When
/// tiles fail, the failure of the first of them in `programs` is thrown: the
/// exceptions of profile_steps, whatever the thread count.
[[nodiscard]] std::vector<ProfileSteps> profile_board(const Schedule& schedule,
                                                      std::span<const LoweredTileProgram> programs,
                                                      ProfileGranularity granularity);

/// The step of one lowered compute command.
[[nodiscard]] ProfileStep compute_profile_step(std::uint64_t local_index,
                                               const LoweredComputeCommand& command);

/// One step for all commands that compute phase `phase` runs on `tile`, or the
/// idle step when it runs none there.
[[nodiscard]] ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile,
                                                     std::uint64_t local_index,
                                                     std::uint64_t phase);

/// The step of a tile that waits through phase `phase`, described by what the
/// phase runs elsewhere.
[[nodiscard]] ProfileStep idle_compute_profile_step(const Schedule& schedule,
                                                    std::uint64_t local_index, OpId op,
                                                    std::uint64_t phase);

/// What `tile` sends and receives in exchange phase `phase` and what it runs next.
[[nodiscard]] ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile,
                                                std::uint64_t local_index, std::uint64_t phase,
                                                std::uint64_t epoch, bool active);

/// The synchronisation before an exchange: whether the tile takes part and what
/// it runs next.
[[nodiscard]] ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile,
                                                       std::uint64_t local_index,
                                                       std::uint64_t phase, std::uint64_t epoch,
                                                       bool active);

/// First row word of a lowered exchange step in which the tile does not take part.
inline constexpr std::uint32_t INACTIVE_EXCHANGE_WORD = 0x40C00000;

/// Whether a lowered exchange step's row has the tile take part: only its first
/// word counts, and an empty row is active.
[[nodiscard]] constexpr bool exchange_row_is_active(std::span<const std::uint32_t> row) {
  return row.empty() || row.front() != INACTIVE_EXCHANGE_WORD;
}

/// Appends the synchronisation and exchange steps of the lowered exchange step at
/// `step_index` and sets both of its boundary flags. On failure nothing changes.
void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             std::uint64_t step_index, bool compact);

/// Drops the per-transfer entries of an exchange step, keeping the summary and
/// look-ahead entries in order.
void compact_exchange_profile(ProfileStep& step);

/// Where one tile's counters sit in the profile area of the host result.
struct ProfileTileLayout {
  std::uint32_t physical_tile;
  /// Byte offset of the tile's region from the start of the profile area.
  std::uint64_t file_offset;
  /// One sample is decoded per step.
  std::vector<ProfileStep> steps;
  /// Shared boundary timestamps (n + 1 counters) rather than a pair per step.
  bool boundary_samples;
  friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

/// Where all tiles' counters sit in the host result.
struct ProfileLayout {
  /// Byte offset of the profile area within the host result.
  std::uint64_t output_offset;
  std::vector<ProfileTileLayout> tiles;

  /// Reads every tile's little-endian counters out of `output`. The report
  /// lists the tiles in the order of `tiles` (layout order, not logical
  /// order). A region that does not lie inside `output` is an error result;
  /// throws std::overflow_error when a region's end does not fit in 64 bits.
  [[nodiscard]] Result<ProfileReport> decode(std::span<const std::uint8_t> output,
                                             std::uint64_t clock_hz) const;

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

/// Bytes one tile's counters take in the profile area: (n + 1) x 4 for n steps in
/// the boundary format, n x 8 as start/end pairs; nothing when that does not fit
/// in 64 bits. The decoder, the simulated device and run files share this rule.
[[nodiscard]] std::optional<std::uint64_t> profile_region_size(std::uint64_t steps,
                                                               bool boundary_samples);

/// Places the tiles' regions back to back from the start of the profile area, in
/// the order of `tiles`, by setting each `file_offset`; returns the bytes the
/// profile area needs. Throws std::overflow_error when they do not fit in 64 bits.
std::uint64_t assign_profile_regions(std::span<ProfileTileLayout> tiles);

/// The raw counters around one step, as the device wrote them.
struct CounterPair {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const CounterPair&, const CounterPair&) = default;
};

/// The counters of one tile's `steps` samples, read from the host result as
/// `ProfileLayout::decode` reads them and with its errors, without copying any
/// step: what streaming readers of a whole board use.
[[nodiscard]] Result<std::vector<CounterPair>>
read_tile_counters(std::span<const std::uint8_t> output, std::uint64_t output_offset,
                   std::uint64_t file_offset, std::uint64_t steps, bool boundary_samples);

/// What `layout.decode(output, clock_hz)` gives, with the tiles decoded on all
/// cores once every region has been checked.
[[nodiscard]] Result<ProfileReport> decode_board(const ProfileLayout& layout,
                                                 std::span<const std::uint8_t> output,
                                                 std::uint64_t clock_hz);

/// The regions of every logical tile's memory, named after what occupies them.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph);

namespace reference {
/// The memory profile by direct scans: every allocation per tile, every slice
/// per allocation, every command per name. `allocator_memory_profile` indexes
/// instead and must give exactly this.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph);
} // namespace reference

/// Human-readable name of an allocation's region: the overlapping bindings, else
/// the command that writes it, else the command that reads a staging buffer,
/// else a plain description.
[[nodiscard]] std::string allocation_profile_name(const ExecutableGraph& graph,
                                                  const vorn_compiler::Allocation& allocation,
                                                  std::span<const std::string> binding_names);

/// Phases a run of host transfers occupies: 2n - 1, the last rendezvous deferred.
[[nodiscard]] Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers);

} // namespace vorn_runtime
