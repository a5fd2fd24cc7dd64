// One tile's profile steps as JSON, with the points where its counter is read.
#include <vorn/json_writer.hpp>
#include <vorn/model.hpp>

namespace vorn_model {

// Writes one JSON object to the sink, holding the tile, the granularity's name, the steps and the
// boundaries, followed by a newline. Fields go out in the order of the calls, each nested object
// through its own callback, so moving a call changes the output. Kernel and metadata are written
// even for steps where they are empty.
void write_steps_json(std::uint16_t tile, ProfileGranularity granularity,
                      const vorn_runtime::ProfileSteps& profile, const vorn_text::Sink& sink) {
  using vorn_text::JsonFields;
  // Step texts can hold bytes that are not UTF-8, which JSON does not allow, so the writer is told
  // to replace them.
  vorn_text::JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  json.object([&](JsonFields& field) {
    field("tile").number(tile);
    field("granularity").string(granularity_name(granularity));
    field("steps").lines(profile.steps, [&](const vorn_package::ProfileStep& step) {
      json.object([&](JsonFields& step_field) {
        step_field("local_index").number(step.local_index);
        step_field("phase").number(step.phase);
        step_field("epoch").number(step.epoch);
        step_field("operation").string(step.operation);
        step_field("kind").string(vorn_package::to_string(step.kind));
        step_field("kernel").string(step.kernel);
        step_field("metadata")
            .array(step.metadata, [&](const vorn_package::ProfileMetadata& entry) {
              json.object([&](JsonFields& entry_field) {
                entry_field("name").string(entry.name);
                entry_field("value").string(entry.value);
              });
            });
      });
    });
    field("boundaries")
        .lines(profile.boundaries, [&](const vorn_runtime::ProfileBoundary& boundary) {
          json.object([&](JsonFields& boundary_field) {
            boundary_field("after_sync").boolean(boundary.after_sync);
            boundary_field("after_step").boolean(boundary.after_step);
          });
        });
  });
  // The newline follows the closed object, and flush comes last so that it covers the newline too.
  json.raw("\n");
  json.flush();
}

} // namespace vorn_model
