// A pod's run as one timeline: every board a process on the pod's aligned
// time, the pod's synchronizations and its critical path across boards as a
// process of their own above them; its database and its pages, each board's
// part made here or by a cluster's workers.
#pragma once

#include "context.hpp"
#include "dask.hpp"
#include "pods.hpp"

#include <vorn/timeline.hpp>

#include <string>
#include <string_view>

namespace vorn_profile {

/// Writes the pod at `pod_path` to `output` as `format` ("chrome",
/// "perfetto", "speedscope" or "sqlite"): its boards' runs are read twice, one board at a
/// time, once to align their clocks and once to write them. With `cluster`'s
/// scheduler (a database only), the clocks are aligned from the boards'
/// shards and each board's rows are made by the workers.
void export_pod(const Context& context, const std::string& pod_path, std::string_view format,
                vorn_timeline::TimeUnit unit, const std::string& output, bool force,
                const Cluster& cluster);

/// Writes the pod page of the pod at `pod_path` to `output` and, beside it,
/// each board's run page (board_page_name), linked from it and linking back;
/// with `cluster`'s scheduler, the workers make the boards' pages. Standard
/// output and special files are refused (64), for the pages are files beside
/// each other; they appear together when all are written, or none does.
void write_pod_pages(const Context& context, const std::string& pod_path, const std::string& output,
                     bool force, const Cluster& cluster);

/// Where board `board`'s run page goes beside the pod page `pod_page`:
/// pod-board-2.html for pod.html, in its folder.
[[nodiscard]] std::string board_page_name(const std::string& pod_page,
                                          vorn_model::BoardNumber board);

/// Board `board`'s run page, as the pod page links it: it says which pod and
/// board it shows and links back to `pod_page` (a link relative to it; empty
/// for none).
[[nodiscard]] std::string board_page_html(const Context& context, const LoadedPod& pod,
                                          BoardPrograms& programs, vorn_model::BoardNumber board,
                                          std::string_view pod_page);

/// Writes board `board`'s rows of the pod's database (a SQLite file of its
/// tiles and steps, in cycles) to `output`.
void write_board_rows(const LoadedPod& pod, BoardPrograms& programs, vorn_model::BoardNumber board,
                      const std::string& output, bool force);

} // namespace vorn_profile
