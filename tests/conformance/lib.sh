# Shared by the conformance tests' run.sh (and scripts/test.sh, which installs
# the packages before the suite starts): installs the npm packages pinned in
# the test's package-lock.json when they are missing or out of date, then runs
# its conformance.mjs (or the script named after murvel, with the arguments
# that follow) against murvel. Exit 77 (skipped) when Node.js/npm is not
# installed or the packages cannot be installed (no registry).
# Standard output is the script's alone (callers parse it as JSON): the
# installer's output and every message of this file go to standard error.

# Installs the packages pinned in $1/package-lock.json unless node_modules
# already holds them; fails when npm cannot. Installs of the same folder run
# one after the other (npm ci replaces node_modules whole, so the lock lives
# outside it).
install_pinned_packages() {
  local here="$1" status=0
  exec 9>"${TMPDIR:-/tmp}/murvel-npm-$(printf %s "$here" | cksum | cut -d' ' -f1).lock"
  flock 9
  if [ ! -f "$here/node_modules/.package-lock.json" ] ||
     [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) >&2 || status=$?
  fi
  flock -u 9
  exec 9>&-
  return "$status"
}

run_conformance() {
  local here="$1" label="$2" murvel="$3"
  shift 3
  local script="${1:-conformance.mjs}"
  [ $# -gt 0 ] && shift
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "Node.js/npm not installed: $label skipped" >&2
    exit 77
  fi
  if ! install_pinned_packages "$here"; then
    echo "the pinned npm packages could not be installed (registry unreachable?): $label skipped" >&2
    exit 77
  fi
  exec node "$here/$script" "$murvel" "$@"
}
