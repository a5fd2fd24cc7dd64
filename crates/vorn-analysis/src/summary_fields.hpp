// The analysis's fields of the summary JSON, shared by the summary with and
// without its diagnosis.
#pragma once

#include <vorn/analysis.hpp>
#include <vorn/json_writer.hpp>

namespace vorn_analysis {

void write_analysis_fields(const Analysis& analysis, vorn_text::JsonFields& field,
                           vorn_text::JsonWriter& json);

} // namespace vorn_analysis
