#!/usr/bin/env bash
# Writes cmake/startup.order: the functions murvel runs on the paths that
# start it most often (the agent hooks on every tool call, turn end and
# session start, the git hooks on every commit, --version), one symbol a
# line, in the order first met. The link (ld.lld --symbol-ordering-file)
# places them side by side, so a start touches fewer pages of the program;
# on a machine where a page fault is dear that is most of what a hook costs
# beyond starting a process.
#
# Needs valgrind (callgrind), a developer tool only: the build reads the
# committed list and never runs this. A list gone stale costs speed, never
# correctness (names the program no longer has are ignored), so re-run it
# after large changes to the hook paths and commit the result.
# Usage: bench/startup_order.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
for v in $(env | sed -n 's/^\(MURVEL_[A-Z_]*\|CLAUDE[A-Z_]*\|CODEX_[A-Z_]*\|CURSOR_[A-Z_]*\|GEMINI_[A-Z_]*\)=.*/\1/p'); do
  [ "$v" = MURVEL_BUILD_DIR ] || unset "$v"
done

# Every murvel the runs below start (the git hooks' too) goes through
# callgrind; the set-up steps call the program directly.
mkdir -p "$WORK/bin" "$WORK/profiles"
cat >"$WORK/bin/murvel" <<EOF
#!/bin/sh
exec valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$WORK/profiles/%p" "$MURVEL" "\$@"
EOF
chmod +x "$WORK/bin/murvel"
PROFILED="$WORK/bin/murvel"

bench_repo
bench_rules_cache 200
git add -A && git commit -q -m seed
PATH="$WORK/bin:$PATH" "$MURVEL" setup hooks >/dev/null 2>&1
"$MURVEL" sync >/dev/null 2>&1 || true  # leaves the hooks' prepared rules
git add -A && git -c core.hooksPath=/dev/null commit -q -m "murvel setup"

payload() { printf '{"session_id": "order-session", "hook_event_name": "%s"%s}' "$1" "${2:-}"; }
bash_call() { payload PreToolUse ", \"tool_name\": \"Bash\", \"tool_input\": {\"command\": \"$1\"}"; }

# A commit through the git hooks: the pre-commit gate and the post-commit sync.
printf 'change\n' >src/app.txt
git add src/app.txt
bench_attest '{"type": "ad-hoc"}'
PATH="$WORK/bin:$PATH" git commit -q -m change >/dev/null 2>&1
# --version runs little beyond what every start runs: its profile, named
# apart, leads the list.
valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$WORK/profiles/version" "$MURVEL" --version >/dev/null
# A change at its commit stage, for the turn-end gate and the session brief.
MURVEL_AGENT=claude-code MURVEL_SESSION_ID=order-session "$MURVEL" loop start order-change >/dev/null
"$MURVEL" loop advance --slug order-change --to commit >/dev/null
bash_call "npm test" | "$PROFILED" rules context --event PreToolUse --agent claude-code >/dev/null
bash_call "git commit -m x" | "$PROFILED" rules context --phase pre_commit --event PreToolUse >/dev/null
payload SessionStart ', "source": "startup"' | "$PROFILED" rules context --phase session_start --event SessionStart >/dev/null
payload SessionStart ', "source": "startup"' |
  "$PROFILED" loop status --brief --from-hook --agent claude-code >/dev/null
payload Stop ', "stop_hook_active": false' | "$PROFILED" loop gate --agent claude-code >/dev/null
payload SessionStart ', "source": "startup"' | "$PROFILED" sync --session-start >/dev/null 2>&1 || true

# The data the same starts read or write (the libraries' tables, the C++
# runtime's locale and streams, the function-local statics of the hooks'
# code): lackey traces every access, which is mapped to the program's data
# symbols. Ordered after the functions, they share fewer pages as well.
data_symbols() {
  valgrind --tool=lackey --trace-mem=yes --log-fd=3 "$MURVEL" "$@" 3>&1 >/dev/null 2>/dev/null |
    python3 -c '
import bisect, subprocess, sys
symbols = []
for line in subprocess.run(["nm", "-S", "--defined-only", sys.argv[1]], capture_output=True, text=True).stdout.splitlines():
    f = line.split()
    if len(f) == 4 and f[2] in "bBdDrRuVv":
        symbols.append((int(f[0], 16), int(f[1], 16), f[3]))
symbols.sort()
starts = [s[0] for s in symbols]
seen = {}
for line in sys.stdin:
    if line[:1] != " " or line[1:2] not in ("L", "S", "M"):
        continue
    address = int(line[3:].split(",")[0], 16)
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and address < symbols[i][0] + symbols[i][1]:
        seen.setdefault(symbols[i][2], len(seen))
print("\n".join(sorted(seen, key=seen.get)))
' "$MURVEL"
}
{
  data_symbols --version
  bash_call "npm test" | data_symbols rules context --event PreToolUse --agent claude-code
  payload Stop ', "stop_hook_active": false' | data_symbols loop gate --agent claude-code
  payload SessionStart ', "source": "startup"' | data_symbols rules context --phase session_start --event SessionStart
} | awk 'NF && !seen[$0]++' >"$WORK/data.order"

# Function names: first those the --version run calls (what every start
# runs), then those that more runs share (what every hook runs, then what one
# command runs), ties in the order the profiles name them; so the code a start
# runs sits in the first few pages of the program's code. _start leads (the
# profiles call it "(below main)"). Callgrind marks recursion levels with a
# quote suffix ("f'2"), which is not part of a name.
out="$ROOT/cmake/startup.order"
for profile in "$WORK"/profiles/*; do
  weight=1
  [ "${profile##*/}" = version ] && weight=1000
  sed -n "s/^c\{0,1\}fn=([0-9]*) \(.*\)$/\1/p" "$profile" | sed "s/'[0-9]*$//" | grep -v '[ @]' |
    awk -v w="$weight" '!seen[$0]++ { print w, $0 }'
done | awk '{ runs[$2] += $1 } !($2 in first) { first[$2] = NR } END { for (f in runs) print runs[f], first[f], f }' |
  sort -k1,1nr -k2,2n | cut -d' ' -f3 | { echo _start; echo frame_dummy; grep -vx '_start\|frame_dummy'; } >"$out"
cat "$WORK/data.order" >>"$out"
echo "$(wc -l <"$out") functions and data symbols from $(ls "$WORK"/profiles | wc -l) runs in $out"
