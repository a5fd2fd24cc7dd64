// The compact profile: texts and metadata lists interned as steps are
// appended, so that a board's profile costs a table of distinct texts and a
// fixed-size record per step.
#include <vorn/compact_profile.hpp>
#include <vorn/runtime/parallel.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace vorn_model {
namespace {

/// The first of `added` numbers after `count`, which all must fit in 32 bits.
std::uint32_t first_number(std::size_t count, std::size_t added) {
  // `added` is tested first so that the subtraction below cannot wrap, and the sum is never
  // formed, so it cannot overflow either.
  if (added > std::numeric_limits<std::uint32_t>::max() ||
      count > std::numeric_limits<std::uint32_t>::max() - added) {
    throw std::length_error("more texts or metadata lists than a profile can number");
  }
  return static_cast<std::uint32_t>(count);
}

// The view borrows the words' memory: it must be copied before the words change, as LocalProfile
// does for its keys.
std::string_view bytes_of(std::span<const std::uint32_t> words) {
  return {reinterpret_cast<const char*>(words.data()), words.size_bytes()};
}

/// Room in `table` for `added` more entries: as much as `projected` (what
/// the whole profile is expected to need, or 0 when unknown) if it is more,
/// and twice its room otherwise. A projection grows the room by a quarter at
/// least, so that a profile whose later programs are larger copies its
/// tables a few times, not once a batch.
template <class Table> void grow(Table& table, std::size_t added, std::size_t projected) {
  const auto needed = table.size() + added;
  const auto room = table.capacity();
  if (needed <= room) {
    return;
  }
  // `needed` is in the maximum because a projection may fall short. With room 1000, needed 1100
  // and projected 1050 the table gets 1250; with no projection it gets 2000.
  table.reserve(
      std::max({needed, projected != 0 ? std::max(projected, room + room / 4) : 2 * room}));
}

/// Gives `table` its room back when that is more than an eighth of it.
template <class Table> void give_back_room(Table& table) {
  // With a capacity of 80, a size of 70 is left alone and a size of 69 is trimmed. Below a
  // capacity of 8 the eighth rounds to 0, so any spare room is given back.
  if (table.capacity() - table.size() > table.capacity() / 8) {
    table.shrink_to_fit();
  }
}

} // namespace

CompactProfile::CompactProfile() = default;

CompactProfile CompactProfile::of(std::span<const vorn_runtime::ProfileSteps> profiles) {
  CompactProfile compact;
  compact.append(profiles);
  // Comes after the only append, because it gives away the spare room another append would use.
  compact.finish();
  return compact;
}

/// One profile's steps with its texts and metadata lists numbered within it.
struct CompactProfile::LocalProfile {
  // Views into the strings of the profile, which must therefore outlive this object; merge copies
  // the characters.
  std::vector<std::string_view> texts;
  // The lists end to end, each as pairs of text numbers: a name, then its value.
  std::vector<std::uint32_t> list_words;
  // List n runs from entry n to entry n + 1, so the leading 0 makes this one longer than the
  // number of lists.
  std::vector<std::uint64_t> list_begin{0};
  std::vector<PackedStep> steps;

  explicit LocalProfile(const vorn_runtime::ProfileSteps& profile) {
    // The keys are views of the profile's own strings, so looking a text up copies nothing.
    std::unordered_map<std::string_view, std::uint32_t> text_numbers;
    // Lists by the bytes of their words.
    std::unordered_map<std::string, std::uint32_t> list_numbers;
    const auto number_of = [&](std::string_view text) {
      // The next free number is offered before the text is stored, so it equals the text's index
      // in `texts`; for a known text it is ignored and the old number returned.
      const auto [at, added] =
          text_numbers.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
      if (added) {
        texts.push_back(text);
      }
      return at->second;
    };
    std::vector<std::uint32_t> words;
    steps.reserve(profile.steps.size());
    for (const auto& step : profile.steps) {
      // The buffer is reused for each step, which is why the key below has to be a copy of its
      // bytes.
      words.clear();
      for (const auto& entry : step.metadata) {
        words.push_back(number_of(entry.name));
        words.push_back(number_of(entry.value));
      }
      // Equal texts already have equal numbers, so two lists are the same exactly when their words
      // are, order included. An empty list is numbered like any other, with its begin and end
      // equal.
      const auto [at, added] = list_numbers.try_emplace(
          std::string(bytes_of(words)), static_cast<std::uint32_t>(list_begin.size() - 1));
      if (added) {
        list_words.insert(list_words.end(), words.begin(), words.end());
        list_begin.push_back(list_words.size());
      }
      // In a first step with metadata a:x, operation "mul" and kernel "k", the metadata takes
      // texts 0 and 1, the operation 2, the kernel 3, and the list is number 0.
      steps.push_back(PackedStep{.local_index = step.local_index,
                                 .phase = step.phase,
                                 .epoch = step.epoch,
                                 .operation = number_of(step.operation),
                                 .kernel = number_of(step.kernel),
                                 .metadata = at->second,
                                 .kind = step.kind});
    }
  }
};

// Each profile is interned on its own in parallel, then merged one after another in the order
// given, so the numbering does not depend on how the work was scheduled. Texts and lists are
// shared within a profile but not between profiles.
void CompactProfile::append(std::span<const vorn_runtime::ProfileSteps> profiles) {
  std::vector<std::optional<LocalProfile>> locals(profiles.size());
  vorn_runtime::for_each_in_parallel(
      profiles.size(), [&](std::size_t position) { locals[position].emplace(profiles[position]); });
  // Must precede the merges: the room for the whole batch is reserved once, rather than found
  // piecemeal while appending.
  make_room(locals, profiles);
  for (std::size_t position = 0; position < profiles.size(); ++position) {
    merge(*locals[position], profiles[position]);
    // Frees each local table as soon as it is merged, so the batch is not held twice for longer
    // than needed.
    locals[position].reset();
  }
}

void CompactProfile::make_room(std::span<const std::optional<LocalProfile>> locals,
                               std::span<const vorn_runtime::ProfileSteps> profiles) {
  std::size_t text_bytes = 0;
  std::size_t texts = 0;
  std::size_t words = 0;
  std::size_t lists = 0;
  std::size_t steps = 0;
  std::size_t boundaries = 0;
  for (std::size_t position = 0; position < locals.size(); ++position) {
    for (const auto text : locals[position]->texts) {
      text_bytes += text.size();
    }
    texts += locals[position]->texts.size();
    words += locals[position]->list_words.size();
    // The leading 0 of `list_begin` is not a list. Only the entries merge really appends are
    // counted.
    lists += locals[position]->list_begin.size() - 1;
    steps += locals[position]->steps.size();
    boundaries += profiles[position].boundaries.size();
  }
  // What the programs so far project for all, with a little to spare.
  const auto programs = size() + locals.size();
  const auto projected = [&](std::size_t held, std::size_t added) -> std::size_t {
    // With no expectation, or once it is reached, there is nothing to project, and 0 makes grow
    // double the room instead.
    if (expected_programs_ <= programs || programs == 0) {
      return 0;
    }
    // Scales what the programs so far need to the expected number: 2000 entries from 20 programs,
    // with 100 expected, give 10000, and 10300 with the margin. Doubles keep the product from
    // overflowing an integer.
    const auto all = static_cast<double>(held + added) * static_cast<double>(expected_programs_) /
                     static_cast<double>(programs);
    return static_cast<std::size_t>(all * 1.03);
  };
  grow(parts_.texts, text_bytes, projected(parts_.texts.size(), text_bytes));
  grow(parts_.text_begin, texts, projected(parts_.text_begin.size(), texts));
  grow(parts_.list_words, words, projected(parts_.list_words.size(), words));
  grow(parts_.list_begin, lists, projected(parts_.list_begin.size(), lists));
  grow(parts_.steps, steps, projected(parts_.steps.size(), steps));
  // The number of offsets is known, not estimated: one per program and the leading 0. The same
  // holds for the boundaries' offsets below.
  grow(parts_.step_begin, locals.size(), expected_programs_ + 1);
  grow(parts_.boundaries, boundaries, projected(parts_.boundaries.size(), boundaries));
  grow(parts_.boundary_begin, locals.size(), expected_programs_ + 1);
}

void CompactProfile::merge(const LocalProfile& local, const vorn_runtime::ProfileSteps& profile) {
  // Both first numbers are taken before anything is appended. They are the offsets for this
  // profile's own numbers, and a profile that does not fit throws here with the tables still
  // unchanged.
  const auto first_text = first_number(text_count(), local.texts.size());
  const auto first_list = first_number(metadata_list_count(), local.list_begin.size() - 1);
  for (const auto text : local.texts) {
    parts_.texts.append(text);
    // The end of this text is also the beginning of the next one.
    parts_.text_begin.push_back(parts_.texts.size());
  }
  const auto first_word = parts_.list_words.size();
  for (const auto word : local.list_words) {
    // Turns a number within the profile into one within the whole: with 100 texts already held,
    // word 3 becomes 103. The check in first_number covers the sum.
    parts_.list_words.push_back(first_text + word);
  }
  // Skips the local leading 0: the table already ends with that offset, and repeating it would
  // insert an empty list and shift the numbers of those after it.
  for (auto at = local.list_begin.begin() + 1; at != local.list_begin.end(); ++at) {
    parts_.list_begin.push_back(first_word + *at);
  }
  // Each step is taken by value, so that adding the offsets changes the copy and not the local
  // profile.
  for (auto step : local.steps) {
    step.operation += first_text;
    step.kernel += first_text;
    step.metadata += first_list;
    parts_.steps.push_back(step);
  }
  // Pushed even for a profile without steps, so that program numbers stay aligned between the step
  // and boundary offsets.
  parts_.step_begin.push_back(parts_.steps.size());
  parts_.boundaries.insert(parts_.boundaries.end(), profile.boundaries.begin(),
                           profile.boundaries.end());
  parts_.boundary_begin.push_back(parts_.boundaries.size());
}

// Only capacity changes here, not content, but the tables may move, so views taken earlier must
// not be used afterwards.
void CompactProfile::finish() {
  give_back_room(parts_.texts);
  give_back_room(parts_.text_begin);
  give_back_room(parts_.list_words);
  give_back_room(parts_.list_begin);
  give_back_room(parts_.steps);
  give_back_room(parts_.step_begin);
  give_back_room(parts_.boundaries);
  give_back_room(parts_.boundary_begin);
}

TileSteps CompactProfile::steps(std::size_t program) const {
  // at() throws std::out_of_range for a program that is not there. The result refers to this
  // profile, which must outlive it and not be appended to meanwhile.
  const auto begin = parts_.step_begin.at(program);
  return TileSteps(
      this, std::span(parts_.steps).subspan(begin, parts_.step_begin.at(program + 1) - begin));
}

std::span<const vorn_runtime::ProfileBoundary>
CompactProfile::boundaries(std::size_t program) const {
  const auto begin = parts_.boundary_begin.at(program);
  return std::span(parts_.boundaries).subspan(begin, parts_.boundary_begin.at(program + 1) - begin);
}

// Copies no text: the view points into the profile's tables. The step's numbers are not checked
// here, so they must already be in range, as merge and from_parts ensure.
StepView CompactProfile::view(const PackedStep& step) const {
  const auto begin = parts_.list_begin[step.metadata];
  return StepView{.local_index = step.local_index,
                  .phase = step.phase,
                  .epoch = step.epoch,
                  .operation = text(step.operation),
                  .kind = step.kind,
                  .kernel = text(step.kernel),
                  .metadata = MetadataList(
                      this, std::span(parts_.list_words)
                                .subspan(begin, parts_.list_begin[step.metadata + 1] - begin))};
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

namespace {

/// Whether `begin` starts at 0, never goes back and ends at `size`.
bool ranges_cover(std::span<const std::uint64_t> begin, std::size_t size) {
  // The test for empty must come first, since front() and back() need an element. For size 7,
  // offsets 0, 3, 3, 7 pass, while 0, 5, 4, 7 fail the last test although both ends are right.
  return !begin.empty() && begin.front() == 0 && begin.back() == size &&
         std::ranges::is_sorted(begin);
}

} // namespace

// Checks everything the accessors index without a check of their own, and gives an error instead
// of a profile at the first thing that does not hold.
vorn_runtime::Result<CompactProfile> CompactProfile::from_parts(Parts parts) {
  const auto refuse = [](std::string what) {
    return std::unexpected(vorn_runtime::Error("compact profile: " + std::move(what)));
  };
  // The offsets are checked before all else: the counts below subtract 1 from their sizes and the
  // loops subtract neighbours, which would wrap on empty or unordered offsets.
  if (!ranges_cover(parts.text_begin, parts.texts.size())) {
    return refuse("the text offsets do not cover the texts");
  }
  if (!ranges_cover(parts.list_begin, parts.list_words.size())) {
    return refuse("the metadata list offsets do not cover the lists");
  }
  // Steps and boundaries are looked up by the same program number, so both need offsets for the
  // same number of programs.
  if (!ranges_cover(parts.step_begin, parts.steps.size()) ||
      !ranges_cover(parts.boundary_begin, parts.boundaries.size()) ||
      parts.step_begin.size() != parts.boundary_begin.size()) {
    return refuse("the step and boundary offsets do not cover the steps and boundaries");
  }
  const std::uint64_t texts = parts.text_begin.size() - 1;
  const std::uint64_t lists = parts.list_begin.size() - 1;
  if (texts > std::numeric_limits<std::uint32_t>::max() ||
      lists > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("more texts or metadata lists than a profile can number");
  }
  for (std::uint64_t list = 0; list < lists; ++list) {
    // The words are pairs of name and value, so a list of odd length would end with a name alone.
    if ((parts.list_begin[list + 1] - parts.list_begin[list]) % 2 != 0) {
      return refuse("metadata list " + std::to_string(list) + " has a name without a value");
    }
  }
  if (std::ranges::any_of(parts.list_words, [&](std::uint32_t word) { return word >= texts; })) {
    return refuse("a metadata list names a text beyond the table");
  }
  for (std::size_t number = 0; number < parts.steps.size(); ++number) {
    const auto& step = parts.steps[number];
    // The kind is compared as a number because a value read from outside may match no enumerator;
    // Idle is taken as the highest one.
    if (step.operation >= texts || step.kernel >= texts || step.metadata >= lists ||
        static_cast<unsigned>(step.kind) >
            static_cast<unsigned>(vorn_package::ProfileStepKind::Idle)) {
      return refuse("step " + std::to_string(number) +
                    " names a text, a list or a kind beyond "
                    "the profile's");
    }
  }
  CompactProfile profile;
  profile.parts_ = std::move(parts);
  return profile;
}

// Copies every text, so the record does not depend on the profile it was taken from.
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

// Undoes append for one program: the interned numbers become strings again, and the boundaries are
// copied out.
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
