// The compact profile: texts and metadata lists interned as steps are
// appended, so that a board's profile costs a table of distinct texts and a
// fixed-size record per step.
#include <vorn/compact_profile.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace vorn_model {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

using TextNumbers = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

std::uint32_t next_number(std::size_t count) {
  if (count >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("more distinct texts or metadata lists than a profile can number");
  }
  return static_cast<std::uint32_t>(count);
}

std::string_view bytes_of(std::span<const std::uint32_t> words) {
  return {reinterpret_cast<const char*>(words.data()), words.size_bytes()};
}

} // namespace

/// The look-ups that turn a text or a metadata list into its number.
struct CompactProfile::Interning {
  TextNumbers texts;
  /// Keyed by the bytes of the list's words.
  TextNumbers lists;
  std::vector<std::uint32_t> scratch;
};

CompactProfile::CompactProfile()
    : text_begin_{0}, list_begin_{0}, step_begin_{0}, boundary_begin_{0},
      interning_(std::make_unique<Interning>()) {}
CompactProfile::CompactProfile(CompactProfile&&) noexcept = default;
CompactProfile& CompactProfile::operator=(CompactProfile&&) noexcept = default;
CompactProfile::~CompactProfile() = default;

CompactProfile CompactProfile::of(std::span<const vorn_runtime::ProfileSteps> profiles) {
  CompactProfile compact;
  for (const auto& profile : profiles) {
    compact.append(profile);
  }
  compact.finish();
  return compact;
}

std::uint32_t CompactProfile::intern_text(std::string_view text) {
  if (const auto known = interning_->texts.find(text); known != interning_->texts.end()) {
    return known->second;
  }
  const auto number = next_number(text_begin_.size() - 1);
  texts_.append(text);
  text_begin_.push_back(texts_.size());
  interning_->texts.emplace(std::string(text), number);
  return number;
}

std::uint32_t CompactProfile::intern_list(std::span<const std::uint32_t> words) {
  const auto key = bytes_of(words);
  if (const auto known = interning_->lists.find(key); known != interning_->lists.end()) {
    return known->second;
  }
  const auto number = next_number(list_begin_.size() - 1);
  list_words_.insert(list_words_.end(), words.begin(), words.end());
  list_begin_.push_back(list_words_.size());
  interning_->lists.emplace(std::string(key), number);
  return number;
}

void CompactProfile::append(const vorn_runtime::ProfileSteps& profile) {
  if (!interning_) {
    throw std::logic_error("a finished compact profile takes no more steps");
  }
  for (const auto& step : profile.steps) {
    auto& words = interning_->scratch;
    words.clear();
    for (const auto& entry : step.metadata) {
      words.push_back(intern_text(entry.name));
      words.push_back(intern_text(entry.value));
    }
    steps_.push_back(PackedStep{.local_index = step.local_index,
                                .phase = step.phase,
                                .epoch = step.epoch,
                                .operation = intern_text(step.operation),
                                .kernel = intern_text(step.kernel),
                                .metadata = intern_list(words),
                                .kind = step.kind});
  }
  step_begin_.push_back(steps_.size());
  boundaries_.insert(boundaries_.end(), profile.boundaries.begin(), profile.boundaries.end());
  boundary_begin_.push_back(boundaries_.size());
}

void CompactProfile::finish() {
  interning_.reset();
  texts_.shrink_to_fit();
  text_begin_.shrink_to_fit();
  list_words_.shrink_to_fit();
  list_begin_.shrink_to_fit();
  steps_.shrink_to_fit();
  step_begin_.shrink_to_fit();
  boundaries_.shrink_to_fit();
  boundary_begin_.shrink_to_fit();
}

TileSteps CompactProfile::steps(std::size_t program) const {
  const auto begin = step_begin_.at(program);
  return TileSteps(this, std::span(steps_).subspan(begin, step_begin_.at(program + 1) - begin));
}

std::span<const vorn_runtime::ProfileBoundary>
CompactProfile::boundaries(std::size_t program) const {
  const auto begin = boundary_begin_.at(program);
  return std::span(boundaries_).subspan(begin, boundary_begin_.at(program + 1) - begin);
}

StepView CompactProfile::view(const PackedStep& step) const {
  const auto begin = list_begin_[step.metadata];
  return StepView{
      .local_index = step.local_index,
      .phase = step.phase,
      .epoch = step.epoch,
      .operation = text(step.operation),
      .kind = step.kind,
      .kernel = text(step.kernel),
      .metadata = MetadataList(
          this, std::span(list_words_).subspan(begin, list_begin_[step.metadata + 1] - begin))};
}

bool operator==(const StepView& view, const vorn_package::ProfileStep& record) {
  return view.local_index == record.local_index && view.phase == record.phase &&
         view.epoch == record.epoch && view.operation == record.operation &&
         view.kind == record.kind && view.kernel == record.kernel &&
         std::ranges::equal(
             view.metadata, record.metadata,
             [](const MetadataView& entry, const vorn_package::ProfileMetadata& kept) {
               return entry.name == kept.name && entry.value == kept.value;
             });
}

vorn_package::ProfileStep record_of(const StepView& step) {
  vorn_package::ProfileStep record{.local_index = step.local_index,
                                   .phase = step.phase,
                                   .epoch = step.epoch,
                                   .operation = std::string(step.operation),
                                   .kind = step.kind,
                                   .kernel = std::string(step.kernel),
                                   .metadata = {}};
  record.metadata.reserve(step.metadata.size());
  for (const auto entry : step.metadata) {
    record.metadata.push_back({std::string(entry.name), std::string(entry.value)});
  }
  return record;
}

vorn_runtime::ProfileSteps CompactProfile::profile(std::size_t program) const {
  vorn_runtime::ProfileSteps records;
  const auto views = steps(program);
  records.steps.reserve(views.size());
  for (const auto step : views) {
    records.steps.push_back(record_of(step));
  }
  const auto flags = boundaries(program);
  records.boundaries.assign(flags.begin(), flags.end());
  return records;
}

} // namespace vorn_model
