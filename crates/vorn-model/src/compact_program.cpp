// The compact lowered programs: a tile's records flattened as they are added,
// and rebuilt field by field when asked for.
#include <vorn/compact_program.hpp>
#include <vorn/runtime/parallel.hpp>

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vorn_model {
namespace {

using vorn_compiler::LoweredTileProgram;
using vorn_compiler::LoweredTileStep;

// The positions of the alternatives in LoweredTileStep.
enum Kind : std::uint8_t { EXCHANGE = 0, COMPUTE = 1, IDLE = 2 };

std::uint32_t offset_of(std::size_t offset) {
  // Offsets and counts are held in 32 bits to keep the records small; a larger value throws rather
  // than wrapping round to a wrong place.
  if (offset > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("a tile's lowered program is too large to hold: over 4 G numbers or "
                            "bytes of text");
  }
  return static_cast<std::uint32_t>(offset);
}

} // namespace

namespace {

/// Text `number` of a tile's texts.
template <class Tile> std::string_view text_of(const Tile& tile, std::uint32_t number) {
  // Only the ends are stored, so a text begins where the one before it ends. "add" and "mul" are
  // held as "addmul" with ends 3 and 6, and text 1 is the 3 bytes from 3. The view is valid until
  // the tile's texts change.
  const std::uint32_t begin = number == 0 ? 0 : tile.text_end[number - 1];
  return std::string_view(tile.texts).substr(begin, tile.text_end[number] - begin);
}

} // namespace

// The tiles are empty until set fills them by position.
CompactPrograms::CompactPrograms(std::size_t count) : tiles_(count) {}

CompactPrograms CompactPrograms::of(std::span<const LoweredTileProgram> programs) {
  CompactPrograms compact(programs.size());
  // The list of tiles already has its full size, so each parallel call touches only its own
  // element.
  vorn_runtime::for_each_in_parallel(
      programs.size(), [&](std::size_t position) { compact.set(position, programs[position]); });
  return compact;
}

namespace {

/// The fields of `step`, into `fields`.
void fields_of(const LoweredTileStep& step, CompactPrograms::StepFields& fields) {
  fields.clear();
  // The index of the alternative is the kind itself, so the values of Kind must follow the order
  // of the alternatives.
  fields.kind = static_cast<std::uint8_t>(step.index());
  if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step)) {
    fields.phase = exchange->phase;
    // `first` has two uses: the epoch of an exchange, and the op of an idle or compute step.
    // Whoever reads it must look at the kind.
    fields.first = exchange->epoch;
    fields.row = exchange->row;
  } else if (const auto* idle = std::get_if<LoweredTileStep::IdleCompute>(&step)) {
    fields.phase = idle->phase;
    fields.first = idle->op.value;
  } else {
    const auto& command = std::get<LoweredTileStep::Compute>(step);
    fields.phase = command.phase;
    fields.first = command.op.value;
    fields.output_address = command.output_address;
    fields.input_addresses = command.input_addresses;
    // The phase, op and addresses are set above because take_command also serves kernel commands,
    // which are flattened without them.
    fields.take_command(command);
  }
}

CompactPrograms::TileBuilder built_of(const LoweredTileProgram& program) {
  CompactPrograms::TileBuilder built(program.tile);
  // One set of fields serves the whole program, so its lists keep their room from step to step.
  CompactPrograms::StepFields fields;
  for (const auto& step : program.steps) {
    fields_of(step, fields);
    built.add(fields);
  }
  return built;
}

} // namespace

// Hands out an old entry, with its strings' room, before making a new one. It may still hold an
// earlier name and value, so the caller must assign both. A later call may move the entries, so
// the reference should not be kept across calls.
std::pair<std::string, std::string>& CompactPrograms::StepFields::new_metadata() {
  if (metadata_entries == metadata.size()) {
    metadata.emplace_back();
  }
  return metadata[metadata_entries++];
}

void CompactPrograms::StepFields::clear() {
  kind = 0;
  phase = 0;
  first = 0;
  output = 0;
  output_address = 0;
  alignment = 0;
  worker_count = 0;
  row.clear();
  inputs.clear();
  input_addresses.clear();
  arguments.clear();
  shape.clear();
  operation.clear();
  role.clear();
  // Only the count is reset; the entries stay for new_metadata to reuse. Readers must therefore go
  // by this count and not by the size of `metadata`.
  metadata_entries = 0;
}

CompactPrograms::TileBuilder::TileBuilder(std::uint16_t tile) {
  tile_.tile = tile;
}

// Puts a text that is not yet in the table in the first free slot from its hash on. The number of
// slots must be a power of two for the mask to work, and one must be free or the search would not
// end.
void CompactPrograms::TileBuilder::place(std::uint32_t number, std::size_t hash) {
  const auto mask = slots_.size() - 1;
  auto at = hash & mask;
  while (slots_[at] != 0) {
    at = (at + 1) & mask;
  }
  // The upper half holds the top 32 bits of the hash, the lower half the number plus one. The one
  // added keeps text 0 from looking like a free slot when its hash bits are 0.
  slots_[at] = (std::uint64_t{static_cast<std::uint32_t>(hash >> 32)} << 32) | (number + 1ULL);
}

// Gives equal texts of a tile one number, and appends a text only when it is new.
std::uint32_t CompactPrograms::TileBuilder::text_number(std::string_view text) {
  const auto hash = std::hash<std::string_view>{}(text);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  if (!slots_.empty()) {
    const auto mask = slots_.size() - 1;
    // Texts are never removed, so a free slot on the way proves that the text is not there.
    for (auto at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const auto slot = slots_[at];
      const auto number = static_cast<std::uint32_t>(slot - 1);
      // The hash bits are compared first, which spares most comparisons of the texts; the texts
      // still decide, as different ones can share those bits.
      if (static_cast<std::uint32_t>(slot >> 32) == tag && text_of(tile_, number) == text) {
        return number;
      }
    }
  }
  const auto number = offset_of(tile_.text_end.size());
  tile_.texts.append(text);
  tile_.text_end.push_back(offset_of(tile_.texts.size()));
  // At most half the slots are used, so that a look-up ends soon.
  if (2 * tile_.text_end.size() > slots_.size()) {
    // The first text makes 16 slots; the ninth makes 18 > 16, and 4 * 9 = 36 rounds up to 64.
    // Assigning wipes the slots, so the earlier texts are placed anew. The loop stops short of the
    // new one, which is placed below in either case.
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 4 * tile_.text_end.size())), 0);
    for (std::uint32_t placed = 0; placed < number; ++placed) {
      place(placed, std::hash<std::string_view>{}(text_of(tile_, placed)));
    }
  }
  place(number, hash);
  return number;
}

void CompactPrograms::TileBuilder::add(const StepFields& fields) {
  auto& tile = tile_;
  // Appends a list to the table it goes in, and gives its length.
  const auto add_list = [](auto& table, const auto& list) {
    table.insert(table.end(), list.begin(), list.end());
    return offset_of(list.size());
  };
  Step step;
  step.kind = fields.kind;
  step.phase = fields.phase;
  step.first = fields.first;
  // The positions are noted before any list is appended, so they mark where this step's entries
  // begin.
  step.numbers = offset_of(tile.numbers.size());
  step.words = offset_of(tile.words.size());
  if (fields.kind == EXCHANGE) {
    step.length = add_list(tile.words, fields.row);
  } else if (fields.kind == COMPUTE) {
    // Only the first position in each table is kept, and each list follows the one before: inputs
    // then shape in `numbers`, input addresses then arguments in `words`. step_record must take
    // them in this same order.
    step.length = add_list(tile.numbers, fields.inputs);
    step.command = offset_of(tile.commands.size());
    Command extra;
    extra.output = fields.output;
    extra.output_address = fields.output_address;
    extra.lengths[0] = add_list(tile.numbers, fields.shape);
    extra.lengths[1] = add_list(tile.words, fields.input_addresses);
    extra.lengths[2] = add_list(tile.words, fields.arguments);
    extra.operation = text_number(fields.operation);
    extra.role = text_number(fields.role);
    extra.worker_count = fields.worker_count;
    extra.alignment = fields.alignment;
    extra.metadata = offset_of(tile.metadata.size());
    // Each entry becomes two text numbers, so `metadata_entries` counts pairs, not numbers.
    for (std::size_t entry = 0; entry < fields.metadata_entries; ++entry) {
      tile.metadata.push_back(text_number(fields.metadata[entry].first));
      tile.metadata.push_back(text_number(fields.metadata[entry].second));
    }
    extra.metadata_entries = offset_of(fields.metadata_entries);
    tile.commands.push_back(extra);
  } else if (fields.kind != IDLE) {
    // Thrown before the step is appended, so a step of unknown kind never reaches step_record,
    // which takes what is neither exchange nor idle for a compute step.
    throw std::invalid_argument("a lowered step of an unknown kind");
  }
  tile.steps.push_back(step);
}

// Takes the tables out of the builder after trimming them to size; the slots for looking up texts
// stay behind with the builder. Throws std::out_of_range when there is no such position.
void CompactPrograms::set(std::size_t position, TileBuilder&& built) {
  auto& tile = built.tile_;
  tile.steps.shrink_to_fit();
  tile.commands.shrink_to_fit();
  tile.numbers.shrink_to_fit();
  tile.words.shrink_to_fit();
  tile.metadata.shrink_to_fit();
  tile.texts.shrink_to_fit();
  tile.text_end.shrink_to_fit();
  tiles_.at(position) = std::move(tile);
}

void CompactPrograms::set(std::size_t position, const LoweredTileProgram& program) {
  set(position, built_of(program));
}

void CompactPrograms::push_back(const LoweredTileProgram& program) {
  push_back(built_of(program));
}

void CompactPrograms::push_back(TileBuilder&& built) {
  tiles_.emplace_back();
  set(tiles_.size() - 1, std::move(built));
}

void CompactPrograms::append(CompactPrograms&& more) {
  // With nothing held yet the whole list is taken over, without moving the tiles one by one.
  if (tiles_.empty()) {
    tiles_ = std::move(more.tiles_);
  } else {
    tiles_.insert(tiles_.end(), std::make_move_iterator(more.tiles_.begin()),
                  std::make_move_iterator(more.tiles_.end()));
  }
  // The elements were moved from, so they are dropped, and `more` is left with no programs rather
  // than with hollow ones.
  more.tiles_.clear();
}

// The inverse of TileBuilder::add. The record owns copies of its texts and lists, so it stays
// valid after the tile is released.
LoweredTileStep CompactPrograms::step_record(const Tile& tile, const Step& step) {
  const auto text = [&tile](std::uint32_t number) { return std::string(text_of(tile, number)); };
  const auto* numbers = tile.numbers.data() + step.numbers;
  const auto* words = tile.words.data() + step.words;
  // The next `length` entries from `at` as a list of `Element`s.
  const auto take = []<class Element, class Entry>(std::vector<Element>& list, const Entry*& at,
                                                   std::uint32_t length) {
    list.reserve(length);
    for (std::uint32_t index = 0; index < length; ++index) {
      // Elements that wrap their number in a `value` member are built from it with braces; plain
      // numbers are cast to the element's type.
      if constexpr (requires { Element{}.value; }) {
        list.push_back(Element{at[index]});
      } else {
        list.push_back(static_cast<Element>(at[index]));
      }
    }
    // `at` is a reference to the caller's pointer, so the next call goes on where this list ended.
    at += length;
  };
  if (step.kind == EXCHANGE) {
    LoweredTileStep::Exchange exchange{.phase = step.phase, .epoch = step.first, .row = {}};
    take(exchange.row, words, step.length);
    return exchange;
  }
  if (step.kind == IDLE) {
    return LoweredTileStep::IdleCompute{.op = {step.first}, .phase = step.phase};
  }
  // `command` is set only for compute steps, so it may be read only after the other kinds have
  // returned.
  const auto& extra = tile.commands[step.command];
  LoweredTileStep::Compute command{};
  command.op = {step.first};
  command.phase = step.phase;
  command.output = {extra.output};
  command.output_address = extra.output_address;
  // Same order as in TileBuilder::add: swapping two calls on one table would give each list the
  // other's entries.
  take(command.inputs, numbers, step.length);
  take(command.specialization.shape, numbers, extra.lengths[0]);
  take(command.input_addresses, words, extra.lengths[1]);
  take(command.arguments, words, extra.lengths[2]);
  command.specialization.operation = text(extra.operation);
  command.specialization.role = text(extra.role);
  command.specialization.worker_count = extra.worker_count;
  command.specialization.alignment = extra.alignment;
  const auto* entry = tile.metadata.data() + extra.metadata;
  for (std::uint32_t index = 0; index < extra.metadata_entries; ++index, entry += 2) {
    // The entries were stored in order of name, so the end is the right hint and no search is
    // needed.
    command.metadata.emplace_hint(command.metadata.end(), text(entry[0]), text(entry[1]));
  }
  return command;
}

LoweredTileProgram CompactPrograms::record(const Tile& tile) {
  LoweredTileProgram program{.tile = tile.tile, .steps = {}};
  program.steps.reserve(tile.steps.size());
  for (const auto& step : tile.steps) {
    program.steps.push_back(step_record(tile, step));
  }
  return program;
}

// The way to a tile for all the readers below, so that a released program is reported instead of
// being read as one without steps.
const CompactPrograms::Tile& CompactPrograms::held(std::size_t position) const {
  const auto& tile = tiles_.at(position);
  if (tile.released) {
    throw std::logic_error("the lowered program of tile " + std::to_string(tile.tile) +
                           " was let go once the board was profiled");
  }
  return tile;
}

void CompactPrograms::release(std::size_t first, std::size_t count) {
  // Both ends are clamped without adding `count` to `first`, which could overflow: with 10 tiles,
  // 8 and 100 give the range 8 to 10.
  const auto begin = std::min(first, tiles_.size());
  const auto end = begin + std::min(count, tiles_.size() - begin);
  for (auto position = begin; position < end; ++position) {
    auto& tile = tiles_[position];
    const auto number = tile.tile;
    // Assigning an empty tile drops all its tables. The number is kept for the message in held.
    tile = Tile();
    tile.tile = number;
    tile.released = true;
  }
  // The tiles' tables are many small blocks, which the allocator would keep
  // for blocks of their size; those who let programs go grow large tables
  // instead, so the freed pages go back to the system once a few batches'
  // worth are free (each time costs a walk of the allocator's free blocks).
  untrimmed_ += end - begin;
  // Reaching the last tile also trims, since no later release may come to bring the count up to
  // the limit.
  if (untrimmed_ >= TRIMMED_AT || end == tiles_.size()) {
    malloc_trim(0);
    untrimmed_ = 0;
  }
}

// True as well when there are no programs at all.
bool CompactPrograms::holds_all() const {
  return std::ranges::none_of(tiles_, &Tile::released);
}

LoweredTileStep CompactPrograms::step(std::size_t position, std::size_t index) const {
  const auto& tile = held(position);
  return step_record(tile, tile.steps.at(index));
}

// Reads the text in place without rebuilding the step, and gives an empty view for one that is not
// a compute step. The view is good only until the tile is released or replaced.
std::string_view CompactPrograms::operation(std::size_t position, std::size_t index) const {
  const auto& tile = held(position);
  const auto& step = tile.steps.at(index);
  if (step.kind != COMPUTE) {
    return {};
  }
  return text_of(tile, tile.commands[step.command].operation);
}

CompactPrograms::StepOutline CompactPrograms::step_outline(std::size_t position,
                                                           std::size_t index) const {
  const auto& tile = held(position);
  const auto& step = tile.steps.at(index);
  const bool exchange = step.kind == EXCHANGE;
  const bool compute = step.kind == COMPUTE;
  // `first` and `length` mean different things by kind: `first` is an epoch only in an exchange,
  // and `length` counts the inputs only in a compute step but the row in an exchange. The other
  // kinds therefore report 0.
  return {.kind = step.kind,
          .phase = step.phase,
          .epoch = exchange ? step.first : 0,
          .inputs = compute ? step.length : 0,
          .input_addresses = compute ? tile.commands[step.command].lengths[1] : 0};
}

LoweredTileProgram CompactPrograms::program(std::size_t position) const {
  return record(held(position));
}

std::vector<LoweredTileProgram> CompactPrograms::programs(std::size_t first,
                                                          std::size_t count) const {
  // A range that goes past the end is cut short, so fewer than `count` programs may come back, or
  // none.
  const auto begin = std::min(first, tiles_.size());
  const auto end = begin + std::min(count, tiles_.size() - begin);
  // Sized up front so that each parallel call fills its own place and the order of the tiles is
  // kept.
  std::vector<LoweredTileProgram> records(end - begin);
  vorn_runtime::for_each_in_parallel(records.size(), [&](std::size_t position) {
    records[position] = record(held(begin + position));
  });
  return records;
}

std::size_t CompactPrograms::bytes() const {
  // Adds up capacities rather than sizes, starting with the tile records themselves, so spare room
  // counts too. A released tile adds little more than its own record.
  std::size_t bytes = tiles_.capacity() * sizeof(Tile);
  for (const auto& tile : tiles_) {
    bytes += tile.steps.capacity() * sizeof(Step) + tile.commands.capacity() * sizeof(Command) +
             tile.numbers.capacity() * sizeof(std::uint64_t) +
             tile.words.capacity() * sizeof(std::uint32_t) +
             tile.metadata.capacity() * sizeof(std::uint32_t) + tile.texts.capacity() +
             tile.text_end.capacity() * sizeof(std::uint32_t);
  }
  return bytes;
}

} // namespace vorn_model
