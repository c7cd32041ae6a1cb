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

# --- npm peers ----------------------------------------------------------------
# The acceptance tests drive the real agent programs, pinned by version,
# against a fake model server on loopback. Each is kept in the user's cache,
# outside the source tree, so that a clean build does not download it again,
# and it is installed only when that version is not there yet. Without the
# registry the tests skip: the reason goes to a note beside the install,
# which they show.

# The first line PROGRAM --version prints, on standard output or, with
# STREAMS "both", on either stream. It runs with a throw-away HOME (and
# CODEX_HOME): even `codex --version` writes helper links there.
peer_version() {
  local program=$1 streams=$2 scratch line
  scratch="$(mktemp -d)"
  if [ "$streams" = both ]; then
    line="$(HOME="$scratch" CODEX_HOME="$scratch" "$program" --version 2>&1 </dev/null | head -n1)"
  else
    line="$(HOME="$scratch" CODEX_HOME="$scratch" "$program" --version 2>/dev/null </dev/null | head -n1)"
  fi
  rm -rf "$scratch"
  printf '%s' "$line"
}

#   install_npm_peer LABEL DIR_NAME PACKAGE VERSION BIN VERSION_TEXT [STREAMS]
# installs PACKAGE@VERSION into orvo-peers/DIR_NAME-VERSION unless BIN there
# already prints VERSION_TEXT.
install_npm_peer() {
  local label=$1 name=$2 package=$3 version=$4 bin=$5 version_text=$6 streams=${7:-out}
  local peers="${XDG_CACHE_HOME:-$HOME/.cache}/orvo-peers"
  local dir="$peers/$name-$version"
  local note="$dir.unavailable"
  if [ -x "$dir/node_modules/.bin/$bin" ] && \
     [ "$(peer_version "$dir/node_modules/.bin/$bin" "$streams")" = "$version_text" ]; then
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
      --fetch-retries=1 --fetch-timeout=60000 "$package@$version" \
      </dev/null >"$staging.log" 2>&1; then
    reason="npm could not install $package@$version: $(grep -m1 -i 'err' "$staging.log" || echo 'see npm log')"
  elif [ "$(peer_version "$staging/node_modules/.bin/$bin" "$streams")" != "$version_text" ]; then
    # The packages copy or fetch their native binary in a postinstall step
    # or a platform package; without it only a stub remains.
    reason="$package@$version installed no working $bin for this machine"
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

# Claude Code (about 300 MB).
install_npm_peer "Claude Code" claude-code @anthropic-ai/claude-code 2.1.346 claude "2.1.346 (Claude Code)"
# The Codex CLI (about 430 MB with its native binary).
install_npm_peer "Codex CLI" codex @openai/codex 0.172.0 codex "codex-cli 0.172.0"
# Pi, which prints its version on standard error.
install_npm_peer Pi pi-coding-agent @mariozechner/pi-coding-agent 0.73.1 pi 0.73.1 both
# OpenCode (about 410 MB with its two native builds). At start it tries to
# install a plugin package in the background and logs that it failed; the
# tests do not need it.
install_npm_peer OpenCode opencode opencode-ai 1.19.5 opencode 1.19.5
