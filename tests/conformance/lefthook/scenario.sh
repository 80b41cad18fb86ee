#!/usr/bin/env bash
# murvel's gate where lefthook keeps its hooks, with the real lefthook and
# real `git commit`s, in a scratch repository whose lefthook.yml has steps of
# its own:
#   - `murvel setup hooks` adds murvel's two commands to lefthook.yml (saying
#     so, keeping the user's lines), and a second run changes nothing;
#   - with lefthook's usual `stage_fixed` formatter (prettier), whose fixes
#     lefthook stages only after all of the hook's commands ran, murvel's
#     verdict is on the tree git commits: an agent's unformatted commit is
#     refused with that tree's hash, then filed; a human needs two tries; no
#     gate copy of a tree never committed is left; an empty commit is gated;
#   - a commit that changes lefthook.yml makes lefthook write its hooks again
#     during it ("sync hooks"), which takes murvel's blocks out: that commit
#     and the ones after it are still gated, the gate and the post-commit
#     step each running once per commit, whether murvel's blocks are there or
#     not, and none of them says "not gated";
#   - the doctor passes the hooks lefthook wrote, and a sync says nothing of
#     gone blocks;
#   - a new linked worktree where `lefthook install` runs (as `npm ci` does)
#     is gated too;
#   - `murvel attest` names lefthook's commit-msg hook as the one that checks;
#   - lefthook's local settings skipping murvel's gate (skip: true) fail the
#     doctor, and the commit let through and setup name the file and the key;
#     an `only` for this branch warns;
#   - a teammate's clone without murvel is told that murvel is not installed;
#   - `murvel setup remove` gives lefthook.yml back as the user had it;
#   - a merge that `git merge` or `git pull` makes by itself lands, as with
#     plain hooks, and a conflicted merge concluded with `git commit` is
#     gated; a commit-msg hook of the user's own that lefthook set aside for
#     murvel's command keeps running (adding its trailer, refusing what it
#     refuses);
#   - lefthook's program gone (node_modules removed, before `npm ci`): its
#     hooks let commits through without running anything, so the doctor
#     fails and the next murvel step says commits are not gated; `setup
#     remove` also takes murvel's block out of the post-commit hook lefthook
#     moved aside (post-commit.old), so `lefthook uninstall` brings back none,
#     and gives back a lefthook.yml without a final line end as it was;
#   - the user's own commit-msg and post-commit hooks that lefthook set aside
#     for the keys murvel's commands added (whether lefthook was installed
#     before or after `murvel setup hooks`): `setup remove` puts them back, so
#     they run on the next commit and after another `lefthook install`, and a
#     clone that pulls the removal gets its own back with `lefthook uninstall
#     && lefthook install`; a hook set aside for a key the user's own
#     lefthook.yml has is left where it is;
#   - another tool's hook written over lefthook's commit-msg hook: the commit
#     it lets through and the doctor name that hook and `lefthook install`,
#     which gates again, running the other hook from commit-msg.old;
#   - LEFTHOOK_EXCLUDE naming murvel's command or a tag given to it: no
#     record and no word, then or later;
#   - a file staged by a commit-msg command before murvel's gate: the sync
#     says the index changed before the gate ran;
#   - the user's own hooks switched off (not executable, so git skips them),
#     whether lefthook was installed before or after `murvel setup hooks`:
#     they stay off while murvel's gate runs, commits land, and `setup
#     remove` gives each back with its bytes and mode (the one for the
#     user's own pre-commit key where lefthook set it aside, until `lefthook
#     uninstall` puts it back), saying which murvel had set aside.
#   - a teammate who set murvel up in their clone pulls another clone's
#     removal: their next commit says murvel's commands left lefthook.yml,
#     and names both ways on; the way out gives their own hooks back.
# Prints one line per check, then "N passed, N failed".
set -uo pipefail
murvel="${1:?usage: scenario.sh /path/to/murvel /path/to/lefthook}"
lefthook="${2:?usage: scenario.sh /path/to/murvel /path/to/lefthook}"

murvel="$(cd "$(dirname "$murvel")" && pwd)/$(basename "$murvel")"
lefthook="$(cd "$(dirname "$lefthook")" && pwd)/$(basename "$lefthook")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home"
ln -s "$murvel" "$work/bin/murvel"
# The program itself, not npm's node wrapper around it: each hook asks
# `lefthook -h` before `lefthook run`, and a node start-up for each of those,
# several a commit, is what makes the scenario slow on a busy machine.
native="$(node -e 'process.stdout.write(require(process.argv[1]).getExePath())' \
  "$(dirname "$lefthook")/../lefthook/get-exe.js" 2>/dev/null)" || native=""
ln -s "${native:-$lefthook}" "$work/bin/lefthook"
ln -s "$(dirname "$lefthook")/prettier" "$work/bin/prettier"
export PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" HOME="$work/home" LANG=C.UTF-8 NO_COLOR=1
export GIT_AUTHOR_NAME=Tess GIT_COMMITTER_NAME=Tess GIT_AUTHOR_EMAIL=tess@example.com GIT_COMMITTER_EMAIL=tess@example.com
export GIT_CONFIG_GLOBAL="$work/home/.gitconfig" GIT_CONFIG_NOSYSTEM=1
unset MURVEL_HOOK_BLOCK LEFTHOOK LEFTHOOK_BIN LEFTHOOK_CONFIG LEFTHOOK_EXCLUDE SKIP_ATTESTATION

passed=0
failed=0
# check NAME COMMAND...: a failure shows $out, the output looked at last.
check() {
  local name="$1"
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    printf '%s\n' "$out" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}
# How many lines of $1 hold the text $2.
count() { printf '%s\n' "$1" | grep -cF -- "$2"; }
once() { [ "$(count "$1" "$2")" -eq 1 ]; }
never() { [ "$(count "$1" "$2")" -eq 0 ]; }
plain() { sed 's/\x1b\[[0-9;]*m//g'; }
# Runs git in the repository $1, output (colours taken out) in $out.
run_git() {
  local dir="$1"
  shift
  out="$(cd "$dir" && git "$@" 2>&1 | plain)"
}
attest() {
  (cd "$1" && murvel attest --staged-diff-hash "$2" --model human --summary "conformance" \
    --provenance '{"type": "ad-hoc"}' --task-type chore --rules '{"checked": true, "applicable": []}' \
    --arch-changes '{"architecture": {"changed": false}, "data_model": {"changed": false}, "data_flows": {"changed": false}, "rules": {"changed": false}, "capabilities": {"changed": false}, "surface_area": {"changed": false}, "external_services": {"changed": false}, "tech_stack": {"changed": false}}') \
    >/dev/null 2>&1
}
# lefthook takes a changed lefthook.yml in only when the file's time, in
# whole seconds, is past the one its last install recorded (the second field
# of .git/info/lefthook.checksum): a change made within that second would go
# unseen. Dates lefthook.yml in $1 one second past it.
after_install() {
  local recorded
  recorded="$(cut -d' ' -f2 "$1/.git/info/lefthook.checksum")" || return 1
  touch -d "@$((recorded + 1))" "$1/lefthook.yml"
}
hash_in() { printf '%s\n' "$1" | grep -o -i 'hash: *[0-9a-f]\{64\}' | head -1 | grep -o '[0-9a-f]\{64\}'; }
# The hash murvel gives what is staged in $1 now.
staged_hash() { hash_in "$(cd "$1" && murvel check 2>&1 | plain)"; }
# The gate's copies waiting in the repository $1.
copies_in() { find "$1/.git/murvel-attested.d" -maxdepth 1 -type f 2>/dev/null | wc -l; }
head_of() { git -C "$1" rev-parse HEAD; }
# Stages the new file $2 in $1 and commits it, unattested: the gate must
# refuse it, once. Leaves the output in $out and the hash it printed in $hash.
refused_commit() {
  local dir="$1" file="$2" before
  echo "$file" >"$dir/$file"
  git -C "$dir" add "$file"
  before="$(head_of "$dir")"
  run_git "$dir" commit -q -m "add $file"
  hash="$(hash_in "$out")"
  [ "$(head_of "$dir")" = "$before" ] && once "$out" "attestation required" && never "$out" "not gated"
}
# Attests what is staged in $1 (the hash in $hash) and commits it: gated
# once, filed once, under the commit made.
attested_commit() {
  local dir="$1" before
  attest "$dir" "$hash" || return 1
  before="$(head_of "$dir")"
  run_git "$dir" commit -q -m "attested"
  [ "$(head_of "$dir")" != "$before" ] && once "$out" "[murvel] Attestation verified" &&
    once "$out" "Attestation archived for commit" &&
    once "$out" "Attestation archived for commit $(git -C "$dir" rev-parse --short=12 HEAD)" &&
    never "$out" "not gated"
}

repo="$work/repo"
mkdir -p "$repo"
cd "$repo" || exit 1
git init -q -b main
cat >lefthook.yml <<'EOF'
# The team's hooks.
pre-commit:
  commands:
    lint:
      run: echo lint-ran
    format:
      glob: "*.js"
      run: prettier --write {staged_files}
      stage_fixed: true
post-commit:
  commands:
    notify:
      run: echo notify-ran
EOF
cp lefthook.yml "$work/lefthook.yml.user"
echo seed >README.md
git add -A && git commit -q -m seed
lefthook install >/dev/null 2>&1

out="$(murvel setup hooks 2>&1 | plain)"
after_install "$repo"
check "setup hooks adds murvel's commands to lefthook.yml and says so" \
  once "$out" "lefthook: murvel's commit-msg and post-commit commands added to lefthook.yml — commit it"
out="$(lefthook validate 2>&1)"
check "lefthook reads the file murvel wrote" sh -c "lefthook validate >/dev/null 2>&1"
cp lefthook.yml "$work/lefthook.yml.murvel"
out="$(murvel setup hooks 2>&1 | plain)"
check "a second setup adds nothing" \
  sh -c 'printf "%s\n" "$1" | grep -qF "lefthook: up to date in lefthook.yml" && cmp -s lefthook.yml "$2"' _ "$out" \
  "$work/lefthook.yml.murvel"

# The commit that brings murvel's lefthook.yml in: lefthook finds its
# configuration changed and writes its hooks again during it.
git add lefthook.yml .gitignore scripts
before="$(head_of "$repo")"
out="$(SKIP_ATTESTATION=1 git commit -q -m "murvel's commands" 2>&1 | plain)"
check "lefthook writes its hooks again during the commit that changes lefthook.yml" \
  sh -c '[ "$(git rev-parse HEAD)" != "$1" ] && printf "%s\n" "$2" | grep -qF "sync hooks"' _ "$before" "$out"
check "that commit's gate runs once" once "$out" "[murvel] Attestation skipped (SKIP_ATTESTATION=1)"
skips="$(grep -c "\"attestation_skipped\",\"commit\":\"$(head_of "$repo")\"" .murvel/.platform/log.jsonl)"
out="skips logged for the commit: $skips"
check "that commit's post-commit step runs once (one skip logged)" [ "$skips" -eq 1 ]
check "murvel's blocks are gone from the hooks lefthook wrote" \
  sh -c '! grep -qF "murvel pre-commit" .git/hooks/pre-commit && ! grep -qF "murvel post-commit" .git/hooks/post-commit'

check "the next commit is gated (refused unattested, once, lefthook's step ran)" refused_commit "$repo" b.txt
check "the user's lefthook step still runs" once "$out" "lint-ran"
check "attested, it goes in, checked once and filed once" attested_commit "$repo"
check "the user's post-commit step still runs" once "$out" "notify-ran"

# lefthook's formatter stages its fixes after every command of the hook ran.
# An agent attests what it staged, unformatted: the commit is refused with
# the hash of the tree git would commit, and goes in once that is attested.
printf 'const  agent =  1\n' >"$repo/agent.js"
git -C "$repo" add agent.js
attest "$repo" "$(staged_hash "$repo")"
before="$(head_of "$repo")"
run_git "$repo" commit -q -m "agent's change"
hash="$(hash_in "$out")"
check "an agent's unformatted commit is refused, not verified, with the hash of the formatted tree" \
  sh -c '[ "$(git rev-parse HEAD)" = "$1" ] && [ -n "$3" ] && [ "$3" = "$(git -C . diff --staged | tr -d "\r" | sha256sum | cut -d" " -f1)" ] &&
    ! printf "%s\n" "$2" | grep -qF "Attestation verified"' _ "$before" "$out" "$hash"
check "attested for the formatted tree, the agent's commit goes in and is filed" attested_commit "$repo"
check "the agent's commit holds the formatted file" \
  sh -c '[ "$(git show HEAD:agent.js)" = "const agent = 1;" ]'
out="copies left: $(copies_in "$repo")"
check "no gate copy of a tree that was never committed is left" [ "$(copies_in "$repo")" -eq 0 ]

# A human following the README: refused with a hash, attests it, commits.
printf 'const  human =  1\n' >"$repo/human.js"
git -C "$repo" add human.js
tries=0
for _ in 1 2 3; do
  tries=$((tries + 1))
  before="$(head_of "$repo")"
  run_git "$repo" commit -q -m "human's change"
  [ "$(head_of "$repo")" != "$before" ] && break
  attest "$repo" "$(hash_in "$out")"
done
check "a human's unformatted commit goes in at the second try, filed" \
  sh -c '[ "$1" -eq 2 ] && printf "%s\n" "$2" | grep -qF "Attestation archived for commit $(git rev-parse --short=12 HEAD)"' \
  _ "$tries" "$out"

# An empty commit: lefthook runs no pre-commit command when nothing is staged.
before="$(head_of "$repo")"
run_git "$repo" commit -q --allow-empty -m "empty"
check "an empty commit is gated: refused unattested, or said to have no record" \
  sh -c '{ [ "$(git rev-parse HEAD)" = "$1" ] && printf "%s\n" "$2" | grep -qF "attestation required"; } ||
    { [ "$(git rev-parse HEAD)" != "$1" ] && printf "%s\n" "$2" | grep -qF "Commit not gated" &&
      printf "%s\n" "$2" | grep -qF "no record"; }' _ "$before" "$out"
out="$(murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor passes the hooks lefthook wrote" sh -c 'printf "%s\n" "$1" | grep -qF PASS' _ "$out"
out="$(murvel sync 2>&1 | plain)"
check "a sync says nothing of gone blocks" never "$out" "no longer hold"

# murvel's blocks back in lefthook's hooks, then the user changes lefthook.yml.
murvel setup hooks >/dev/null 2>&1
out="$(cat .git/hooks/pre-commit)"
check "setup hooks puts murvel's blocks back into lefthook's hooks" \
  sh -c 'grep -qF "murvel pre-commit" .git/hooks/pre-commit && grep -qF "murvel post-commit" .git/hooks/post-commit'
check "with murvel's blocks in place, a commit is gated once" refused_commit "$repo" c.txt
printf 'pre-push:\n  commands:\n    push-check:\n      run: echo push-ran\n' >>lefthook.yml
after_install "$repo"
printf 'pre-push:\n  commands:\n    push-check:\n      run: echo push-ran\n' >>"$work/lefthook.yml.user"
git add lefthook.yml
out="$(cd "$repo" && git commit -q -m "push check" 2>&1 | plain)"
hash="$(hash_in "$out")"
check "a commit changing lefthook.yml is gated once" \
  sh -c 'printf "%s\n" "$1" | grep -cF "attestation required" | grep -qx 1' _ "$out"
check "attested, the lefthook.yml commit goes in, checked once and filed once" attested_commit "$repo"
check "the commit after it is gated" refused_commit "$repo" d.txt
git -C "$repo" reset -q

# A new linked worktree: `npm ci` there runs `lefthook install`.
git worktree add -q "$work/side" -b side >/dev/null 2>&1
(cd "$work/side" && lefthook install >/dev/null 2>&1)
check "a commit in a new linked worktree after lefthook install is gated" refused_commit "$work/side" e.txt
git -C "$work/side" reset -q

# murvel attest names the hook that checks the hash: lefthook's commit-msg.
refused_commit "$repo" f.txt
out="$(murvel attest --staged-diff-hash "$hash" --model human --summary conformance --no-verify 2>&1 | plain)"
check "attest names lefthook's commit-msg hook as the one that verifies the hash" \
  sh -c 'printf "%s\n" "$1" | grep -qF "Run '"'git commit'"' — lefthook'"'s"' commit-msg hook will verify the hash." &&
    ! printf "%s\n" "$1" | grep -qF "pre-commit hook"' _ "$out"
check "attested, that commit goes in and is filed" attested_commit "$repo"

# lefthook's local settings skip its commit-msg hook, and with it murvel's
# gate: the doctor fails naming the file and the key, the commit lefthook
# lets through says so, and setup says it instead of its commands being in.
printf 'commit-msg:\n  skip: true\n' >lefthook-local.yml
out="$(COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor fails the git hooks when lefthook-local.yml skips murvel's gate" \
  sh -c 'printf "%s\n" "$1" | grep -qF FAIL &&
    printf "%s\n" "$1" | grep -qF "lefthook-local.yml sets skip: true on commit-msg, so lefthook never runs murvel'"'"'s gate"' \
  _ "$out"
echo g >g.txt
git add g.txt
before="$(head_of "$repo")"
run_git "$repo" commit -q -m "let through by lefthook's skip"
check "the commit lefthook's commit-msg skip let through names lefthook-local.yml's key, not a pre-commit hook" \
  sh -c '[ "$(git rev-parse HEAD)" != "$1" ] &&
    printf "%s\n" "$2" | grep -qF "[murvel] Commit not gated: lefthook-local.yml sets skip: true on commit-msg, so lefthook never runs murvel'"'"'s gate — take that key out of lefthook-local.yml" &&
    ! printf "%s\n" "$2" | grep -qF "pre-commit hook"' _ "$before" "$out"
out="$(murvel setup hooks 2>&1 | plain)"
check "setup says lefthook-local.yml skips murvel's gate, not that its commands are added or up to date" \
  sh -c 'printf "%s\n" "$1" | grep -qF "lefthook: murvel'"'"'s commands are in lefthook.yml, but lefthook-local.yml sets skip: true on commit-msg" &&
    ! printf "%s\n" "$1" | grep -qF "up to date" && ! printf "%s\n" "$1" | grep -qF "commands added"' _ "$out"
lefthook install >/dev/null 2>&1
printf 'commit-msg:\n  only:\n    - ref: main\n' >lefthook-local.yml
out="$(COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor warns when lefthook runs murvel's gate on this branch only" \
  sh -c 'printf "%s\n" "$1" | grep -qF WARN &&
    printf "%s\n" "$1" | grep -qF "lefthook-local.yml sets only: [ref: main] on commit-msg, so lefthook skips murvel'"'"'s gate on branches other than main"' \
  _ "$out"
# A skip decided by a command, which murvel does not run: the commit it let
# through names lefthook's commit-msg hook, not a pre-commit hook.
printf 'commit-msg:\n  skip:\n    - run: "true"\n' >lefthook-local.yml
echo h >h.txt
git add h.txt
before="$(head_of "$repo")"
run_git "$repo" commit -q -m "let through by lefthook's run skip"
check "a commit lefthook's run skip let through names lefthook's commit-msg hook" \
  sh -c '[ "$(git rev-parse HEAD)" != "$1" ] &&
    printf "%s\n" "$2" | grep -qF "or lefthook'"'"'s commit-msg hook skipping murvel'"'"'s command" &&
    ! printf "%s\n" "$2" | grep -qF "pre-commit hook"' _ "$before" "$out"
rm lefthook-local.yml
out="$(murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "without lefthook-local.yml the doctor passes again" sh -c 'printf "%s\n" "$1" | grep -qF PASS' _ "$out"

# Files lefthook lays over its configuration, read as lefthook reads them: a
# file the local settings extend whose exclude_tags names murvel's command
# fails the doctor, and lefthook lets the commit through; `skip: yes`, text
# to lefthook, passes the doctor, and lefthook runs the gate.
printf 'extends:\n  - team-hooks.yml\n' >lefthook-local.yml
printf 'commit-msg:\n  exclude_tags: ["~murvel"]\n' >team-hooks.yml
out="$(COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor fails the git hooks when a file lefthook-local.yml extends excludes murvel's command" \
  sh -c 'printf "%s\n" "$1" | grep -qF FAIL &&
    printf "%s\n" "$1" | grep -qF "team-hooks.yml sets exclude_tags: [~murvel] on commit-msg, which names its ~murvel command"' \
  _ "$out"
echo i >i.txt
git add i.txt
before="$(head_of "$repo")"
run_git "$repo" commit -q -m "let through by lefthook's exclude_tags"
check "lefthook lets that commit through without murvel's gate, and the commit says why" \
  sh -c '[ "$(git rev-parse HEAD)" != "$1" ] &&
    printf "%s\n" "$2" | grep -qF "[murvel] Commit not gated: team-hooks.yml sets exclude_tags: [~murvel] on commit-msg"' \
  _ "$before" "$out"
rm team-hooks.yml
printf 'commit-msg:\n  skip: yes\n' >lefthook-local.yml
out="$(murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "skip: yes, which lefthook reads as text, passes the doctor" sh -c 'printf "%s\n" "$1" | grep -qF PASS' _ "$out"
check "and lefthook runs murvel's gate: an unattested commit is refused" refused_commit "$repo" j.txt
git rm -q --cached j.txt
rm j.txt lefthook-local.yml

# A teammate's clone: lefthook installed, murvel not. The commit is told
# that murvel is not installed, not to run a murvel it does not have.
mkdir -p "$work/mate-bin"
ln -s "${native:-$lefthook}" "$work/mate-bin/lefthook"
# The system's folders, less any that holds an installed murvel.
mate_path="$work/mate-bin"
for d in /usr/local/bin /usr/bin /bin; do
  [ -e "$d/murvel" ] || mate_path="$mate_path:$d"
done
git clone -q "$repo" "$work/mate"
(cd "$work/mate" && PATH="$mate_path" lefthook install >/dev/null 2>&1)
echo m >"$work/mate/m.txt"
git -C "$work/mate" add m.txt
out="$(cd "$work/mate" && PATH="$mate_path" git commit -q -m "mate" 2>&1 | plain)"
check "a teammate's clone without murvel is told murvel is not installed" \
  sh -c 'printf "%s\n" "$1" | grep -qF "[murvel] Commit not gated: murvel is not installed here (no murvel on the PATH) — install it (" &&
    ! printf "%s\n" "$1" | grep -qF "run murvel setup to gate"' _ "$out"

# A hook of the user's that lefthook set aside for the post-commit key their
# own lefthook.yml has: theirs, left where it is.
printf '#!/bin/sh\necho theirs\n' >.git/hooks/post-commit.old
chmod +x .git/hooks/post-commit.old
out="$(murvel setup remove --yes 2>&1 | plain)"
check "setup remove takes murvel's commands out, leaving the user's lefthook.yml byte for byte" \
  cmp -s lefthook.yml "$work/lefthook.yml.user"
check "setup remove leaves a hook set aside for the user's own post-commit key, and says nothing of it" \
  sh -c '[ "$(cat .git/hooks/post-commit.old)" = "$(printf "#!/bin/sh\necho theirs")" ] &&
    grep -qF "lefthook" .git/hooks/post-commit && ! printf "%s\n" "$1" | grep -qF "Your own hook"' _ "$out"
# The commit-msg key murvel added goes: a clone whose own commit-msg hook
# lefthook set aside for it is told how to get it back, also where this one
# had none.
check "setup remove says once what other clones run, for the commit-msg key murvel added" \
  once "$out" "Other clones — once they pull the commit of lefthook.yml, each runs lefthook uninstall && lefthook install"

# Merges and a hook of the user's own, in a repository whose lefthook.yml
# has no commit-msg or post-commit hook, and whose clone has a commit-msg
# hook of its own (a review system's: it adds a trailer, and refuses a
# message that says "not for review").
third="$work/third"
mkdir -p "$third"
cd "$third" || exit 1
git init -q -b main
printf 'pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran\n' >lefthook.yml
echo seed >README.md
git add -A && git commit -q -m seed
printf '%s\n' '#!/bin/sh' \
  'if grep -q "not for review" "$1"; then echo "review hook refused the message" >&2; exit 1; fi' \
  'grep -q "^Change-Id:" "$1" || printf "\nChange-Id: I0123\n" >>"$1"' >.git/hooks/commit-msg
chmod +x .git/hooks/commit-msg
lefthook install >/dev/null 2>&1
out="$(murvel setup hooks 2>&1 | plain)"
check "setup says lefthook will set the user's commit-msg hook aside, and that murvel's command runs it" \
  once "$out" ".git/hooks/commit-msg is not lefthook's, so lefthook will move it aside as commit-msg.old when it next installs its hooks; murvel's command in lefthook.yml's commit-msg runs it from there"
git add lefthook.yml .gitignore scripts
SKIP_ATTESTATION=1 git commit -q -m "murvel's commands" >/dev/null 2>&1
lefthook install >/dev/null 2>&1
trailer() { git -C "$third" log -1 --format=%B | grep -qx "Change-Id: I0123"; }
out="$(ls -l .git/hooks)"
check "lefthook set the user's commit-msg hook aside" \
  sh -c '[ -x .git/hooks/commit-msg.old ] && grep -qF "lefthook" .git/hooks/commit-msg'
out="$(git log -1 --format=%B)"
check "the commit that brought murvel's commands in has the user's trailer" trailer
check "a commit after murvel setup and lefthook install is gated" refused_commit "$third" r.txt
check "attested, it goes in" attested_commit "$third"
out="$(git log -1 --format=%B)"
check "and the user's hook still added its trailer" trailer
echo n >n.txt
git add n.txt
before="$(head_of "$third")"
run_git "$third" commit -q -m "not for review"
check "the user's hook refusing the message refuses the commit, before murvel's gate" \
  sh -c '[ "$(git rev-parse HEAD)" = "$1" ] && printf "%s\n" "$2" | grep -qF "review hook refused the message" &&
    ! printf "%s\n" "$2" | grep -qF "attestation required"' _ "$before" "$out"
git reset -q
rm -f n.txt
out="$(murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor passes while murvel's command runs the hook lefthook set aside" \
  sh -c 'printf "%s\n" "$1" | grep -qF PASS' _ "$out"
# A command that does not run it (as an older murvel's): said, and failed.
cp lefthook.yml "$work/third.yml"
sed -i 's/commit-msg\.old/commit-msg.gone/' lefthook.yml
out="$(murvel sync 2>&1 | plain)"
check "where murvel's command does not run the hook lefthook set aside, the next murvel step names it" \
  once "$out" "[murvel] Your own hook .git/hooks/commit-msg.old no longer runs"
out="$(COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "and the doctor fails" \
  sh -c 'printf "%s\n" "$1" | grep -qF FAIL && printf "%s\n" "$1" | grep -qF "commit-msg.old"' _ "$out"
cp "$work/third.yml" lefthook.yml

# Branches to merge, each diverged from main.
branch_with() {
  git checkout -q -b "$1" main && echo "$1" >"$1.txt" && git add "$1.txt" &&
    SKIP_ATTESTATION=1 git commit -q -m "$1" >/dev/null 2>&1 && git checkout -q main
}
branch_with side && branch_with skipped && branch_with pulled
echo main >main.txt
git add main.txt
SKIP_ATTESTATION=1 git commit -q -m main >/dev/null 2>&1
# Whether HEAD is a merge made on $1, with the user's trailer, and no merge
# is left in progress.
merged() {
  [ "$(git rev-parse HEAD~1)" = "$1" ] && [ "$(git rev-list --parents -n 1 HEAD | wc -w)" -eq 3 ] &&
    [ ! -e .git/MERGE_HEAD ] && trailer
}
before="$(head_of "$third")"
run_git "$third" merge -q --no-ff side -m "merge side"
check "git merge --no-ff lands, with the user's trailer, nothing left in progress" merged "$before"
check "the merge is not refused" never "$out" "attestation required"
rm -f .murvel/.skip-marker
before="$(head_of "$third")"
out="$(SKIP_ATTESTATION=1 git merge -q --no-ff skipped -m "merge skipped" 2>&1 | plain)"
check "SKIP_ATTESTATION=1 git merge lands, says nothing of a skip and leaves no skip waiting" \
  sh -c '[ "$(git rev-parse HEAD~1)" = "$1" ] && ! printf "%s\n" "$2" | grep -qF "skipped" &&
    [ ! -e .murvel/.skip-marker ]' _ "$before" "$out"
before="$(head_of "$third")"
run_git "$third" pull -q --no-rebase . pulled
check "git pull --no-rebase with diverged branches lands" merged "$before"

# A conflicted merge concluded with `git commit` is gated as before.
git checkout -q -b clash main
echo clash >README.md
SKIP_ATTESTATION=1 git commit -q -a -m clash >/dev/null 2>&1
git checkout -q main
echo mine >README.md
SKIP_ATTESTATION=1 git commit -q -a -m mine >/dev/null 2>&1
before="$(head_of "$third")"
git merge -q clash >/dev/null 2>&1
echo resolved >README.md
git add README.md
check "a conflicted merge concluded with git commit is gated" refused_commit "$third" resolved.txt
check "attested, it goes in" attested_commit "$third"
check "as the merge, with the user's trailer" merged "$before"

# A repository with lefthook installed in its own node_modules (as `npm ci`
# puts it), a lefthook.yml without a final line end and without a
# post-commit hook: lefthook moves murvel's post-commit hook aside when it
# writes its own.
other="$work/other"
mkdir -p "$other"
cd "$other" || exit 1
git init -q -b main
printf 'node_modules/\n' >.gitignore
printf 'pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran' >lefthook.yml
cp lefthook.yml "$work/other.yml.user"
git add -A && git commit -q -m seed
cp -a "$(dirname "$(dirname "$lefthook")")" node_modules
rm "$work/bin/lefthook"
node_modules/.bin/lefthook install >/dev/null 2>&1
murvel setup hooks >/dev/null 2>&1
after_install "$other"
git add lefthook.yml .gitignore scripts
out="$(SKIP_ATTESTATION=1 git commit -q -m "murvel's commands" 2>&1 | plain)"
check "lefthook in node_modules writes its hooks again, moving murvel's post-commit hook aside" \
  sh -c 'printf "%s\n" "$1" | grep -qF "sync hooks" && grep -qF "murvel post-commit" .git/hooks/post-commit.old' _ "$out"
echo once >once.txt
git add once.txt
SKIP_ATTESTATION=1 git commit -q -m "once" >/dev/null 2>&1
skips="$(grep -c "\"attestation_skipped\",\"commit\":\"$(head_of "$other")\"" .murvel/.platform/log.jsonl)"
out="skips logged for the commit: $skips"
check "murvel's post-commit hook set aside, a commit's post-commit step still runs once" [ "$skips" -eq 1 ]
out="$(murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor passes while lefthook's hooks find lefthook" sh -c 'printf "%s\n" "$1" | grep -qF PASS' _ "$out"

mv node_modules "$work/node_modules.away"
out="$(COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "lefthook's program gone, the doctor fails the git hooks" \
  sh -c 'printf "%s\n" "$1" | grep -qF FAIL && printf "%s\n" "$1" | grep -qF "cannot find lefthook"' _ "$out"
echo gone >gone.txt
git add gone.txt
before="$(head_of "$other")"
made="$(git commit -q -m "ungated" 2>&1 | plain)"
out="$made
$(murvel sync 2>&1 | plain)"
check "a commit lefthook's hooks let through ungated is said, at the commit or by the next murvel step" \
  sh -c '[ "$(git rev-parse HEAD)" != "$1" ] && printf "%s\n" "$2" | grep -qF "Commits not gated or recorded" &&
    printf "%s\n" "$2" | grep -qF "cannot find lefthook"' _ "$before" "$out"
mv "$work/node_modules.away" node_modules

out="$(murvel setup remove --yes 2>&1 | plain)"
node_modules/.bin/lefthook uninstall >/dev/null 2>&1
check "after setup remove and lefthook uninstall, no hook holds murvel's block" \
  sh -c '! grep -rqF "murvel post-commit" .git/hooks && ! grep -rqF "murvel pre-commit" .git/hooks'
check "setup remove gives back a lefthook.yml without a final line end byte for byte" \
  cmp -s lefthook.yml "$work/other.yml.user"

# The user's own commit-msg hook (adds a trailer, refuses a "wip" message)
# and post-commit hook (notes the commit) in a repository whose lefthook.yml
# lists neither: murvel's commands add both keys, so lefthook sets the hooks
# aside, before or after `murvel setup hooks`; `setup remove` puts them back,
# where they run on the next commit and after another `lefthook install`.
# A teammate's clone gets its own back with `lefthook uninstall && lefthook
# install` once it pulls the removal.
ln -sf "${native:-$lefthook}" "$work/bin/lefthook"
users_hooks() {
  printf '%s\n' '#!/bin/sh' 'if grep -q "^wip" "$1"; then echo "wip refused" >&2; exit 1; fi' \
    'grep -q "^Change-Id:" "$1" || printf "\nChange-Id: I0123\n" >>"$1"' >"$1/.git/hooks/commit-msg"
  printf '%s\n' '#!/bin/sh' 'git rev-parse HEAD >>"$(git rev-parse --git-dir)/user-post-commit"' \
    >"$1/.git/hooks/post-commit"
  chmod +x "$1/.git/hooks/commit-msg" "$1/.git/hooks/post-commit"
}
# Whether the user's hooks run in $1: a "wip" commit is refused by theirs,
# another gets their trailer and is noted by their post-commit hook.
users_hooks_run() {
  local dir="$1" before
  echo "$RANDOM" >>"$dir/notes.txt"
  git -C "$dir" add notes.txt
  before="$(head_of "$dir")"
  run_git "$dir" commit -q -m "wip: later"
  [ "$(head_of "$dir")" = "$before" ] && printf '%s\n' "$out" | grep -qF "wip refused" || return 1
  run_git "$dir" commit -q -m "notes"
  git -C "$dir" log -1 --format=%B | grep -qx "Change-Id: I0123" &&
    [ "$(tail -1 "$dir/.git/user-post-commit" 2>/dev/null)" = "$(head_of "$dir")" ]
}
for order in "setup, then lefthook install" "lefthook install, then setup"; do
  given="$work/given-${order%%,*}"
  given="${given// /-}"
  mkdir -p "$given"
  cd "$given" || exit 1
  git init -q -b main
  printf 'pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran\n' >lefthook.yml
  cp lefthook.yml "$work/given.yml.user"
  echo seed >README.md
  git add -A && git commit -q -m seed
  users_hooks "$given"
  [ "$order" = "lefthook install, then setup" ] && lefthook install >/dev/null 2>&1
  murvel setup hooks >/dev/null 2>&1
  git add lefthook.yml .gitignore scripts
  SKIP_ATTESTATION=1 git commit -q -m "murvel's commands" >/dev/null 2>&1
  lefthook install >/dev/null 2>&1
  mate="$given-mate"
  git clone -q "$given" "$mate"
  users_hooks "$mate"
  (cd "$mate" && lefthook install >/dev/null 2>&1)
  out="$(ls -l .git/hooks "$mate/.git/hooks")"
  check "$order: lefthook set the user's commit-msg and post-commit hooks aside, here and in a clone" \
    sh -c 'for d in .git/hooks "$1/.git/hooks"; do [ -x $d/commit-msg.old ] && [ -x $d/post-commit.old ] || exit 1; done' \
    _ "$mate"
  out="$(murvel setup remove --yes 2>&1 | plain)"
  check "$order: setup remove gives lefthook.yml back byte for byte" cmp -s lefthook.yml "$work/given.yml.user"
  check "$order: setup remove puts the user's hooks back, and says what other clones run" \
    sh -c 'once() { [ "$(printf "%s\n" "$1" | grep -cF -- "$2")" -eq 1 ]; }
      once "$1" "Your own hook .git/hooks/commit-msg put back" &&
      once "$1" "Your own hook .git/hooks/post-commit put back" &&
      once "$1" "lefthook uninstall && lefthook install" && [ ! -e .git/hooks/commit-msg.old ] &&
      [ ! -e .git/hooks/post-commit.old ]' _ "$out"
  git add -A
  git commit -q -m "murvel removed" >/dev/null 2>&1
  check "$order: the user's hooks run on the next commit" users_hooks_run "$given"
  lefthook install >/dev/null 2>&1
  check "$order: and after another lefthook install" users_hooks_run "$given"
  git -C "$mate" pull -q --no-rebase >/dev/null 2>&1
  (cd "$mate" && lefthook uninstall >/dev/null 2>&1 && lefthook install >/dev/null 2>&1)
  check "$order: a clone that pulled the removal and ran lefthook uninstall && lefthook install runs them" \
    users_hooks_run "$mate"
done

# Makes $1 a repository whose lefthook.yml has the team's pre-commit lint,
# lefthook installed and murvel set up, with murvel's commands committed;
# the shell stays in it.
gated_by_lefthook() {
  mkdir -p "$1"
  cd "$1" || exit 1
  git init -q -b main
  printf 'pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran\n' >lefthook.yml
  echo seed >README.md
  git add -A && git commit -q -m seed
  lefthook install >/dev/null 2>&1
  murvel setup hooks >/dev/null 2>&1
  git add lefthook.yml .gitignore scripts
  SKIP_ATTESTATION=1 git commit -q -m "murvel's commands" >/dev/null 2>&1
}

# A teammate who set murvel up in their own clone pulls another clone's
# removal: lefthook writes its hooks again from a lefthook.yml without
# murvel's commands. Their next commit says what happened and both ways on;
# taking the way out leaves their own hooks back at their names.
team="$work/team"
gated_by_lefthook "$team"
mate="$work/team-mate"
git clone -q "$team" "$mate"
users_hooks "$mate"
(cd "$mate" && lefthook install >/dev/null 2>&1 && murvel setup hooks >/dev/null 2>&1)
murvel setup remove --yes >/dev/null 2>&1
git add lefthook.yml
git commit -q -m "murvel removed" >/dev/null 2>&1
git -C "$mate" pull -q --no-rebase >/dev/null 2>&1
after_install "$mate"
# lefthook writes its hooks again during the first commit, whose pre-commit
# hook still ran murvel's block; the next one runs lefthook's hooks alone.
echo t >"$mate/t.txt"
git -C "$mate" add t.txt
(cd "$mate" && SKIP_ATTESTATION=1 git commit -q -m "the first after the removal" >/dev/null 2>&1)
echo u >"$mate/u.txt"
git -C "$mate" add u.txt
run_git "$mate" commit -q -m "after the removal"
check "a teammate's commit after pulling the removal says murvel's commands left lefthook.yml, that their own hooks stopped, and both ways on" \
  once "$out" "[murvel] Commit not gated: murvel's commands are no longer in lefthook.yml (another clone's murvel setup remove takes them out), and lefthook wrote its pre-commit hook (.git/hooks/pre-commit) again without murvel's block, and your own hooks .git/hooks/commit-msg.old, .git/hooks/post-commit.old (set aside by lefthook) no longer run — to keep murvel here, run murvel setup hooks and commit lefthook.yml; to leave it here too, run murvel setup remove, then lefthook uninstall && lefthook install"
check "and says it once: no other line names them" once "$out" "post-commit.old"
out="$(cd "$mate" && COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the teammate's doctor fails naming their own hooks that no longer run" \
  sh -c 'printf "%s\n" "$1" | grep -qF FAIL &&
    printf "%s\n" "$1" | grep -qF "commit-msg.old: your own hook, set aside by lefthook, no longer runs (lefthook'"'"'s configuration no longer lists commit-msg)" &&
    printf "%s\n" "$1" | grep -qF "post-commit.old: your own hook, set aside by lefthook, no longer runs (lefthook'"'"'s configuration no longer lists post-commit)"' _ "$out"
(cd "$mate" && murvel setup remove --yes >/dev/null 2>&1 && lefthook uninstall >/dev/null 2>&1 &&
  lefthook install >/dev/null 2>&1)
out="$(ls -la "$mate/.git/hooks")"
check "the way out leaves the teammate's own hooks at their names, and they run" users_hooks_run "$mate"

# Another tool writes its own hook over lefthook's commit-msg hook (a review
# system's, adding a Change-Id trailer): the commit it lets through names
# that hook, and the doctor too, with what brings the gate back; `lefthook
# install` does, setting that hook aside as commit-msg.old, where murvel's
# command runs it. `LEFTHOOK_EXCLUDE` naming murvel's command, or a tag given
# to it, skips both of murvel's commands: no record and no word, then or
# later. A file staged after lefthook's pre-commit hook and before murvel's
# gate at commit-msg (by another commit-msg command of lefthook's) is not in
# the commit: the sync says the index changed before the gate ran.
review="$work/review"
gated_by_lefthook "$review"
lefthook install >/dev/null 2>&1
printf '%s\n' '#!/bin/sh' 'grep -q "^Change-Id:" "$1" || printf "\nChange-Id: I4567\n" >>"$1"' >.git/hooks/commit-msg
chmod +x .git/hooks/commit-msg
replaced="lefthook's commit-msg hook (.git/hooks/commit-msg), which runs murvel's gate, was replaced by another hook — run lefthook install (it sets that hook aside as commit-msg.old, where murvel's command runs it)"
echo r >r.txt
git add r.txt
before="$(head_of "$review")"
run_git "$review" commit -q -m "past the replaced hook"
check "a commit past another hook over lefthook's commit-msg hook names that hook and lefthook install" \
  sh -c '[ "$(git rev-parse HEAD)" != "$1" ] && printf "%s\n" "$2" | grep -cxF "[murvel] Commit not gated: $3" | grep -qx 1 &&
    ! printf "%s\n" "$2" | grep -qF "pre-commit hook"' _ "$before" "$out" "$replaced"
out="$(COLUMNS=400 murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "the doctor fails naming lefthook's commit-msg hook replaced, with lefthook install" \
  sh -c 'printf "%s\n" "$1" | grep -qF FAIL &&
    printf "%s\n" "$1" | grep -qF "commit-msg: lefthook'"'"'s commit-msg hook, which runs murvel'"'"'s gate, was replaced by another hook → run lefthook install" &&
    ! printf "%s\n" "$1" | grep -qF "pre-commit: murvel'"'"'s block is missing"' _ "$out"
lefthook install >/dev/null 2>&1
check "after lefthook install the next commit is gated" refused_commit "$review" s.txt
check "attested, it goes in" attested_commit "$review"
out="$(git log -1 --format=%B)"
check "and the other hook, set aside as commit-msg.old, still adds its trailer" \
  sh -c 'git log -1 --format=%B | grep -qx "Change-Id: I4567"'
out="$(murvel setup doctor 2>&1 | plain | grep -F "git hooks")"
check "and the doctor passes" sh -c 'printf "%s\n" "$1" | grep -qF PASS' _ "$out"

# A `~murvel` tag in lefthook's local settings, for LEFTHOOK_EXCLUDE to name.
tagged='commit-msg:\n  commands:\n    "~murvel":\n      tags: [gate]\npost-commit:\n  commands:\n    "~murvel":\n      tags: [gate]\n'
for exclude in "~murvel" "gate"; do
  [ "$exclude" = gate ] && printf "$tagged" >lefthook-local.yml
  echo "$exclude" >>excluded.txt
  git add excluded.txt
  before="$(head_of "$review")"
  out="$(LEFTHOOK_EXCLUDE="$exclude" git commit -q -m "excluded" 2>&1 | plain)"
  excluded="$(head_of "$review")"
  check "LEFTHOOK_EXCLUDE=$exclude: the commit lands and murvel says nothing of it" \
    sh -c '[ "$(git rev-parse HEAD)" != "$1" ] && ! printf "%s\n" "$2" | grep -qF "[murvel]"' _ "$before" "$out"
  check "LEFTHOOK_EXCLUDE=$exclude: no record of it" \
    sh -c '[ ! -e ".murvel/.platform/attestations/$1.yaml" ] && ! grep -qF "$1" .murvel/.platform/log.jsonl' _ "$excluded"
  out="$(murvel sync 2>&1 | plain)"
  synced="$out"
  echo "$exclude" >>after.txt
  git add after.txt
  out="$out
$(SKIP_ATTESTATION=1 git commit -q -m "after" 2>&1 | plain)"
  # No step took it: the sync names it once, and the next commit says nothing more of it.
  check "LEFTHOOK_EXCLUDE=$exclude: named once later, by the sync, as a commit no step took" \
    sh -c 'c="$(git rev-parse --short=12 "$2")"
      [ "$(printf "%s\n" "$1" | grep -cF "$c")" = 1 ] && [ "$(printf "%s\n" "$1" | grep -cF "not gated")" = 1 ] &&
      printf "%s\n" "$3" | grep -qF "[murvel] Commit not gated or recorded: $c was made while git ran none of murvel'"'"'s blocks"' \
    _ "$out" "$excluded" "$synced"
done
rm -f lefthook-local.yml

printf 'commit-msg:\n  commands:\n    stage-extra:\n      run: if [ -e extra.txt ]; then git add extra.txt; fi\n' \
  >lefthook-local.yml
echo t >t.txt
echo extra >extra.txt
git add t.txt extra.txt
hash="$(murvel check 2>&1 | plain | grep -o '[0-9a-f]\{64\}' | head -1)"
attest "$review" "$hash"
git reset -q extra.txt
run_git "$review" commit -q -m "extra staged before the gate"
check "a file staged by a commit-msg command before murvel's gate: the gate lets it through, git commits without it" \
  sh -c 'printf "%s\n" "$1" | grep -qF "[murvel] Attestation verified" && ! git show --name-only --format= HEAD | grep -qx extra.txt &&
    printf "%s\n" "$1" | grep -qF "(the index changed during the commit'"'"'s hooks)"' _ "$out"
out="$(murvel sync 2>&1 | plain)"
check "the sync says the index changed before the gate ran, not after it" \
  sh -c 'printf "%s\n" "$1" | grep -qF "(the index changed after the pre-commit hook and before the gate ran, or the commit went past it)" &&
    ! printf "%s\n" "$1" | grep -qF "after the gate ran"' _ "$out"
rm -f lefthook-local.yml

# The user's own pre-commit, commit-msg and post-commit hooks, each refusing
# every commit, switched off (not executable: git skips them), in a
# repository whose lefthook.yml lists pre-commit only.
switched_off_hooks() {
  local hook
  for hook in pre-commit commit-msg post-commit; do
    printf '#!/bin/sh\necho "switched-off %s ran"; exit 1\n' "$hook" >"$1/.git/hooks/$hook"
    chmod 640 "$1/.git/hooks/$hook"
    cp -p "$1/.git/hooks/$hook" "$work/off-$hook"
  done
}
# Whether $1 holds the user's switched-off hook $2: its bytes and its mode.
as_users() { cmp -s "$1" "$work/off-$2" && [ "$(stat -c %a "$1")" = 640 ]; }
# Whether the switched-off commit-msg and post-commit hooks are back at their
# names in the current repository, and nothing of them is left aside.
given_back_at_names() {
  as_users .git/hooks/commit-msg commit-msg && as_users .git/hooks/post-commit post-commit &&
    [ ! -e .git/hooks/commit-msg.old ] && [ ! -e .git/hooks/post-commit.old ] &&
    [ ! -e .git/hooks/pre-commit.murvel-off ] && [ ! -e .git/hooks/post-commit.murvel-off ]
}
# Commits a new file $2 in $1 as refused_commit and attested_commit do, and
# none of the switched-off hooks runs.
lands_past_switched_off() {
  refused_commit "$1" "$2" && never "$out" "switched-off" && attested_commit "$1" && never "$out" "switched-off"
}
for order in "setup, then lefthook install" "lefthook install, then setup"; do
  off="$work/off-${order%%,*}"
  off="${off// /-}"
  mkdir -p "$off"
  cd "$off" || exit 1
  git init -q -b main
  printf 'pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran\n' >lefthook.yml
  echo seed >README.md
  git add -A && git commit -q -m seed
  switched_off_hooks "$off"
  [ "$order" = "lefthook install, then setup" ] && lefthook install >/dev/null 2>&1
  out="$(murvel setup hooks 2>&1 | plain)"
  check "$order: setup says where it set the switched-off post-commit hook aside" \
    once "$out" "Post-commit hook: installed $off/.git/hooks/post-commit (your hook there was not executable, so git did not run it: set aside, still switched off, as $off/.git/hooks/post-commit.murvel-off; murvel setup remove puts it back)"
  git add lefthook.yml .gitignore scripts
  SKIP_ATTESTATION=1 git commit -q -m "murvel's commands" >/dev/null 2>&1
  lefthook install >/dev/null 2>&1
  check "$order: commits land, gated by murvel, and no switched-off hook runs" lands_past_switched_off "$off" a.txt
  murvel setup hooks >/dev/null 2>&1
  check "$order: and after another setup" lands_past_switched_off "$off" b.txt
  out="$(murvel setup remove --yes 2>&1 | plain; ls -l .git/hooks)"
  check "$order: setup remove gives back the switched-off commit-msg and post-commit hooks, bytes and mode" \
    given_back_at_names
  check "$order: the switched-off pre-commit hook waits where lefthook set it aside for the user's key" \
    as_users .git/hooks/pre-commit.old pre-commit
  check "$order: setup remove says murvel set the switched-off post-commit hook aside, not lefthook" \
    once "$out" "Your own hook .git/hooks/post-commit put back · set aside by murvel as post-commit.murvel-off"
  if [ "$order" = "setup, then lefthook install" ]; then
    check "$order: setup remove says where the switched-off pre-commit hook murvel set aside waits" \
      once "$out" "Your own hook .git/hooks/pre-commit — set aside by murvel as pre-commit.murvel-off, it waits as pre-commit.old beside lefthook's hook; lefthook uninstall puts it back"
  else
    check "$order: lefthook set the switched-off pre-commit hook aside itself: no line of murvel's" \
      never "$out" "pre-commit.murvel-off"
  fi
  git add -A
  run_git "$off" commit -q -m "murvel removed"
  check "$order: the next commit lands, and no switched-off hook runs" never "$out" "switched-off"
  lefthook uninstall >/dev/null 2>&1
  out="$(ls -l .git/hooks)"
  check "$order: lefthook uninstall puts the switched-off pre-commit hook back, bytes and mode" \
    as_users .git/hooks/pre-commit pre-commit
  echo c >c.txt
  git add c.txt
  before="$(head_of "$off")"
  run_git "$off" commit -q -m "after lefthook uninstall"
  check "$order: then commits land, and no switched-off hook runs" \
    sh -c '[ "$(git rev-parse HEAD)" != "$1" ] && ! printf "%s\n" "$2" | grep -qF switched-off' _ "$before" "$out"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
