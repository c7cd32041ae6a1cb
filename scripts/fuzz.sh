#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer in their own
# build folder and runs each for a bounded time from its seed corpus under
# fuzz/corpus/. Inputs the run finds go to a scratch folder, never into the
# repository. A crash fails the script and leaves its input in BUILD_DIR.
#
# The run as a whole has a fixed budget, shared evenly by the targets (at
# least FUZZ_MIN_SECONDS each), so that `make test` does not grow by a minute
# with every new target. A longer hunt sets FUZZ_SECONDS, the time per target.
#
#   scripts/fuzz.sh [BUILD_DIR]   FUZZ_TOTAL_SECONDS (default 120), FUZZ_MIN_SECONDS (default 10),
#                                 FUZZ_SECONDS (per target; overrides the share), FUZZ_JOBS (default 2)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-fuzz}"
jobs="${FUZZ_JOBS:-2}"

# Debian 12's clang 14 cannot compile the standard library's <expected>; 19 can.
cc=clang-19
cxx=clang++-19
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g -O1 -Wno-unknown-warning-option"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" \
  -DORVO_FUZZ=ON -DORVO_BENCH=OFF >/dev/null

targets=(json_reader path_list activity session task_database blob_refs message_search json_lines captured_env driver_helpers runtime_command claude_stream claude_transcript git_output checkpoint_output commit_message task_folder_names)
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

total="${FUZZ_TOTAL_SECONDS:-120}"
minimum="${FUZZ_MIN_SECONDS:-10}"
seconds=$((total / ${#targets[@]}))
if [ "$seconds" -lt "$minimum" ]; then seconds=$minimum; fi
seconds="${FUZZ_SECONDS:-$seconds}"

for target in "${targets[@]}"; do
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  echo "fuzz: $target for ${seconds}s on $jobs processes"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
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
