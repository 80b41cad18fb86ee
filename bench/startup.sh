#!/usr/bin/env bash
# Start-up cost of murvel against the smallest stdio program, side by side.
# Goal: `murvel --version` within 1.5x of hello. Also checks that the binary
# does not load libcurl, OpenSSL or libstdc++ at start-up.
# Usage: bench/startup.sh [extra hyperfine options]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" murvel hello >/dev/null

echo "== shared libraries of $BUILD/murvel"
ldd "$BUILD/murvel"
if ldd "$BUILD/murvel" | grep -Eq 'libcurl|libssl|libcrypto|libstdc\+\+'; then
  echo "FAIL: murvel links libcurl, libssl, libcrypto or libstdc++ dynamically" >&2
  exit 1
fi
# glibc's static libm is linked in where it links (see CMakeLists.txt).
if readelf -d "$BUILD/murvel" | grep -q 'NEEDED.*libm\.so'; then
  echo "note: murvel maps libm.so at start-up (glibc's static libm did not link here)"
fi

echo
echo "== hyperfine"
hyperfine -N --warmup 20 "$@" \
  "$BUILD/murvel --version" \
  "$BUILD/hello"
