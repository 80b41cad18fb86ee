#!/usr/bin/env bash
# CTest entry: the real lefthook (pinned in package-lock.json) writing its
# hooks again in a repository set up by `murvel setup hooks`. Exit 77
# (skipped) without Node.js/npm or the registry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
murvel="${1:?usage: run.sh /path/to/murvel}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js/npm not installed: lefthook conformance skipped" >&2
  exit 77
fi
if ! install_pinned_packages "$here"; then
  echo "the pinned npm packages could not be installed (registry unreachable?): lefthook conformance skipped" >&2
  exit 77
fi
exec bash "$here/scenario.sh" "$murvel" "$here/node_modules/.bin/lefthook"
