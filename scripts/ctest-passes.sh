#!/usr/bin/env bash
# Runs CTest in two passes: first the suites that start real agent programs
# (label agent_program, one at a time under their lock), then the rest.
# A real program starts within the daemon's bounds (10 s for an OpenCode
# server, Pi's first answer, an ACP agent's session) only when it gets CPU
# time: beside the CPU-heavy suites on a busy machine it did not. Alone, it
# competes only with what runs outside this test run; the ThreadSanitizer
# build compiling at idle priority takes the cores it leaves idle.
# Both passes run; the status is the first failure's.
#
#   scripts/ctest-passes.sh [CTEST_ARGS...]
set -uo pipefail
status=0
ctest "$@" -L agent_program || status=$?
ctest "$@" -LE agent_program || { rc=$?; [ "$status" -ne 0 ] || status=$rc; }
exit "$status"
