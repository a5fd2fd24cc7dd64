#!/usr/bin/env bash
# Holds what-if replays against the simulated device: for a set of planted runs
# and a set of edits the device can make, prints the run length `whatif`
# predicts, the length of the run the device makes with the same edit (same
# seed and jitter), and the error between them.
#
#   scripts/replay-check.sh [--tiles N] [--layers N] [--jitter PER_MILLE] [--tool PATH]
#
# --tiles      logical tiles of the generated program (default 256)
# --layers     layers of the generated program (default 4)
# --jitter     the device's jitter (default 20)
# --tool       the vorn-profile to use (default build/vorn-profile)
# Each planted run is made at phase and at step granularity; then pods of four
# boards (replicas, and a pipeline's stages) are held the same way, their plants
# and edits naming boards. Balancing phases
# (--balance, every working tile at its phase's median) is held against the
# device at jitter 0, where only work and plants set a tile's time: the device
# raises each tile below the median with --slow and gives a planted tile what
# brings it to the median. Exits 1 when any prediction differs from the
# device's run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tiles=256
layers=4
jitter=20
tool=$root/build/vorn-profile
while (($#)); do
  case $1 in
  --tiles) tiles=$2; shift 2 ;;
  --layers) layers=$2; shift 2 ;;
  --jitter) jitter=$2; shift 2 ;;
  --tool) tool=$2; shift 2 ;;
  -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "replay-check.sh: unknown argument $1 (see --help)" >&2; exit 64 ;;
  esac
done
[[ -x $tool ]] || { echo "replay-check.sh: $tool is not built (run ./test or ./run first)" >&2; exit 66; }
work=$(mktemp -d /tmp/vorn-replay.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
program=$work/program.json
"$tool" -q generate --tiles "$tiles" --layers "$layers" -o "$program"

# A tile from FROM on that does its phase's median work in PHASE (not one the
# program gives little, where a plant would hide below the median).
loaded_tile() {
  local phase=$1 from=$2
  "$tool" -q simulate "$program" --jitter 0 -o "$work/plain.vrun" --force
  "$tool" -q summary "$program" "$work/plain.vrun" --json >"$work/summary.json"
  "$tool" -q decode "$program" "$work/plain.vrun" --json >"$work/decoded.json"
  /usr/bin/python3 - "$work/summary.json" "$work/decoded.json" "$phase" "$from" <<'PYTHON'
import json
import sys

summary = json.load(open(sys.argv[1]))
decoded = json.load(open(sys.argv[2]))
phase, start = int(sys.argv[3]), int(sys.argv[4])
median = next(p["median"] for p in summary["compute_phases"] if p["phase"] == phase)
for tile in sorted(decoded["tiles"], key=lambda t: t["logical_tile"]):
    busy = sum(s["cycles"] for s in tile["samples"] if s["kind"] == "Compute" and s["phase"] == phase)
    if tile["logical_tile"] >= start and busy >= median:
        print(tile["logical_tile"])
        break
PYTHON
}

# The planted runs: none, one slow tile, two slow tiles in different phases
# (both holding the board back), three late tiles in one phase (where fixing
# one lets the next hold the board back, so only fixing all of them saves
# much).
slow_a="$((tiles * 2 / 3)):5:30000"
slow_b="$(loaded_tile 1 $((tiles / 5))):1:12000"
late_b="$((tiles / 3)):5:27000"
late_c="$((tiles / 7)):5:24000"
plants=("" "$slow_a" "$slow_a $slow_b" "$slow_a $late_b $late_c")
# Each edit as whatif options, then as the device's options (%PLANTS% is the
# run's own --slow options, which an edit may change).
edits=(
  "--kernel gemm_f32_accumulate=0.9|--kernel-factor gemm_f32_accumulate=0.9 %PLANTS%"
  "--kernel gelu_c16_to_a8=2.5|--kernel-factor gelu_c16_to_a8=2.5 %PLANTS%"
  "--exchange 0.5|--exchange-factor 0.5 %PLANTS%"
  "--exchange 1.3|--exchange-factor 1.3 %PLANTS%"
  "--tile 3:9:20000|%PLANTS% --slow 3:9:20000"
  "--tile $((tiles - 1)):3:500 --kernel gemm_f32_accumulate=0.75|--slow $((tiles - 1)):3:500 --kernel-factor gemm_f32_accumulate=0.75 %PLANTS%"
)

slow_options() {
  local plant
  for plant in $1; do printf -- '--slow %s ' "$plant"; done
}

length_of() {
  "$tool" -q whatif "$program" "$1" --ladder 0 | sed -n 's/^Run length: \([0-9]*\) cycles measured.*/\1/p'
}

predicted_of() {
  local run=$1
  shift
  "$tool" -q whatif "$program" "$run" --ladder 0 "$@" |
    sed -n 's/^Run length: [0-9]* cycles measured, \([0-9]*\) predicted.*/\1/p'
}

# The device's options for a run balanced in PHASES ("all" or a list), made
# from RUN at jitter 0 with PLANTS: the --slow options that bring every
# working tile of those phases to its phase's median, and the plants of the
# other phases.
balanced_options() {
  local run=$1 phases=$2 planted=$3
  "$tool" -q summary "$program" "$run" --json >"$work/summary.json"
  "$tool" -q decode "$program" "$run" --json >"$work/decoded.json"
  /usr/bin/python3 - "$work/summary.json" "$work/decoded.json" "$phases" "$planted" <<'PYTHON'
import json
import sys

summary = json.load(open(sys.argv[1]))
decoded = json.load(open(sys.argv[2]))
medians = {phase["phase"]: phase["median"] for phase in summary["compute_phases"]}
chosen = set(medians) if sys.argv[3] == "all" else {int(p) for p in sys.argv[3].split()}
plants = {}
for plant in sys.argv[4].split():
    tile, phase, cycles = (int(part) for part in plant.split(":"))
    plants[(tile, phase)] = plants.get((tile, phase), 0) + cycles
busy = {}
for tile in decoded["tiles"]:
    for sample in tile["samples"]:
        if sample["kind"] == "Compute" and sample["phase"] in chosen:
            key = (tile["logical_tile"], sample["phase"])
            busy[key] = busy.get(key, 0) + sample["cycles"]
options = []
for (tile, phase), cycles in sorted(plants.items()):
    if phase not in chosen:
        options.append(f"--slow {tile}:{phase}:{cycles}")
for (tile, phase), cycles in sorted(busy.items()):
    extra = medians[phase] - cycles + plants.get((tile, phase), 0)
    if extra < 0:
        sys.exit(f"tile {tile} is over phase {phase}'s median without a plant")
    if extra > 0:
        options.append(f"--slow {tile}:{phase}:{extra}")
print(" ".join(options))
PYTHON
}

failures=0
printf '%-11s  %-52s  %-72s  %10s  %10s  %6s\n' granularity "planted" edit predicted simulated error
for granularity in phase step; do
  for plant in "${plants[@]}"; do
    base=$work/base.vrun
    # shellcheck disable=SC2046
    "$tool" -q simulate "$program" --granularity "$granularity" --seed 7 --jitter "$jitter" \
      $(slow_options "$plant") -o "$base" --force
    rows=("${edits[@]}")
    all=
    for one in $plant; do
      # Removing a planted delay: the device runs without it.
      IFS=: read -r tile phase cycles <<<"$one"
      rest=$(slow_options "${plant/$one/}")
      rows+=("--tile $tile:$phase:-$cycles|$rest")
      all+="--tile $tile:$phase:-$cycles "
    done
    # Removing every planted delay at once: the device runs without any.
    if [[ $plant == *" "* ]]; then
      rows+=("${all% }|")
    fi
    for row in "${rows[@]}"; do
      whatif=${row%%|*}
      device=${row#*|}
      device=${device//%PLANTS%/$(slow_options "$plant")}
      edited=$work/edited.vrun
      # shellcheck disable=SC2086
      "$tool" -q simulate "$program" --granularity "$granularity" --seed 7 --jitter "$jitter" \
        $device -o "$edited" --force
      # shellcheck disable=SC2086
      predicted=$(predicted_of "$base" $whatif)
      simulated=$(length_of "$edited")
      error=$((predicted - simulated))
      ((error == 0)) || failures=$((failures + 1))
      printf '%-11s  %-52s  %-72s  %10s  %10s  %6s\n' "$granularity" "${plant:-none}" "$whatif" \
        "$predicted" "$simulated" "$error"
    done
  done
done
# Balancing, at jitter 0.
for granularity in phase step; do
  for plant in "${plants[@]}"; do
    base=$work/base.vrun
    # shellcheck disable=SC2046
    "$tool" -q simulate "$program" --granularity "$granularity" --seed 7 --jitter 0 \
      $(slow_options "$plant") -o "$base" --force
    for phases in 5 "1 5" all; do
      whatif=
      for phase in $phases; do whatif+="--balance $phase "; done
      device=$(balanced_options "$base" "$phases" "$plant")
      edited=$work/edited.vrun
      # shellcheck disable=SC2086
      "$tool" -q simulate "$program" --granularity "$granularity" --seed 7 --jitter 0 \
        $device -o "$edited" --force
      # shellcheck disable=SC2086
      predicted=$(predicted_of "$base" $whatif)
      simulated=$(length_of "$edited")
      error=$((predicted - simulated))
      ((error == 0)) || failures=$((failures + 1))
      printf '%-11s  %-52s  %-72s  %10s  %10s  %6s\n' "$granularity" "${plant:-none} (jitter 0)" \
        "${whatif% }" "$predicted" "$simulated" "$error"
    done
  done
done
# Pods: four replicas of the program, and a pipeline of four stages, their
# clocks apart, the plants on named boards; the pod's length (on its aligned
# time) that `whatif POD` predicts against the pod the device runs with the
# edit. Work moved between two stages is run by the device as the two stages
# scaled by the factors whatif names.
pod_cycles() {
  "$tool" -q summary "$1" --json | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["pod_cycles"])'
}
pod_predicted() {
  "$tool" -q whatif "$@" --json | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["predicted_cycles"])'
}
# "--slow-board 1=0.9 --slow-board 2=1.07" from whatif's words for a move.
move_plants() {
  "$tool" -q whatif "$@" --json | /usr/bin/python3 -c '
import json, re, sys
edits = json.load(sys.stdin)["edits"]
print(" ".join("--slow-board %s=%s" % pair for pair in re.findall(r"board (\d+) x([0-9.]+)", edits)))'
}
pod_plants=("" "2/$slow_a" "2/$slow_a 1/$slow_b")
for kind in replicas pipeline; do
  pod_edits=(
    "--tile 3/3:9:20000|%PLANTS% --slow 3/3:9:20000"
    "--board 1=1.3|%PLANTS% --slow-board 1=1.3"
    "--link 3|%PLANTS% --link-factor 3"
    "--kernel gemm_f32_accumulate=0.9|--kernel-factor gemm_f32_accumulate=0.9 %PLANTS%"
    "--exchange 0.5|--exchange-factor 0.5 %PLANTS%"
  )
  [[ $kind == pipeline ]] && pod_edits+=("--move 1:2=0.1|%PLANTS% %MOVE%" "--move 2:1=0.25|%PLANTS% %MOVE%")
  rm -rf "$work/pod" "$work/edited"
  "$tool" -q generate --boards 4 --pod "$kind" --tiles "$tiles" --layers "$layers" -o "$work/pod"
  cp -r "$work/pod" "$work/edited"
  for granularity in phase step; do
    for plant in "${pod_plants[@]}"; do
      for base_link in 1 2; do
        # shellcheck disable=SC2046
        "$tool" -q simulate "$work/pod/pod.json" --granularity "$granularity" --seed 7 \
          --jitter "$jitter" --link-factor "$base_link" $(slow_options "$plant") --force
        rows=()
        if ((base_link == 2)); then
          # Links twice as slow, halved: the device runs them at their own pace.
          rows+=("--link 0.5|%PLANTS%")
        else
          rows+=("${pod_edits[@]}")
          for one in $plant; do
            IFS=: read -r tile phase cycles <<<"$one"
            rows+=("--tile $tile:$phase:-$cycles|$(slow_options "${plant/$one/}")")
          done
        fi
        for row in "${rows[@]}"; do
          whatif=${row%%|*}
          device=${row#*|}
          device=${device//%PLANTS%/$(slow_options "$plant")}
          if [[ $device == *%MOVE%* ]]; then
            # shellcheck disable=SC2086
            device=${device//%MOVE%/$(move_plants "$work/pod/pod.json" $whatif)}
          fi
          # shellcheck disable=SC2086
          "$tool" -q simulate "$work/edited/pod.json" --granularity "$granularity" --seed 7 \
            --jitter "$jitter" $device --force
          # shellcheck disable=SC2086
          predicted=$(pod_predicted "$work/pod/pod.json" $whatif)
          simulated=$(pod_cycles "$work/edited/pod.json")
          error=$((predicted - simulated))
          ((error == 0)) || failures=$((failures + 1))
          label="$kind of 4: ${plant:-none}"
          ((base_link == 2)) && label+=" links x2"
          printf '%-11s  %-52s  %-72s  %10s  %10s  %6s\n' "$granularity" "$label" "$whatif" \
            "$predicted" "$simulated" "$error"
        done
      done
    done
  done
done
if ((failures != 0)); then
  echo "replay-check.sh: $failures predictions differ from the device" >&2
  exit 1
fi
