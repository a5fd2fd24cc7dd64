// Records read and written from one description. `Schema<Record>::fields`
// lists a record's fields in the order files hold them: each a name and the way
// to reach its value, or a tagged choice (a field naming one alternative, then
// that alternative's own fields). The writer and the strict reader below both
// follow it, so a field added to a description is read and written alike and
// the two cannot drift apart.
//
// Values map to JSON by their type: unsigned integers and identifiers as
// numbers, strings as strings, enumerations by the names their schema gives,
// text maps as objects, arrays of numbers on one line, arrays of records one
// record a line, maps keyed by number as arrays of entry records, and records
// with a schema as objects.
#pragma once

#include "json_reader.hpp"

#include <vorn/compact_program.hpp>
#include <vorn/compiler.hpp>
#include <vorn/json_writer.hpp>
#include <vorn/text.hpp>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_files::detail {

/// The description of a type a file holds: a record's `fields`, an
/// enumeration's `names` (and `what`, its name in messages), or a map entry's
/// `fields` (and `duplicate`, the message's start for a key given twice).
template <class Type> struct Schema;

/// A field: its name in files and how to reach it from the record (a member
/// pointer, or a callable for a field that lies deeper), and whether a file
/// may leave it out (an optional field added to a format after files of it
/// were written).
template <class Access> struct Field {
  std::string_view name;
  Access access;
  bool omissible = false;
};

template <class Access> constexpr Field<Access> field(std::string_view name, Access access) {
  return {name, access};
}

/// A field that files written before it was added do not hold: read as
/// empty, so it must be a `std::optional`.
template <class Access>
constexpr Field<Access> omissible_field(std::string_view name, Access access) {
  return {name, access, true};
}

/// One alternative of a tagged choice: the kind's name, how messages call a
/// record of that kind, and the alternative's own fields.
template <class Type, class... Fields> struct Alternative {
  using type = Type;
  std::string_view kind;
  std::string_view description;
  std::tuple<Fields...> fields;
};

template <class Type, class... Fields>
constexpr Alternative<Type, Fields...> alternative(std::string_view kind,
                                                   std::string_view description, Fields... fields) {
  return {kind, description, std::tuple<Fields...>{fields...}};
}

/// A tagged choice held in a record: the field `name` names the alternative
/// (`what` is how messages call that name), and the alternative's fields
/// follow it. Alternatives are listed in the variant's order.
template <class Access, class... Alternatives> struct Choice {
  std::string_view name;
  std::string_view what;
  Access access;
  std::tuple<Alternatives...> alternatives;
};

template <class Access, class... Alternatives>
constexpr Choice<Access, Alternatives...> choice(std::string_view name, std::string_view what,
                                                 Access access, Alternatives... alternatives) {
  return {name, what, access, std::tuple<Alternatives...>{alternatives...}};
}

/// The access of a record that is itself a tagged choice.
struct Itself {
  template <class Value> constexpr Value& operator()(Value& value) const { return value; }
};

/// An entry of a map keyed by number, as files hold it.
template <class Key, class Mapped> struct MapEntry {
  Key key;
  Mapped value;
};

template <class Member> inline constexpr bool IS_CHOICE = false;
template <class Access, class... Alternatives>
inline constexpr bool IS_CHOICE<Choice<Access, Alternatives...>> = true;

template <class Type>
concept Described = requires { Schema<Type>::fields; };

template <class Type>
concept Named = requires { Schema<Type>::names; };

template <class Type>
concept Identifier =
    std::same_as<Type, vorn_compiler::TensorId> || std::same_as<Type, vorn_compiler::OpId>;

template <class Type>
concept Number = std::unsigned_integral<Type> && !std::same_as<Type, bool>;

/// Records that a parallel reader reads apart, on every core, when a file
/// holds an array of them: those that make up most of their file.
template <class Type> inline constexpr bool READ_APART = false;

template <class Type> inline constexpr bool IS_OPTIONAL = false;
template <class Type> inline constexpr bool IS_OPTIONAL<std::optional<Type>> = true;

template <class Type> inline constexpr bool IS_NUMBER_MAP = false;
template <class Key, class Mapped>
inline constexpr bool IS_NUMBER_MAP<std::map<Key, Mapped>> = Number<Key>;

/// Calls `visit(std::integral_constant<std::size_t, I>{})` for I = 0, 1, ...
/// until one returns true; says whether one did.
template <std::size_t Count, class Visit> constexpr bool any_of_indices(Visit&& visit) {
  return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
    return (visit(std::integral_constant<std::size_t, Index>{}) || ...);
  }(std::make_index_sequence<Count>());
}

template <const auto& Tuple>
inline constexpr std::size_t SIZE = std::tuple_size_v<std::remove_cvref_t<decltype(Tuple)>>;

// ---- the names an object may hold ----------------------------------------

/// Field names in the order first met, each once; at most 64, as the
/// reader's field masks hold.
struct NameList {
  std::array<std::string_view, 64> names{};
  std::size_t count = 0;

  constexpr void add(std::string_view name) {
    if (find(name) == count) {
      names[count++] = name;
    }
  }
  [[nodiscard]] constexpr std::size_t find(std::string_view name) const {
    for (std::size_t index = 0; index < count; ++index) {
      if (names[index] == name) {
        return index;
      }
    }
    return count;
  }
};

/// Every name an object of `Members` may hold: its fields, then those of
/// every alternative of its choice.
template <const auto& Members> struct ObjectNames {
  static constexpr NameList LIST = [] {
    NameList list;
    std::apply(
        [&](const auto&... member) {
          const auto add = [&](const auto& one) {
            list.add(one.name);
            if constexpr (IS_CHOICE<std::remove_cvref_t<decltype(one)>>) {
              std::apply(
                  [&](const auto&... option) {
                    (std::apply([&](const auto&... inner) { (list.add(inner.name), ...); },
                                option.fields),
                     ...);
                  },
                  one.alternatives);
            }
          };
          (add(member), ...);
        },
        Members);
    return list;
  }();
  static_assert(LIST.count <= 64);

  static constexpr auto NAMES = [] {
    std::array<std::string_view, LIST.count> names{};
    for (std::size_t index = 0; index < LIST.count; ++index) {
      names[index] = LIST.names[index];
    }
    return names;
  }();

  static constexpr std::size_t position(std::string_view name) { return LIST.find(name); }

  /// A bit for each of `fields`' names.
  template <class Fields> static constexpr std::uint64_t mask(const Fields& fields) {
    return std::apply(
        [](const auto&... one) {
          return (std::uint64_t{0} | ... | (std::uint64_t{1} << position(one.name)));
        },
        fields);
  }

  /// The fields every object holds: all but the alternatives' own.
  static constexpr std::uint64_t ALWAYS = mask(Members);

  /// The fields an object must hold: those of ALWAYS that a file may not
  /// leave out.
  static constexpr std::uint64_t REQUIRED = std::apply(
      [](const auto&... one) {
        const auto held = [](const auto& member) {
          if constexpr (requires { member.omissible; }) {
            return !member.omissible;
          }
          return true;
        };
        return (std::uint64_t{0} | ... |
                (held(one) ? std::uint64_t{1} << position(one.name) : std::uint64_t{0}));
      },
      Members);
};

// ---- writing -------------------------------------------------------------

template <class Value> void write_value(vorn_text::JsonWriter& out, const Value& value);

/// `"name":`, after a comma unless `FIRST` (and a line break with
/// `BETWEEN_LINES`). Inlined, so that a name's known length makes its copy a
/// few plain stores.
template <bool FIRST, bool BETWEEN_LINES>
[[gnu::always_inline]] inline void write_key(vorn_text::JsonWriter& out, std::string_view name) {
  if constexpr (BETWEEN_LINES && !FIRST) {
    out.raw(",\n");
    out.key(name, true);
  } else {
    out.key(name, FIRST);
  }
}

/// Writes `"name":value` for the fields of `Members` in `record`, each after a
/// comma but the first, which follows one only when `AFTER_FIELDS` (each after
/// a comma and a line break with `BETWEEN_LINES`).
template <const auto& Members, bool AFTER_FIELDS = false, bool BETWEEN_LINES = false, class Record>
void write_members(vorn_text::JsonWriter& out, const Record& record) {
  any_of_indices<SIZE<Members>>([&](auto member_index) {
    static constexpr auto& member = std::get<member_index.value>(Members);
    constexpr bool first = member_index.value == 0 && !AFTER_FIELDS;
    const auto& value = std::invoke(member.access, record);
    if constexpr (IS_CHOICE<std::remove_cvref_t<decltype(member)>>) {
      any_of_indices<std::tuple_size_v<decltype(member.alternatives)>>([&](auto option_index) {
        static constexpr auto& option = std::get<option_index.value>(member.alternatives);
        if (value.index() != option_index.value) {
          return false;
        }
        const auto& chosen = std::get<option_index.value>(value);
        write_key<first, BETWEEN_LINES>(out, member.name);
        out.string(option.kind);
        any_of_indices<std::tuple_size_v<decltype(option.fields)>>([&](auto field_index) {
          static constexpr auto& inner = std::get<field_index.value>(option.fields);
          write_key<false, BETWEEN_LINES>(out, inner.name);
          write_value(out, std::invoke(inner.access, chosen));
          return false;
        });
        return true;
      });
    } else {
      write_key<first, BETWEEN_LINES>(out, member.name);
      write_value(out, value);
    }
    return false;
  });
}

/// Writes `count` records one a line, as JsonWriter::lines does, record
/// `index` made by `rebuild(index)` as it is written, so that one record is
/// held at a time.
template <class Rebuild>
void write_rebuilt(vorn_text::JsonWriter& out, std::size_t count, const Rebuild& rebuild) {
  out.lines(std::views::iota(std::size_t{0}, count),
            [&](std::size_t index) { write_value(out, rebuild(index)); });
}

/// Every program's record, rebuilt as it is written.
template <class Programs>
void write_compact_programs(vorn_text::JsonWriter& out, const Programs& programs) {
  write_rebuilt(out, programs.size(),
                [&](std::size_t position) { return programs.program(position); });
}

template <class Value> void write_value(vorn_text::JsonWriter& out, const Value& value) {
  if constexpr (requires { write_held(out, value); }) {
    // What a record holds compactly, written as its records would be.
    write_held(out, value);
  } else if constexpr (std::same_as<Value, vorn_model::CompactPrograms>) {
    write_compact_programs(out, value);
  } else if constexpr (IS_OPTIONAL<Value>) {
    if (value) {
      write_value(out, *value);
    } else {
      out.raw("null");
    }
  } else if constexpr (Number<Value>) {
    out.number(value);
  } else if constexpr (std::signed_integral<Value>) {
    out.signed_number(value);
  } else if constexpr (Identifier<Value>) {
    out.number(value.value);
  } else if constexpr (std::same_as<Value, std::string>) {
    out.string(value);
  } else if constexpr (Named<Value>) {
    const auto position = static_cast<std::size_t>(value);
    if (position < Schema<Value>::names.size()) {
      out.string(Schema<Value>::names[position]);
    } else {
      out.number(position);
    }
  } else if constexpr (std::same_as<Value, std::map<std::string, std::string>>) {
    out.raw("{");
    bool first = true;
    for (const auto& [name, text] : value) {
      out.raw(first ? "" : ",");
      first = false;
      out.string(name);
      out.raw(":");
      out.string(text);
    }
    out.raw("}");
  } else if constexpr (IS_NUMBER_MAP<Value>) {
    using Entry = MapEntry<typename Value::key_type, typename Value::mapped_type>;
    out.lines(value,
              [&](const auto& entry) { write_value(out, Entry{entry.first, entry.second}); });
  } else if constexpr (Described<Value>) {
    out.raw("{");
    write_members<Schema<Value>::fields>(out, value);
    out.raw("}");
  } else {
    using Element = typename Value::value_type;
    if constexpr (Number<Element> || Identifier<Element>) {
      out.array(value, [&](const Element& element) { write_value(out, element); });
    } else {
      out.lines(value, [&](const Element& element) { write_value(out, element); });
    }
  }
}

// ---- reading -------------------------------------------------------------

template <class Value> void read_value(JsonReader& in, Value& value);

/// The position of `name` among `names`, or a failure listing them.
template <std::size_t Count>
std::size_t read_name(JsonReader& in, const std::array<std::string_view, Count>& names,
                      std::string_view what) {
  const std::string name = in.string();
  for (std::size_t index = 0; index < Count; ++index) {
    if (names[index] == name) {
      return index;
    }
  }
  std::string expected;
  for (std::size_t index = 0; index < Count; ++index) {
    expected += (index == 0 ? "\"" : (index + 1 == Count ? " or \"" : ", \""));
    expected += std::string(names[index]) + "\"";
  }
  in.fail("unknown " + std::string(what) + " " + vorn_text::quoted_text(name) + "; expected " +
          expected);
}

/// Reads the value of the field at `position` among the names of `Members`
/// into `record`. `kind_read` says whether the object's choice was named yet.
template <const auto& Members, class Record>
void read_member(JsonReader& in, Record& record, std::size_t position, bool& kind_read) {
  using Names = ObjectNames<Members>;
  any_of_indices<SIZE<Members>>([&](auto member_index) {
    static constexpr auto& member = std::get<member_index.value>(Members);
    if constexpr (IS_CHOICE<std::remove_cvref_t<decltype(member)>>) {
      auto& value = std::invoke(member.access, record);
      constexpr auto count = std::tuple_size_v<decltype(member.alternatives)>;
      constexpr std::size_t kind_position = Names::position(member.name);
      if (position == kind_position) {
        static constexpr auto KINDS = std::apply(
            [](const auto&... option) {
              return std::array<std::string_view, count>{option.kind...};
            },
            member.alternatives);
        const std::size_t kind = read_name(in, KINDS, member.what);
        any_of_indices<count>([&](auto option_index) {
          return kind == option_index.value && (value.template emplace<option_index.value>(), true);
        });
        kind_read = true;
        return true;
      }
      if ((Names::ALWAYS >> position & 1u) != 0) {
        return false;
      }
      const auto name = [&] { return std::string(Names::NAMES[position]); };
      if (!kind_read) {
        in.fail("field \"" + name() + "\" must follow \"" + std::string(member.name) +
                "\", which says what it belongs to");
      }
      any_of_indices<count>([&](auto option_index) {
        static constexpr auto& option = std::get<option_index.value>(member.alternatives);
        if (value.index() != option_index.value) {
          return false;
        }
        auto& chosen = std::get<option_index.value>(value);
        const bool belongs =
            any_of_indices<std::tuple_size_v<decltype(option.fields)>>([&](auto field_index) {
              static constexpr auto& inner = std::get<field_index.value>(option.fields);
              constexpr std::size_t inner_position = Names::position(inner.name);
              if (position != inner_position) {
                return false;
              }
              read_value(in, std::invoke(inner.access, chosen));
              return true;
            });
        if (!belongs) {
          in.fail("field \"" + name() + "\" does not belong to " + std::string(option.description));
        }
        return true;
      });
      return true;
    } else {
      constexpr std::size_t member_position = Names::position(member.name);
      if (position != member_position) {
        return false;
      }
      read_value(in, std::invoke(member.access, record));
      return true;
    }
  });
}

/// Reads an object of `Members` into `record`: every field it always holds,
/// and every field of the alternative its choice names.
template <const auto& Members, class Record>
ObjectFields read_members(JsonReader& in, Record& record) {
  using Names = ObjectNames<Members>;
  bool kind_read = false;
  const auto found = in.object(Names::NAMES, Names::REQUIRED, [&](std::size_t position) {
    read_member<Members>(in, record, position, kind_read);
  });
  any_of_indices<SIZE<Members>>([&](auto member_index) {
    static constexpr auto& member = std::get<member_index.value>(Members);
    if constexpr (IS_CHOICE<std::remove_cvref_t<decltype(member)>>) {
      const auto& value = std::invoke(member.access, record);
      any_of_indices<std::tuple_size_v<decltype(member.alternatives)>>([&](auto option_index) {
        static constexpr auto& option = std::get<option_index.value>(member.alternatives);
        if (value.index() != option_index.value) {
          return false;
        }
        constexpr std::uint64_t required = Names::mask(option.fields);
        in.require(found, required, Names::NAMES);
        return true;
      });
      return true;
    }
    return false;
  });
  return found;
}

/// Reads an array of numbers or identifiers into `out` with one allocation:
/// most arrays are short, and growing them one element at a time would
/// allocate for each.
template <class Element> void read_short_array(JsonReader& in, std::vector<Element>& out) {
  thread_local std::vector<Element> elements;
  elements.clear();
  in.array([&] { read_value(in, elements.emplace_back()); });
  out.assign(elements.begin(), elements.end());
}

/// A long array's vector rid of the room it grew into and left unused: that
/// room is address space nobody touches, and a large program's many long
/// arrays (each phase's commands, each tile's steps) would otherwise hold a
/// quarter more of it than of records.
template <class Element> void give_back_room(std::vector<Element>& values) {
  constexpr std::size_t LONG = std::size_t{256} << 10;
  const auto room = (values.capacity() - values.size()) * sizeof(Element);
  if (values.capacity() * sizeof(Element) >= LONG &&
      room >= values.capacity() * sizeof(Element) / 8) {
    values.shrink_to_fit();
  }
}

/// Reads an array of records that are read apart. A parallel reader finds
/// the elements a block of text at a time and, while it finds the next
/// block's, reads those found on every core: `chunk(count)` makes what holds
/// a block's elements, `read(chunk, index, element)` reads one of them with
/// `element` a reader of it alone, and `take(chunk)` keeps a block's, block
/// after block in order. A serial reader calls `add()` for each element in
/// turn, which reads from `in`.
template <class Chunk, class Read, class Take, class Add>
void read_apart(JsonReader& in, Chunk&& chunk, Read&& read, Take&& take, Add&& add) {
  if (!in.parallel()) {
    in.array([&] {
      add();
      in.read_behind();
    });
    return;
  }
  // Large enough that finding a block costs little beside its tasks, small
  // enough that the cores start soon and are kept busy to the end.
  constexpr std::size_t BLOCK = std::size_t{1} << 20;
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  using Block = std::pair<Spans, decltype(chunk(std::size_t{}))>;
  const auto live_blocks = 4 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  in.open_spans();
  tbb::parallel_pipeline(
      live_blocks, tbb::make_filter<void, std::shared_ptr<Block>>(
                       tbb::filter_mode::serial_in_order,
                       [&](tbb::flow_control& control) -> std::shared_ptr<Block> {
                         auto spans = in.next_spans(BLOCK);
                         if (spans.empty()) {
                           control.stop();
                           return nullptr;
                         }
                         auto held = chunk(spans.size());
                         return std::make_shared<Block>(std::move(spans), std::move(held));
                       }) &
                       tbb::make_filter<std::shared_ptr<Block>, std::shared_ptr<Block>>(
                           tbb::filter_mode::parallel,
                           [&](std::shared_ptr<Block> block) {
                             const auto& spans = block->first;
                             for (std::size_t index = 0; index < spans.size(); ++index) {
                               JsonReader element(in.text().substr(0, spans[index].second),
                                                  spans[index].first);
                               read(block->second, index, element);
                               element.finish();
                             }
                             in.done_with(spans.front().first, spans.back().second);
                             return block;
                           }) &
                       tbb::make_filter<std::shared_ptr<Block>, void>(
                           tbb::filter_mode::serial_in_order,
                           [&](std::shared_ptr<Block> block) { take(std::move(block->second)); }));
}

/// What the direct readers below refuse: text that is not as the writer
/// writes it, read again through a record for its message or its order.
[[noreturn]] inline void refuse_direct_read() {
  throw ReadError("not as the writer writes it");
}

/// An array of numbers read straight into `out`.
template <class Number> void read_numbers_into(JsonReader& in, std::vector<Number>& out) {
  in.array([&] { out.push_back(in.unsigned_as<Number>()); });
}

/// A specialization read straight into the fields of a compute step.
inline void read_specialization_into(JsonReader& in,
                                     vorn_model::CompactPrograms::StepFields& fields) {
  static constexpr std::array<std::string_view, 5> SPECIALIZATION{
      "operation", "shape", "worker_count", "role", "alignment"};
  in.object(SPECIALIZATION, 0b11111, [&](std::size_t part) {
    switch (part) {
    case 0:
      in.string_into(fields.operation);
      break;
    case 1:
      read_numbers_into(in, fields.shape);
      break;
    case 2:
      fields.worker_count = in.unsigned_as<std::uint8_t>();
      break;
    case 3:
      in.string_into(fields.role);
      break;
    default:
      fields.alignment = in.unsigned_as<std::uint32_t>();
      break;
    }
  });
}

/// Metadata read straight into the fields of a compute step; refused unless
/// its names are in order, each once.
inline void read_metadata_into(JsonReader& in, vorn_model::CompactPrograms::StepFields& fields) {
  in.map([&](std::string_view entry_name) {
    if (fields.metadata_entries > 0 &&
        !(std::string_view(fields.metadata[fields.metadata_entries - 1].first) < entry_name)) {
      refuse_direct_read();
    }
    auto& entry = fields.new_metadata();
    entry.first = entry_name;
    in.string_into(entry.second);
  });
}

/// A tile's lowered program read straight into its compact form, without
/// a record, when its text is as the program file's writer writes it: the
/// tile first, each step's "kind" first, metadata names in order. Whatever
/// it accepts, the record's reader reads the same; anything else throws a
/// ReadError, and the caller reads the tile's record instead, for its
/// message or its other order.
inline vorn_model::CompactPrograms::TileBuilder read_tile_directly(JsonReader& in) {
  using Fields = vorn_model::CompactPrograms::StepFields;
  static constexpr std::array<std::string_view, 2> TILE{"tile", "steps"};
  static constexpr std::array<std::string_view, 12> STEP{"kind",
                                                         "phase",
                                                         "epoch",
                                                         "row",
                                                         "op",
                                                         "output",
                                                         "inputs",
                                                         "output_address",
                                                         "input_addresses",
                                                         "arguments",
                                                         "specialization",
                                                         "metadata"};
  // The fields of each kind, a bit per position in STEP: exchange, compute,
  // idle compute.
  static constexpr std::array<std::uint64_t, 3> KIND_FIELDS{0b1111, 0b111111110011, 0b10011};
  static constexpr std::array<std::string_view, 3> KINDS{"exchange", "compute", "idle_compute"};
  const auto refuse = [] { refuse_direct_read(); };
  const auto numbers = [&in]<class Number>(std::vector<Number>& out) {
    read_numbers_into(in, out);
  };
  thread_local Fields step;
  std::optional<vorn_model::CompactPrograms::TileBuilder> built;
  in.object(TILE, 0b11, [&](std::size_t field) {
    if (field == 0) {
      built.emplace(in.unsigned_as<std::uint16_t>());
      return;
    }
    if (!built) {
      refuse();
    }
    in.array([&] {
      step.clear();
      std::size_t read = 0;
      const auto found = in.object(STEP, 0b1, [&](std::size_t name) {
        if ((read++ == 0) != (name == 0)) {
          refuse();
        }
        if (name == 0) {
          step.kind = static_cast<std::uint8_t>(read_name(in, KINDS, "lowered step kind"));
          return;
        }
        if ((KIND_FIELDS[step.kind] >> name & 1u) == 0) {
          refuse();
        }
        switch (name) {
        case 1:
          step.phase = in.unsigned_as<std::uint64_t>();
          break;
        case 2:
        case 4:
          step.first = in.unsigned_as<std::uint64_t>();
          break;
        case 3:
          numbers(step.row);
          break;
        case 5:
          step.output = in.unsigned_as<std::uint64_t>();
          break;
        case 6:
          numbers(step.inputs);
          break;
        case 7:
          step.output_address = in.unsigned_as<std::uint32_t>();
          break;
        case 8:
          numbers(step.input_addresses);
          break;
        case 9:
          numbers(step.arguments);
          break;
        case 10:
          read_specialization_into(in, step);
          break;
        default:
          read_metadata_into(in, step);
          break;
        }
      });
      if ((found.seen & KIND_FIELDS[step.kind]) != KIND_FIELDS[step.kind]) {
        refuse();
      }
      built->add(step);
    });
  });
  return std::move(*built);
}

/// Reads the tile's program at `in` and gives `hold` its compact form:
/// straight from its text when it can, else from a record of its thread,
/// read again from the same place.
template <class Hold> void read_compact_tile(JsonReader& in, Hold&& hold) {
  thread_local vorn_compiler::LoweredTileProgram record;
  const JsonReader start = in;
  try {
    hold(read_tile_directly(in));
    return;
  } catch (const ReadError&) {
    in = start;
  }
  record.steps.clear();
  read_value(in, record);
  hold(record);
}

/// The tiles' lowered programs, each held compactly as soon as it is read,
/// so that the records of all tiles never exist together.
template <class Value> void read_compact_programs(JsonReader& in, Value& value) {
  read_apart(
      in, [](std::size_t count) { return Value(count); },
      [](Value& chunk, std::size_t index, JsonReader& element) {
        read_compact_tile(
            element, [&](auto&& tile) { chunk.set(index, std::forward<decltype(tile)>(tile)); });
      },
      [&](Value&& chunk) { value.append(std::move(chunk)); },
      [&] {
        read_compact_tile(
            in, [&](auto&& tile) { value.push_back(std::forward<decltype(tile)>(tile)); });
      });
}

template <class Value> void read_value(JsonReader& in, Value& value) {
  if constexpr (requires { read_held(in, value); }) {
    // What a record holds compactly as it is read, with its own reader.
    read_held(in, value);
  } else if constexpr (std::same_as<Value, vorn_model::CompactPrograms>) {
    read_compact_programs(in, value);
  } else if constexpr (IS_OPTIONAL<Value>) {
    if (in.null()) {
      value.reset();
    } else {
      read_value(in, value.emplace());
    }
  } else if constexpr (Number<Value>) {
    value = in.unsigned_as<Value>();
  } else if constexpr (std::signed_integral<Value>) {
    value = in.signed_as<Value>();
  } else if constexpr (Identifier<Value>) {
    value.value = in.unsigned_as<std::uint64_t>();
  } else if constexpr (std::same_as<Value, std::string>) {
    in.string_into(value);
  } else if constexpr (Named<Value>) {
    value = static_cast<Value>(read_name(in, Schema<Value>::names, Schema<Value>::what));
  } else if constexpr (std::same_as<Value, std::map<std::string, std::string>>) {
    in.map([&](std::string_view name) {
      // Files list names in order, so each usually goes at the end.
      auto at = value.end();
      if (value.empty() || std::prev(at)->first < name) {
        at = value.emplace_hint(at, std::string(name), std::string());
      } else {
        bool added = false;
        std::tie(at, added) = value.try_emplace(std::string(name));
        if (!added) {
          in.fail("duplicate metadata name " + vorn_text::quoted_text(name));
        }
      }
      in.string_into(at->second);
    });
  } else if constexpr (IS_NUMBER_MAP<Value>) {
    using Entry = MapEntry<typename Value::key_type, typename Value::mapped_type>;
    in.array([&] {
      Entry entry{};
      const auto found = read_members<Schema<Entry>::fields>(in, entry);
      if (!value.emplace(entry.key, entry.value).second) {
        in.fail_at(found.start, std::string(Schema<Entry>::duplicate) + std::to_string(entry.key));
      }
    });
  } else if constexpr (Described<Value>) {
    read_members<Schema<Value>::fields>(in, value);
  } else {
    using Element = typename Value::value_type;
    if constexpr (Number<Element> || Identifier<Element>) {
      read_short_array(in, value);
    } else if constexpr (READ_APART<Element>) {
      read_apart(
          in, [](std::size_t count) { return Value(count); },
          [](Value& chunk, std::size_t index, JsonReader& element) {
            read_value(element, chunk[index]);
          },
          [&](Value&& chunk) {
            value.insert(value.end(), std::make_move_iterator(chunk.begin()),
                         std::make_move_iterator(chunk.end()));
          },
          [&] { read_value(in, value.emplace_back()); });
      give_back_room(value);
    } else {
      in.array([&] { read_value(in, value.emplace_back()); });
      give_back_room(value);
    }
  }
}

/// What a file of records is called in messages and how it names itself: its
/// "format" and "version", the first two fields of its object.
struct FileHeader {
  /// "a program file".
  std::string_view noun;
  std::string_view format;
  std::uint64_t version;
  /// Whether "format" and "version" must be the first two fields, as vorn
  /// writes them; otherwise they may come anywhere, as in a file another
  /// tool wrote again with its fields sorted.
  bool header_first = true;
};

/// The header's two field names, then those of `Members`.
template <const auto& Members> struct FileNames {
  using Body = ObjectNames<Members>;
  static constexpr auto NAMES = [] {
    std::array<std::string_view, 2 + Body::NAMES.size()> names{"format", "version"};
    for (std::size_t index = 0; index < Body::NAMES.size(); ++index) {
      names[2 + index] = Body::NAMES[index];
    }
    return names;
  }();
  static constexpr std::uint64_t ALL = (std::uint64_t{1} << NAMES.size()) - 1;
};

/// Reads a whole file of `header`'s kind into `record`: its header first
/// (unless the header says it may come anywhere), so that another file or
/// version is named as such rather than as a field out of place, then every
/// field of `Members`, then nothing but white space.
template <const auto& Members, class Record>
void read_file_object(JsonReader& in, Record& record, const FileHeader& header) {
  std::size_t fields_read = 0;
  bool no_choice = false;
  in.object(FileNames<Members>::NAMES, FileNames<Members>::ALL, [&](std::size_t field) {
    if (fields_read++ != field && field < 2 && header.header_first) {
      in.fail("\"format\" and \"version\" must be the first two fields");
    }
    if (field >= 2 && fields_read <= 2 && header.header_first) {
      in.fail(std::string(header.noun) + " starts with \"format\": \"" +
              std::string(header.format) + "\" and \"version\"");
    }
    if (field == 0) {
      if (const auto format = in.string(); format != header.format) {
        in.fail("not " + std::string(header.noun) + ": the format is " +
                vorn_text::quoted_text(format) + ", expected \"" + std::string(header.format) +
                "\"");
      }
    } else if (field == 1) {
      if (const auto version = in.unsigned_as<std::uint64_t>(); version != header.version) {
        std::string noun(header.noun.substr(header.noun.find(' ') + 1));
        in.fail("unsupported " + noun + " version " + std::to_string(version) +
                "; this build reads version " + std::to_string(header.version));
      }
    } else {
      read_member<Members>(in, record, field - 2, no_choice);
    }
  });
  in.finish();
}

/// Writes a whole file of `header`'s kind: its header, then the fields of
/// `Members` of `record`, one a line, and a line break at the end.
template <const auto& Members, class Record>
void write_file_object(vorn_text::JsonWriter& out, const Record& record, const FileHeader& header) {
  out.raw("{");
  out.key("format", true);
  out.string(header.format);
  out.key("version");
  out.number(header.version);
  write_members<Members, true, true>(out, record);
  out.raw("}\n");
}

} // namespace vorn_files::detail
