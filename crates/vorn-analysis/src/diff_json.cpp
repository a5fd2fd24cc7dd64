// Two runs compared, as the JSON of `vorn-profile diff --json`; every field is
// described in docs/json-outputs.md.
#include <vorn/comparison.hpp>
#include <vorn/json_writer.hpp>

#include <cstdio>

namespace vorn_analysis {

// The run's total and every listed row go through one lambda, so they all have the same five keys.
void write_diff_json(const Comparison& comparison, std::uint32_t group_size,
                     const vorn_text::Sink& sink) {
  vorn_text::JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  const auto row = [&](const Difference& difference) {
    json.object([&](vorn_text::JsonFields& field) {
      field("name").string(difference.name);
      field("a").optional_number(difference.a);
      field("b").optional_number(difference.b);
      field("difference").signed_number(difference.difference());
      if (const auto ratio = difference.ratio()) {
        char buffer[32];
        // Nine significant digits, so a third prints as 0.333333333; sign, point and exponent
        // still fit well within the buffer.
        std::snprintf(buffer, sizeof buffer, "%.9g", *ratio);
        field("ratio").raw(buffer);
      } else {
        field("ratio").raw("null");
      }
    });
  };
  json.object([&](vorn_text::JsonFields& field) {
    // Writes the key alone; the row call right after supplies its value, so nothing may be written
    // between them.
    field("run");
    row(comparison.run);
    field("group_size").number(group_size);
    // Pairs hold pointers so that the row lists are not copied.
    for (const auto& [name, rows] :
         {std::pair{"phases", &comparison.phases}, std::pair{"kernels", &comparison.kernels},
          std::pair{"tile_groups", &comparison.tile_groups}}) {
      field(name).lines(*rows, row);
    }
  });
  json.raw("\n");
  json.flush();
}

} // namespace vorn_analysis
