#!/usr/bin/env bash
# Runs COMMAND at idle priority, so that it takes only CPU time no other
# process wants. Start it in a session of its own (`setsid -w`), so that it can
# be ended as a group: the kernel then gives the session its own scheduling
# group (an autogroup), which would have as much weight as the session of the
# tests beside it, so that group gets the lowest weight first. SCHED_IDLE then
# ranks the command below everything else, inside its group too.
#
#   setsid -w scripts/idle.sh COMMAND [ARGS...]
set -euo pipefail
if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup 2>/dev/null || true; fi
if chrt --idle 0 true 2>/dev/null; then exec chrt --idle 0 "$@"; fi
exec nice -n 19 "$@"
