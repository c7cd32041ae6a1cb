#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer build (clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, which the sanitizer tests
# share: scripts/sanitize-configure.sh) and runs each for a bounded time from
# its seed corpus under fuzz/corpus/. Inputs the run finds go to a scratch
# folder, never into the repository. A crash fails the script and leaves its
# input in BUILD_DIR.
#
# `make test` runs each target briefly: every seed of its corpus, then new
# inputs until its time is up, one process per target and FUZZ_JOBS targets
# at once. The run as a whole has a budget shared evenly by the targets, at
# least FUZZ_MIN_SECONDS each, so that it grows by only a second or two with
# each new target. A longer hunt sets FUZZ_SECONDS, the time per target.
#
#   scripts/fuzz.sh [BUILD_DIR]   FUZZ_TOTAL_SECONDS (default 60), FUZZ_MIN_SECONDS (default 2),
#                                 FUZZ_SECONDS (per target; overrides the share), FUZZ_JOBS (default 2)
#
# With ORVO_PHASE_FILE set, the CPU seconds of the build and of the run go
# there (scripts/phase-time.sh) as the steps fuzz-compile and fuzz-run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-asan}"
jobs="${FUZZ_JOBS:-2}"

# Every target that fuzz/CMakeLists.txt declares, in its order, so that a new
# reader's target is fuzzed without a second list to keep.
mapfile -t targets < <(sed -n 's/^orvo_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets found in fuzz/CMakeLists.txt" >&2
  exit 1
fi

timed() {
  local step=$1
  shift
  if [ -n "${ORVO_PHASE_FILE:-}" ]; then
    "$root/scripts/phase-time.sh" "$ORVO_PHASE_FILE" "$step" "$@"
  else
    "$@"
  fi
}

# One target's run: its output is shown once it ends, so that the runs of
# targets fuzzed at once do not interleave.
if [ "${2:-}" = --run-one ]; then
  target=$3
  seconds=$4
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$build/$target-" -print_final_stats=1 \
    "$scratch" "$root/fuzz/corpus/$target" >"$scratch.log" 2>&1 || status=$?
  { echo "fuzz: $target for ${seconds}s"; tail -n 12 "$scratch.log"; } | cat
  rm -f "$scratch.log"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target failed (exit $status); see $build/$target-*" >&2
  fi
  exit "$status"
fi

if [ "${2:-}" = --run ]; then
  total="${FUZZ_TOTAL_SECONDS:-60}"
  minimum="${FUZZ_MIN_SECONDS:-2}"
  seconds=$((total / ${#targets[@]}))
  if [ "$seconds" -lt "$minimum" ]; then seconds=$minimum; fi
  seconds="${FUZZ_SECONDS:-$seconds}"
  echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at once"
  if ! printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} "$0" "$build" --run-one {} "$seconds"; then
    echo "fuzz: a target failed" >&2
    exit 1
  fi
  echo "fuzz: no faults found"
  exit 0
fi

"$root/scripts/sanitize-configure.sh" "$build"
timed fuzz-compile cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
timed fuzz-run "$0" "$build" --run
