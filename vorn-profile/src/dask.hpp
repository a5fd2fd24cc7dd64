// A pod's shards made on a Dask cluster: a Python driver on the system Python
// submits one task a board to the workers, each running `vorn-profile shard`
// where the board's files are; the shards come back as files this process
// reads as strictly as any input.
#pragma once

#include "shards.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace vorn_profile {

/// The driver's Python source.
extern const std::string_view POD_DASK_DRIVER;

/// Where a pod's shards come from: a cluster's scheduler (empty: made here),
/// the vorn-profile its workers run (empty: this one's path), the pod file as
/// they find it (empty: this one's absolute path), and a folder that keeps
/// the shards (empty: none).
struct Cluster {
  std::string scheduler;
  std::string worker_tool;
  std::string worker_pod;
  std::string shards;
};

/// Whether a pod's boards come from shards: `cluster` names a scheduler or a
/// folder of shards.
[[nodiscard]] inline bool gives_shards(const Cluster& cluster) {
  return !cluster.scheduler.empty() || !cluster.shards.empty();
}

/// The shards of `cluster`: kept in its folder when it has one, else (and for
/// those the folder lacks) made by its workers, or here without a scheduler.
[[nodiscard]] ShardMaker shard_maker(const Context& context, const Cluster& cluster);

/// Has the cluster's workers make `part` of each board `requests` names
/// (shards with the replays asked), then hands each file, in the requests'
/// order, to `take`: its path lives until `take` returns; pages link back to
/// `pod_page` (relative to them) unless it is empty. Every task carries the
/// pod's SHA-256, which the worker's vorn-profile checks against the pod file
/// it reads. Fails (69) before anything is taken when the scheduler cannot be
/// reached or a board's part could be made by no worker (naming the board),
/// and (65) when a worker refused the files it found.
void dask_parts(
    const Context& context, const Cluster& cluster, const LoadedPod& pod, BoardPart part,
    const std::vector<ShardRequest>& requests,
    const std::function<void(const ShardRequest& request, const std::string& path)>& take,
    std::string_view pod_page = {});

/// Shards made by the cluster's workers. Fails (69) when the scheduler cannot
/// be reached or a board's shard could be made by no worker (naming the
/// board), and (65) when a shard that came back is damaged, breaks a rule of
/// a board's run, is not of this pod, or not of the board's run file where
/// this process can read it.
[[nodiscard]] ShardMaker dask_shards(const Context& context, const Cluster& cluster);

/// What is wrong with `address` as a Dask scheduler's address: it must be
/// tcp://HOST:PORT or tls://HOST:PORT, the host a name or an address (IPv6 in
/// brackets), the port from 1 to 65535. Empty when it is one.
[[nodiscard]] std::string scheduler_address_problem(std::string_view address);

/// Adds --scheduler (checked by scheduler_address_problem before any Python
/// starts), --worker-tool, --worker-pod and --shards to `command`.
void add_cluster_options(CLI::App& command, Cluster& cluster);

} // namespace vorn_profile
