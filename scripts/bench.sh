#!/usr/bin/env bash
# Builds vorn and runs the whole-board benchmarks. Each benchmark times its
# subject and its reference side by side and reports their ratio; with five
# repetitions the medians are what to quote. Extra arguments go to vorn-bench,
# for instance: scripts/bench.sh --benchmark_filter=memory
source "$(dirname "$0")/setup.sh"
vorn_build >&2
exec "$(vorn_build_dir)/vorn-bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"
