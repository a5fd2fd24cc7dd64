// A program's profile at one granularity, held compactly: each tile's texts
// (operations, kernels, metadata names and values) stored once in a table,
// every step a flat fixed-size record that refers to them, and each tile's
// metadata lists (which its phases' epochs share) stored once. A 100-layer
// program at step granularity has millions of steps; as records they take
// gigabytes, here a few hundred megabytes. Texts are shared within a tile, not
// across tiles: most steps carry a tile's own numbers, so a board-wide table
// would cost more to build than it saves, and tiles can be numbered on all
// cores. Consumers read a tile's steps as views with the records' field names.
#pragma once

#include <vorn/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_model {

/// One metadata entry of a step view.
struct MetadataView {
  std::string_view name;
  std::string_view value;
  friend auto operator<=>(const MetadataView&, const MetadataView&) = default;
};

class CompactProfile;
struct PackedStep;
struct StepView;

/// The view of the packed item at `at` of `profile`.
[[nodiscard]] MetadataView view_at(const CompactProfile& profile, const std::uint32_t* at);
[[nodiscard]] StepView view_at(const CompactProfile& profile, const PackedStep* at);

/// Walks packed items of a profile, `STRIDE` of `Packed` each, and gives a
/// view of each item with its texts looked up.
template <class Packed, class View, std::size_t STRIDE> class ViewIterator {
public:
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  ViewIterator() = default;
  ViewIterator(const CompactProfile* profile, const Packed* at) : profile_(profile), at_(at) {}
  View operator*() const { return view_at(*profile_, at_); }
  ViewIterator& operator++() {
    at_ += STRIDE;
    return *this;
  }
  ViewIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ViewIterator& left, const ViewIterator& right) {
    return left.at_ == right.at_;
  }

private:
  const CompactProfile* profile_ = nullptr;
  const Packed* at_ = nullptr;
};

/// A step's metadata entries, in the order of the record.
class MetadataList {
public:
  /// Over a name and a value text number at a time.
  using iterator = ViewIterator<std::uint32_t, MetadataView, 2>;

  MetadataList() = default;
  MetadataList(const CompactProfile* profile, std::span<const std::uint32_t> words)
      : profile_(profile), words_(words) {}
  [[nodiscard]] iterator begin() const { return {profile_, words_.data()}; }
  [[nodiscard]] iterator end() const { return {profile_, words_.data() + words_.size()}; }
  [[nodiscard]] std::size_t size() const { return words_.size() / 2; }
  [[nodiscard]] bool empty() const { return words_.empty(); }
  [[nodiscard]] MetadataView operator[](std::size_t index) const {
    return *iterator(profile_, words_.data() + 2 * index);
  }
  /// The entries' name and value text numbers, alternating: the same text
  /// may have more than one number, but a number always the same text.
  [[nodiscard]] std::span<const std::uint32_t> words() const { return words_; }

private:
  const CompactProfile* profile_ = nullptr;
  /// Name and value text numbers, alternating.
  std::span<const std::uint32_t> words_;
};

/// One profile step, its texts looked up in its profile: the fields of
/// vorn_package::ProfileStep, read-only.
struct StepView {
  std::uint32_t local_index;
  std::uint32_t phase;
  std::uint32_t epoch;
  std::string_view operation;
  vorn_package::ProfileStepKind kind;
  std::string_view kernel;
  MetadataList metadata;
  /// Whether the view shows `record`, field by field.
  friend bool operator==(const StepView& view, const vorn_package::ProfileStep& record);
};

/// The record of a viewed step.
[[nodiscard]] vorn_package::ProfileStep record_of(const StepView& step);

/// A step as the compact profile keeps it.
struct PackedStep {
  std::uint32_t local_index;
  std::uint32_t phase;
  std::uint32_t epoch;
  /// Text numbers of the operation and the kernel.
  std::uint32_t operation;
  std::uint32_t kernel;
  /// Number of the step's metadata list.
  std::uint32_t metadata;
  vorn_package::ProfileStepKind kind;
  friend bool operator==(const PackedStep&, const PackedStep&) = default;
};

/// One tile's steps, as views.
class TileSteps {
public:
  using iterator = ViewIterator<PackedStep, StepView, 1>;

  TileSteps() = default;
  TileSteps(const CompactProfile* profile, std::span<const PackedStep> steps)
      : profile_(profile), steps_(steps) {}
  [[nodiscard]] iterator begin() const { return {profile_, steps_.data()}; }
  [[nodiscard]] iterator end() const { return {profile_, steps_.data() + steps_.size()}; }
  [[nodiscard]] std::size_t size() const { return steps_.size(); }
  [[nodiscard]] bool empty() const { return steps_.empty(); }
  [[nodiscard]] StepView operator[](std::size_t index) const {
    return *iterator(profile_, &steps_[index]);
  }
  /// The steps as the profile keeps them, their texts not looked up: for
  /// what needs only their numbers and kinds.
  [[nodiscard]] std::span<const PackedStep> packed() const { return steps_; }

private:
  const CompactProfile* profile_ = nullptr;
  std::span<const PackedStep> steps_;
};

/// The profiles of a program's lowered programs at one granularity, in their
/// order, held compactly. Built a batch of tiles at a time with `append`.
class CompactProfile {
public:
  CompactProfile();
  // Views point into the profile: it moves, but is not copied by accident.
  CompactProfile(const CompactProfile&) = delete;
  CompactProfile& operator=(const CompactProfile&) = delete;
  CompactProfile(CompactProfile&&) noexcept = default;
  CompactProfile& operator=(CompactProfile&&) noexcept = default;
  ~CompactProfile() = default;

  /// What the profile is made of, as an index file stores it.
  struct Parts {
    /// Every text, back to back; text n is [text_begin[n], text_begin[n + 1]).
    std::string texts;
    std::vector<std::uint64_t> text_begin{0};
    /// Name and value text numbers; list n is [list_begin[n], list_begin[n + 1]).
    std::vector<std::uint32_t> list_words;
    std::vector<std::uint64_t> list_begin{0};
    /// Program n's steps are [step_begin[n], step_begin[n + 1]).
    std::vector<PackedStep> steps;
    std::vector<std::uint64_t> step_begin{0};
    /// Program n's boundary entries are [boundary_begin[n], boundary_begin[n + 1]).
    std::vector<vorn_runtime::ProfileBoundary> boundaries;
    std::vector<std::uint64_t> boundary_begin{0};
  };
  /// A profile of `parts`, once every range and number in them is checked:
  /// parts from a file are not trusted.
  [[nodiscard]] static vorn_runtime::Result<CompactProfile> from_parts(Parts parts);
  [[nodiscard]] const Parts& parts() const { return parts_; }

  /// The profiles of `profiles`, in their order.
  [[nodiscard]] static CompactProfile of(std::span<const vorn_runtime::ProfileSteps> profiles);

  /// How many programs' profiles `append` will add in all. The tables then
  /// grow at once to about the size the programs added so far project, not
  /// by doubling: a doubled table holds up to twice its entries, and giving
  /// that room back copies it, so that a board's profile would need about
  /// twice its size while it is built.
  void expect(std::size_t programs) { expected_programs_ = programs; }
  /// Adds the next lowered programs' profiles, in order, each numbered on its
  /// own on all cores.
  void append(std::span<const vorn_runtime::ProfileSteps> profiles);
  /// Gives back the room kept for growth, where it is more than an eighth of
  /// a table.
  void finish();

  [[nodiscard]] std::size_t size() const { return parts_.step_begin.size() - 1; }
  [[nodiscard]] TileSteps steps(std::size_t program) const;
  [[nodiscard]] std::span<const vorn_runtime::ProfileBoundary>
  boundaries(std::size_t program) const;
  /// The records of one lowered program's profile, as the builder gave them.
  [[nodiscard]] vorn_runtime::ProfileSteps profile(std::size_t program) const;

  [[nodiscard]] std::size_t step_count() const { return parts_.steps.size(); }
  [[nodiscard]] std::size_t text_count() const { return parts_.text_begin.size() - 1; }
  [[nodiscard]] std::size_t metadata_list_count() const { return parts_.list_begin.size() - 1; }
  /// Text number `number`.
  [[nodiscard]] std::string_view text(std::uint32_t number) const {
    return std::string_view(parts_.texts)
        .substr(parts_.text_begin[number],
                parts_.text_begin[number + 1] - parts_.text_begin[number]);
  }
  /// A packed step of this profile with its texts looked up.
  [[nodiscard]] StepView view(const PackedStep& step) const;

private:
  struct LocalProfile;

  void merge(const LocalProfile& local, const vorn_runtime::ProfileSteps& profile);
  /// Room in every table for `locals` after what it holds.
  void make_room(std::span<const std::optional<LocalProfile>> locals,
                 std::span<const vorn_runtime::ProfileSteps> profiles);

  Parts parts_;
  std::size_t expected_programs_ = 0;
};

inline MetadataView view_at(const CompactProfile& profile, const std::uint32_t* at) {
  return {profile.text(at[0]), profile.text(at[1])};
}

inline StepView view_at(const CompactProfile& profile, const PackedStep* at) {
  return profile.view(*at);
}

} // namespace vorn_model
