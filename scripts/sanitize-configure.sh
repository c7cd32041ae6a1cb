#!/usr/bin/env bash
# Configures the one sanitizer build: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, libFuzzer's coverage in the libraries, with line
# tables only (-g1: reports still name every frame's file and line).
# The fuzz targets and the sanitizer test binaries come from the same objects,
# so `make test` compiles the libraries once for both.
# -O0: clang's optimiser over sanitizer-instrumented code cost half of this
# build's time. The daemon's server and the fuzz targets keep -O1 (see
# `orvo_keep_optimised`): the former carries every end-to-end test, the
# latter's worth is executions per second, and at -O0 Asio's and the fuzz
# units' uninlined code took longer to compile, not shorter.
#
#   scripts/sanitize-configure.sh BUILD_DIR [CMAKE_ARGS...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?build folder}"
shift

# Debian 12's clang 14 cannot compile the standard library's <expected>; 19 can.
cc=clang-19
cxx=clang++-19
if ! command -v "$cxx" >/dev/null; then
  echo "sanitize: $cxx is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DORVO_SANITIZE=ON -DORVO_FUZZ=ON -DORVO_BENCH=OFF "$@" >/dev/null
