#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-19 into build-fuzz/ and runs each for
# a bounded time from its seed corpus in fuzz/corpus/. A finding stops the run
# and leaves the input in build-fuzz/fuzz/artifacts/.
#   scripts/fuzz.sh                      every target for 60 seconds
#   scripts/fuzz.sh 600 decode           one target for ten minutes
# Targets: decode, profile-steps, memory-profile, program-file, run-file, profile-index,
# pod-file, shard-file.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
if [[ -n ${1:-} && ! ${1:-} =~ ^[0-9]+$ ]]; then
  echo "scripts/fuzz.sh: the first argument is the seconds per target, not '$1' (see --help)" >&2
  exit 2
fi
source "$(dirname "$0")/setup.sh"
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(decode profile-steps memory-profile program-file run-file profile-index pod-file shard-file)
fi

export VORN_CXX=clang++-19
export VORN_BUILD_DIR=${VORN_BUILD_DIR:-$vorn_root/build-fuzz}
VORN_CMAKE_ARGS="${VORN_CMAKE_ARGS:-} -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF -DVORN_BUILD_TOOLS=OFF -DVORN_BUILD_FUZZERS=ON"
vorn_build

artifacts="$(vorn_build_dir)/fuzz/artifacts"
mkdir -p "$artifacts"
for target in "${targets[@]}"; do
  binary="$(vorn_build_dir)/fuzz/vorn-fuzz-$target"
  seeds="$vorn_root/fuzz/corpus/$target"
  [[ -x $binary && -d $seeds ]] || { echo "unknown fuzz target: $target" >&2; exit 2; }
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work=$(mktemp -d)
  echo "fuzzing $target for ${seconds}s" >&2
  status=0
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$artifacts/$target-" "$work" "$seeds" 2>"$work.log" || status=$?
  grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$work.log" >&2 || true
  if ((status != 0)); then
    tail -60 "$work.log" >&2
    echo "fuzz target $target found a failure (exit $status)" >&2
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
