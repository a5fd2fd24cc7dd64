// A pod's run as one timeline: every board a process on the pod's aligned
// time, the pod's synchronizations and its critical path across boards as a
// process of their own above them.
#pragma once

#include "context.hpp"

#include <vorn/timeline.hpp>

#include <string>
#include <string_view>

namespace vorn_profile {

/// Writes the pod at `pod_path` to `output` as `format` ("chrome",
/// "perfetto" or "sqlite"): its boards' runs are read twice, one board at a
/// time, once to align their clocks and once to write them.
void export_pod(const Context& context, const std::string& pod_path, std::string_view format,
                vorn_timeline::TimeUnit unit, const std::string& output, bool force);

/// Writes the pod page of the pod at `pod_path` to `output` and, beside it,
/// each board's run page (pod-board-2.html for pod.html), linked from it.
void write_pod_pages(const Context& context, const std::string& pod_path, const std::string& output,
                     bool force);

} // namespace vorn_profile
