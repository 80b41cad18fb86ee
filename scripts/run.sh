#!/usr/bin/env bash
# Installs the system packages, builds murvel in Release, installs it on the
# PATH (/usr/local/bin by default; git hooks and agent hooks call it by name)
# and runs it with the given arguments in the caller's directory.
# Usage: scripts/run.sh [murvel arguments...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PREFIX="${MURVEL_PREFIX:-/usr/local}"

"$ROOT/scripts/install-deps.sh" >&2
"$ROOT/scripts/build.sh" murvel >&2
SUDO=""
if [ "$(id -u)" -ne 0 ] && [ ! -w "$PREFIX/bin" ]; then
  SUDO="sudo"
fi
$SUDO cmake --install "${MURVEL_BUILD_DIR:-$ROOT/build}" --prefix "$PREFIX" >&2
exec "$PREFIX/bin/murvel" "$@"
