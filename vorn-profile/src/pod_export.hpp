// A pod's run as one timeline: every board a process on the pod's aligned
// time, the pod's synchronizations and its critical path across boards as a
// process of their own above them.
#pragma once

#include "context.hpp"

#include <vorn/timeline.hpp>

#include <string>

namespace vorn_profile {

/// Writes the trace of the pod at `pod_path` to `output`, a Perfetto trace or
/// Chrome trace JSON: its boards' runs are read twice, one board at a time,
/// once to align their clocks and once to write them.
void export_pod_trace(const Context& context, const std::string& pod_path, bool perfetto,
                      vorn_timeline::TimeUnit unit, const std::string& output, bool force);

/// Writes the pod page of the pod at `pod_path` to `output` and, beside it,
/// each board's run page (pod-board-2.html for pod.html), linked from it.
void write_pod_pages(const Context& context, const std::string& pod_path, const std::string& output,
                     bool force);

} // namespace vorn_profile
