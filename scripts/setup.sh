#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need. Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config git python3 ca-certificates
  libboost1.81-dev libboost-url1.81-dev libfmt-dev libsqlite3-dev sqlite3 libicu-dev libyaml-cpp-dev libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libdtl-dev libtomlplusplus-dev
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

# --- Peers from npm -----------------------------------------------------------
# The acceptance tests drive real agent programs, each pinned by version,
# against a fake model server on loopback. They are kept in the user's cache,
# outside the source tree, so that a clean build does not download them again,
# and each is installed only when that version is not there yet. Without the
# registry the tests skip: the reason goes to a note beside the install, which
# they show.
peers="${XDG_CACHE_HOME:-$HOME/.cache}/orvo-peers"

# install_npm_peer LABEL NAME PACKAGE VERSION CHECK BROKEN installs
# PACKAGE@VERSION into $peers/NAME-VERSION unless `CHECK DIR VERSION` already
# passes there; a fresh install that fails CHECK is dropped, noting BROKEN.
install_npm_peer() {
  local label=$1 name=$2 package=$3 version=$4 check=$5 broken=$6
  local dir="$peers/$name-$version"
  local note="$dir.unavailable"
  if "$check" "$dir" "$version"; then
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
  elif ! "$check" "$staging" "$version"; then
    reason="$package@$version $broken"
  fi
  rm -f "$staging.log"
  if [ -n "$reason" ]; then
    rm -rf "$staging"
    echo "$label peer not installed: $reason" | tee "$note" >&2
    return 0
  fi
  rm -rf "$dir"
  mv "$staging" "$dir"
  rm -f "$note"
}

# Claude Code copies its native binary in a postinstall step; without it
# only a stub remains, so the check asks the binary for its version.
claude_peer_works() {
  [ "$("$1/node_modules/.bin/claude" --version 2>/dev/null)" = "$2 (Claude Code)" ]
}
install_npm_peer "Claude Code" claude-code @anthropic-ai/claude-code 2.1.346 claude_peer_works \
  "installed no working native binary for this machine"

# The Codex CLI, about 430 MB, brings its native binary in a platform package
# of its own. Even `codex --version` writes helper links under CODEX_HOME, so
# the check runs with a throw-away HOME and CODEX_HOME.
codex_peer_works() {
  local scratch answer
  scratch="$(mktemp -d)"
  answer="$(HOME="$scratch" CODEX_HOME="$scratch" "$1/node_modules/.bin/codex" --version 2>/dev/null)" || true
  rm -rf "$scratch"
  [ "$answer" = "codex-cli $2" ]
}
install_npm_peer "Codex CLI" codex @openai/codex 0.172.0 codex_peer_works \
  "installed no working native binary for this machine"

# The ACP driver's acceptance tests drive two real agents: the example agent
# of the protocol's TypeScript SDK (its releases from 2.0 on no longer ship
# it) and `opencode acp`.
acp_sdk_peer_works() { [ -e "$1/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js" ]; }
install_npm_peer "ACP SDK example agent" acp-sdk @agentclientprotocol/sdk 1.9.0 acp_sdk_peer_works \
  "installed without its example agent"
opencode_peer_works() { [ -e "$1/node_modules/.bin/opencode" ]; }
install_npm_peer OpenCode opencode opencode-ai 1.19.5 opencode_peer_works \
  "installed without node_modules/.bin/opencode"

# Pi prints its version on standard error.
pi_peer_works() { [ "$("$1/node_modules/.bin/pi" --version 2>&1 </dev/null | head -n1)" = "$2" ]; }
install_npm_peer Pi pi-coding-agent @mariozechner/pi-coding-agent 0.73.1 pi_peer_works \
  "installed no working pi for this machine"
