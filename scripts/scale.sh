#!/usr/bin/env bash
# Times vorn-profile on a real-sized program and prints a table: each command's
# wall and CPU seconds and peak resident memory (from /usr/bin/time), beside
# its floor (reading its input files and writing its output's bytes, timed in
# the same run) and the ratio of the two. A command's output file reaches the
# disk before it replaces what was there, so the floor of a file written is
# also shown with the copy synced to the disk.
#
#   scripts/scale.sh [--layers N] [--boards B [--pod KIND]] [--work DIR] [--tool PATH]
#
# --layers     layers of the generated program (default 100; 1000 writes a
#              6.7 GB program file and needs about 7 GB, for the first command
#              that keeps the index and for the summary through it)
# --boards     a pod of B boards instead of one board: generate, simulate
#              and summarise the pod, beside one board's simulate and summary
# --pod        replicas (default: B boards of one N-layer program) or pipeline
#              (B stages of N / B layers each, run for 4 microbatches: every
#              stage's program as large as one of 4 N / B layers)
# --work       where the program, the run and the outputs go (default a new
#              folder under /tmp, removed at the end unless given)
# --tool       the vorn-profile to time (default build/vorn-profile)
# The run is profiled at step granularity with a slow tile and jitter, as a
# performance engineer would record it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
layers=100
boards=
kind=replicas
work=
tool=$root/build/vorn-profile
while (($#)); do
  case $1 in
  --layers) layers=$2; shift 2 ;;
  --boards) boards=$2; shift 2 ;;
  --pod) kind=$2; shift 2 ;;
  --work) work=$2; shift 2 ;;
  --tool) tool=$2; shift 2 ;;
  -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "scale.sh: unknown argument $1 (see --help)" >&2; exit 64 ;;
  esac
done
[[ -x $tool ]] || { echo "scale.sh: $tool is not built (run ./test or ./run first)" >&2; exit 66; }
[[ -x /usr/bin/time ]] || { echo "scale.sh: needs /usr/bin/time (Debian package time)" >&2; exit 69; }
if [[ -z $work ]]; then
  work=$(mktemp -d /tmp/vorn-scale.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
# The programs' indexes go with the rest, not into the user's cache.
export XDG_CACHE_HOME=$work/cache
program=$work/program.json
run=$work/run.vrun

rows=()
declare -A walls
# measure NAME FLOOR_INPUTS OUTPUT -- COMMAND...: runs COMMAND under
# /usr/bin/time, then times the floor: reading FLOOR_INPUTS and writing as many
# bytes as OUTPUT holds.
measure() {
  local name=$1 inputs=$2 output=$3
  shift 4
  local stats
  stats=$(mktemp)
  /usr/bin/time -f '%e %U %S %M' -o "$stats" "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "scale.sh: $name failed:" >&2
    cat "$work/stderr" >&2
    exit 70
  }
  read -r wall user system rss_kb <"$stats"
  walls[$name]=$wall
  local out=$output
  [[ $out == - ]] && out=$work/stdout
  local start end synced=
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  cat $inputs >/dev/null
  [[ -n $out && -e $out ]] && cat "$out" >"$work/floor.copy"
  end=$(date +%s.%N)
  if [[ -n $output && $output != - ]]; then
    sync "$work/floor.copy"
    synced=$(date +%s.%N)
  fi
  rm -f "$work/floor.copy" "$stats"
  rows+=("$(awk -v name="$name" -v wall="$wall" -v user="$user" -v sys="$system" \
    -v rss="$(numfmt --to=iec --from-unit=1024 "$rss_kb")" -v start="$start" -v end="$end" \
    -v synced="$synced" \
    'BEGIN { floor = end - start;
             printf "| %s | %.2f | %.2f | %s | %.2f | %.1fx | %s |", name, wall, user + sys, rss,
                    floor, wall / (floor + 0.001),
                    synced == "" ? "-" : sprintf("%.2f", synced - start) }')")
  printf '%s\n' "${rows[-1]}" >&2
}

table() {
  echo
  echo "| command | wall s | CPU s | peak RSS | floor s | wall/floor | floor synced s |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
}

if [[ -n $boards ]]; then
  [[ $kind == replicas || $kind == pipeline ]] || { echo "scale.sh: --pod is replicas or pipeline" >&2; exit 64; }
  pod=$work/pod/pod.json
  echo "vorn-profile on a pod of $boards boards ($kind) of $layers layers, in $work" >&2
  measure "generate --boards $boards --pod $kind --layers $layers" "" "" -- "$tool" --quiet \
    generate --boards "$boards" --pod "$kind" --layers "$layers" -o "$work/pod" --force
  # Board 1's program: the one every replica runs, or the second stage's.
  one=$work/pod/program.json
  [[ $kind == pipeline ]] && one=$work/pod/program-1.json
  programs=("$work"/pod/program*.json)
  measure "simulate the pod (step)" "${programs[*]}" "" -- "$tool" --quiet simulate "$pod" \
    --force --granularity step --slow 1/700:9:20000 --jitter 20
  measure "summary of the pod" "${programs[*]} $work/pod/run-*.vrun" - -- "$tool" --quiet \
    summary "$pod"
  measure "whatif the pod --tile 1/700:9:-20000" "${programs[*]} $work/pod/run-*.vrun" - -- \
    "$tool" --quiet whatif "$pod" --tile 1/700:9:-20000
  measure "one board: simulate (step)" "$one" "$run" -- "$tool" --quiet simulate \
    "$one" -o "$run" --force --granularity step --slow 700:9:20000 --jitter 20
  measure "one board: summary" "$one $run" - -- "$tool" --quiet summary "$one" "$run"
  echo
  echo "program files $(du -ch "${programs[@]}" | tail -1 | cut -f1) (${#programs[@]}), \
$boards run files $(du -ch "$work"/pod/run-*.vrun | tail -1 | cut -f1)"
  table
  exit 0
fi

echo "vorn-profile at $layers layers, in $work" >&2
measure "generate --layers $layers" "" "$program" -- "$tool" --quiet generate --layers "$layers" -o "$program" --force
measure "simulate --granularity step" "$program" "$run" -- "$tool" --quiet simulate "$program" -o "$run" --force \
  --granularity step --slow 700:9:20000 --jitter 20
measure "validate" "$program $run" - -- "$tool" --quiet validate "$program" "$run"
measure "steps --tile 700" "$program" - -- "$tool" --quiet steps "$program" --tile 700
measure "decode --tile 700 (keeps the index)" "$program $run" - -- "$tool" --quiet decode "$program" "$run" --tile 700
measure "decode --tile 700 (through the index)" "$program $run" - -- "$tool" --quiet decode "$program" "$run" --tile 700
measure "summary (through the index)" "$program $run" - -- "$tool" --quiet summary "$program" "$run"
measure "export chrome (through the index)" "$program $run" "$work/run.json" -- "$tool" --quiet export "$program" "$run" \
  --format chrome -o "$work/run.json" --force
measure "export perfetto (through the index)" "$program $run" "$work/run.pftrace" -- "$tool" --quiet export "$program" "$run" \
  --format perfetto -o "$work/run.pftrace" --force
measure "export sqlite (through the index)" "$program $run" "$work/run.db" -- "$tool" --quiet export "$program" "$run" \
  --format sqlite -o "$work/run.db" --force
measure "export chrome (program read)" "$program $run" "$work/run.json" -- "$tool" --quiet --no-index export \
  "$program" "$run" --format chrome -o "$work/run.json" --force
measure "memory --html (through the index)" "$program" "$work/memory.html" -- "$tool" --quiet memory "$program" \
  --html "$work/memory.html" --force
measure "whatif --tile 700:9:-20000 (through the index)" "$program $run" - -- "$tool" --quiet whatif \
  "$program" "$run" --tile 700:9:-20000
measure "check (run against itself, through the index)" "$program $run" - -- "$tool" --quiet check \
  "$program" "$run" "$run" --max-regression 1
measure "report (through the index)" "$program $run" "$work/report.html" -- "$tool" --quiet report "$program" "$run" \
  -o "$work/report.html" --force

echo
echo "program file $(numfmt --to=iec "$(stat -c %s "$program")"), run file $(numfmt --to=iec "$(stat -c %s "$run")")"
table
echo
awk -v sqlite="${walls[export sqlite (through the index)]}" -v chrome="${walls[export chrome (through the index)]}" \
  'BEGIN { printf "export sqlite / export chrome: %.2fx\n", sqlite / chrome }'
