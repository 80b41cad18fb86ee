#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build murvel and run its tests.
# Skips apt entirely when everything is already installed.
set -euo pipefail

PACKAGES=(
  # toolchain (lld links murvel with its start-up function order)
  cmake ninja-build g++ ccache git ca-certificates lld
  # libraries linked into murvel (statically where a .a exists)
  libyaml-dev libpcre2-dev libsqlite3-dev libutf8proc-dev nettle-dev libcli11-dev libcmark-dev
  # HTTP: libcurl is loaded at run time; OpenSSL only for the test server
  libcurl4-openssl-dev libssl-dev openssl libcpp-httplib-dev
  # the fake cloud's HTTP/2 side (tests only)
  libnghttp2-dev
  # WebSocket framing of the bootstrap client: loaded at run time like libcurl
  libwslay-dev
  # tests and benchmarks
  libgtest-dev hyperfine strace
  # fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers
  clang libclang-rt-14-dev
  # the formatter and the linter CI runs (scripts/format.sh, scripts/tidy.sh),
  # pinned to one version: another formats differently
  clang-format-14 clang-tidy-14
)
# Node.js runs the MCP conformance test; Debian's packages serve unless a
# newer Node.js is already installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  # Read whole first: a reader that stops at its first match could end
  # dpkg-query by SIGPIPE, and pipefail would make that the answer.
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ $status != *"install ok installed"* ]]; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# The installer's output goes to standard error, like every installer the
# scripts and tests run: standard output stays for what callers read.
$SUDO apt-get update -q >&2
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
