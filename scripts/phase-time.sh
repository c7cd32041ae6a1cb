#!/usr/bin/env bash
# Runs one step of a `make test` phase (its compile or its run) and records
# the CPU seconds it took, children included, in FILE as
# "<step> <user> <sys> <wall>": `make build-stats` prints them. CPU time
# rather than wall time, so that figures taken on a busy machine compare.
#
#   scripts/phase-time.sh FILE STEP COMMAND [ARGS...]
set -uo pipefail

file=${1:?file}
step=${2:?step}
shift 2
mkdir -p "$(dirname "$file")"
times=$(mktemp)
/usr/bin/time -o "$times" -f "%U %S %e" "$@"
status=$?
# A failing command still leaves its figures, on time's last line.
if read -r user sys wall < <(tail -n 1 "$times") && [ -n "${wall:-}" ]; then
  { grep -v "^$step " "$file" 2>/dev/null || true; echo "$step $user $sys $wall"; } >"$file.new"
  mv "$file.new" "$file"
fi
rm -f "$times"
exit "$status"
