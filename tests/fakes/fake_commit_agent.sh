#!/bin/sh
# Stands in for an agent program asked for a commit subject. It records
# what it was given under $FAKE_AGENT_LOG (argv NUL-separated, the two
# variables, its folder, its standard input and the Amp settings file),
# then answers as told by FAKE_AGENT_OUTPUT, FAKE_AGENT_STDERR,
# FAKE_AGENT_STATUS and FAKE_AGENT_SLEEP.
log="$FAKE_AGENT_LOG"
: >"$log.args"
for arg in "$@"; do printf '%s\0' "$arg" >>"$log.args"; done
printf 'NO_COLOR=%s\nCI=%s\n' "${NO_COLOR-unset}" "${CI-unset}" >"$log.env"
pwd -P >"$log.cwd"
cat >"$log.stdin"
previous=
for arg in "$@"; do
  if [ "$previous" = "--settings-file" ]; then
    printf '%s' "$arg" >"$log.settings_path"
    cat "$arg" >"$log.settings" 2>/dev/null
    stat -c '%a' "$arg" >"$log.settings_mode" 2>/dev/null
  fi
  previous="$arg"
done
if [ -n "$FAKE_AGENT_SLEEP" ]; then sleep "$FAKE_AGENT_SLEEP"; fi
printf '%b' "${FAKE_AGENT_OUTPUT-}"
printf '%b' "${FAKE_AGENT_STDERR-}" >&2
exit "${FAKE_AGENT_STATUS:-0}"
