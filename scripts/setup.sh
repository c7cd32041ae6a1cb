#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need. Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config git python3 ca-certificates
  libboost1.81-dev libboost-url1.81-dev libfmt-dev libsqlite3-dev sqlite3 libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libdtl-dev
  clang-19 libclang-rt-19-dev lld-19 mold
  nodejs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# Debian's npm, unless a nodejs build that brings its own is installed.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Claude Code peer -------------------------------------------------------
# The acceptance tests drive the real Claude Code, pinned by version, against
# a fake model server on loopback. It is kept in the user's cache, outside the
# source tree, so that a clean build does not download it again, and it is
# installed only when that version is not there yet. Without the registry the
# tests skip: the reason goes to a note beside the install, which they show.
install_claude_peer() {
  local version=2.1.346
  local peers="${XDG_CACHE_HOME:-$HOME/.cache}/orvo-peers"
  local dir="$peers/claude-code-$version"
  local note="$dir.unavailable"
  local claude="$dir/node_modules/.bin/claude"
  if [ "$("$claude" --version 2>/dev/null)" = "$version (Claude Code)" ]; then
    rm -f "$note"
    return 0
  fi
  mkdir -p "$peers"
  local staging
  staging="$(mktemp -d "$peers/.claude-code-$version.XXXXXX")"
  local reason=""
  if ! command -v npm >/dev/null; then
    reason="npm is not installed"
  elif ! timeout 900 npm install --prefix "$staging" --no-audit --no-fund --no-save --loglevel=error \
      --fetch-retries=1 --fetch-timeout=60000 "@anthropic-ai/claude-code@$version" \
      </dev/null >"$staging.log" 2>&1; then
    reason="npm could not install @anthropic-ai/claude-code@$version: $(grep -m1 -i 'err' "$staging.log" || echo 'see npm log')"
  elif [ "$("$staging/node_modules/.bin/claude" --version 2>/dev/null)" != "$version (Claude Code)" ]; then
    # The package copies its native binary in a postinstall step; without it
    # only a stub remains.
    reason="@anthropic-ai/claude-code@$version installed no working native binary for this machine"
  fi
  rm -f "$staging.log"
  if [ -n "$reason" ]; then
    rm -rf "$staging"
    echo "Claude Code peer not installed: $reason" | tee "$note" >&2
    return 0
  fi
  rm -rf "$dir"
  mv "$staging" "$dir"
  rm -f "$note"
}
install_claude_peer

# --- Agent Client Protocol peers ---------------------------------------------
# The ACP driver's acceptance tests drive two real agents: the example agent
# of the protocol's TypeScript SDK (its releases from 2.0 on no longer ship
# it) and `opencode acp`, each pinned and kept in the peers cache like Claude
# Code. Without the registry the tests skip, showing the note's reason.
install_npm_peer() {
  local name=$1 package=$2 version=$3 check=$4
  local peers="${XDG_CACHE_HOME:-$HOME/.cache}/orvo-peers"
  local dir="$peers/$name-$version"
  local note="$dir.unavailable"
  if [ -e "$dir/$check" ]; then
    rm -f "$note"
    return 0
  fi
  mkdir -p "$peers"
  local staging
  staging="$(mktemp -d "$peers/.$name-$version.XXXXXX")"
  local reason=""
  if ! command -v npm >/dev/null; then
    reason="npm is not installed"
  elif ! timeout 900 npm install --prefix "$staging" --no-audit --no-fund --no-save --loglevel=error \
      --fetch-retries=1 --fetch-timeout=60000 "$package@$version" </dev/null >"$staging.log" 2>&1; then
    reason="npm could not install $package@$version: $(grep -m1 -i 'err' "$staging.log" || echo 'see npm log')"
  elif [ ! -e "$staging/$check" ]; then
    reason="$package@$version installed without $check"
  fi
  rm -f "$staging.log"
  if [ -n "$reason" ]; then
    rm -rf "$staging"
    echo "$name peer not installed: $reason" | tee "$note" >&2
    return 0
  fi
  rm -rf "$dir"
  mv "$staging" "$dir"
  rm -f "$note"
}
install_npm_peer acp-sdk @agentclientprotocol/sdk 1.9.0 node_modules/@agentclientprotocol/sdk/dist/examples/agent.js
install_npm_peer opencode opencode-ai 1.19.5 node_modules/.bin/opencode
