#!/usr/bin/env bash
# Starts the daemon in the foreground. Without ORVO_DAEMON_TOKEN a random
# token is made and shown, so that a client can connect.
set -euo pipefail
binary="$1"
shift
if [ -z "${ORVO_DAEMON_TOKEN+set}" ]; then
  ORVO_DAEMON_TOKEN="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  export ORVO_DAEMON_TOKEN
  echo "token: $ORVO_DAEMON_TOKEN" >&2
fi
exec "$binary" "$@"
