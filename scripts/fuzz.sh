#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer build (clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, which the sanitizer tests
# share: scripts/sanitize-configure.sh) and runs each for a bounded time from
# its seed corpus under fuzz/corpus/. Inputs the run finds go to a scratch folder, never into the
# repository. A crash fails the script and leaves its input in BUILD_DIR.
#
# The run as a whole has a fixed budget, shared evenly by the targets (at
# least FUZZ_MIN_SECONDS each), so that `make test` does not grow by a minute
# with every new target. A longer hunt sets FUZZ_SECONDS, the time per target.
#
#   scripts/fuzz.sh [BUILD_DIR]   FUZZ_TOTAL_SECONDS (default 120), FUZZ_MIN_SECONDS (default 5),
#                                 FUZZ_SECONDS (per target; overrides the share), FUZZ_JOBS (default 2)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-asan}"
jobs="${FUZZ_JOBS:-2}"

"$root/scripts/sanitize-configure.sh" "$build"

# Every target that fuzz/CMakeLists.txt declares, in its order, so that a new
# reader's target is fuzzed without a second list to keep.
mapfile -t targets < <(sed -n 's/^orvo_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets found in fuzz/CMakeLists.txt" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

total="${FUZZ_TOTAL_SECONDS:-120}"
minimum="${FUZZ_MIN_SECONDS:-5}"
seconds=$((total / ${#targets[@]}))
if [ "$seconds" -lt "$minimum" ]; then seconds=$minimum; fi
seconds="${FUZZ_SECONDS:-$seconds}"

for target in "${targets[@]}"; do
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  echo "fuzz: $target for ${seconds}s on $jobs processes"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$target" -fork="$jobs" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$build/$target-" -print_final_stats=1 \
    "$scratch" "$root/fuzz/corpus/$target" 2>&1 | tail -n 15
  status=${PIPESTATUS[0]}
  rm -rf "$scratch"
  trap - EXIT
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target failed (exit $status); see $build/$target-*" >&2
    exit "$status"
  fi
done
echo "fuzz: no faults found"
