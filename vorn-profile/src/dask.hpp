// A pod's shards made on a Dask cluster: a Python driver on the system Python
// submits one task a board to the workers, each running `vorn-profile shard`
// where the board's files are; the shards come back as files this process
// reads as strictly as any input.
#pragma once

#include "shards.hpp"

#include <string>
#include <string_view>

namespace vorn_profile {

/// The driver's Python source.
extern const std::string_view POD_DASK_DRIVER;

/// Where a cluster's workers find things: the scheduler's address, the
/// vorn-profile they run (empty: this one's path) and the pod file (empty:
/// this one's absolute path).
struct Cluster {
  std::string scheduler;
  std::string worker_tool;
  std::string worker_pod;
};

/// Shards made by the cluster's workers. Fails (69) when the scheduler cannot
/// be reached or a board's shard could be made by no worker (naming the
/// board), and (65) when a shard that came back is damaged.
[[nodiscard]] ShardMaker dask_shards(const Context& context, const Cluster& cluster);

/// Adds --scheduler, --worker-tool and --worker-pod to `command`.
void add_cluster_options(CLI::App& command, Cluster& cluster);

} // namespace vorn_profile
