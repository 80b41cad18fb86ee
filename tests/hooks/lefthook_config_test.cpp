/*
 * Tests the editing of a lefthook configuration as text, and the reading of what lefthook would
 * make of it. The editing tests send a text through with_command, compare the result byte for byte
 * with what entry builds, parse it again, and take the command out to get the user's bytes back.
 * The reading tests hand parsed files to skip_of, the main configuration first and the local
 * settings after it, and check both the verdict and its wording. The last tests use temporary
 * directories, and one of them swaps PATH for the whole process, so its steps must keep their
 * order.
 */
#include "murvel/hooks/lefthook_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "support/testing.hpp"

namespace murvel::lefthook_config {
namespace {

// A run text as murvel's has it: lines, some indented, none empty.
const std::string kPreRun = "case x in\n  *) murvel check --git-hook s ;;\nesac\n";
// Shares no murvel subcommand with kPreRun, so a search for "murvel sync --git-hook" cannot be
// answered by the pre-commit text when both commands are in one file.
const std::string kPostRun = "murvel sync --git-hook s || true\n";

// `ended`: murvel ended the file's last line to put the entry after it.
std::string entry(const std::string& indent, const std::string& run, const std::string& nl = "\n",
                  const std::string& unit = "  ", bool ended = false) {
  // `indent` is the column of the command's key and `unit` one further level. With four spaces and
  // a unit of two, the key sits at column 4, the comment and `run` at 6, and the script's lines at
  // 8. The results are compared byte for byte, so the wording here has to change together with the
  // text murvel writes.
  std::string out = indent + "\"~murvel\":" + nl + indent + unit +
                    "# murvel's commit gate and post-commit step, for when lefthook has written its hooks again; "
                    "`murvel setup remove` takes it out" +
                    nl;
  // Without this line a file that ended in "run: a" and one that ended in "run: a\n" would look
  // the same once the command is added, and taking it out could not give both back exactly.
  if (ended) out += indent + unit + "# murvel ended the line above; the line end goes with this command" + nl;
  // A literal block keeps the script's line breaks and its one final line end, so the parsed value
  // equals `run` itself.
  out += indent + unit + "run: |" + nl;
  for (std::size_t at = 0; at < run.size();) {
    // `run` must end in a line end, since find would otherwise give npos and npos + 1 wraps round
    // to 0. For kPostRun the line end is at 32, so `at` becomes 33, the size of the text, and the
    // loop stops after one line.
    const std::size_t end = run.find('\n', at);
    out += indent + unit + unit + run.substr(at, end - at) + nl;
    at = end + 1;
  }
  return out;
}

// `before` serves twice: it is the text the command is added to, and the exact text that must be
// left when the command is taken out.
struct EditCase {
  const char* name;
  std::string before;
  std::string after;  // with murvel's pre-commit command
};

// Where murvel's command goes, and that the user's bytes stay; taking it
// out gives the file back byte for byte, and adding it twice adds nothing.
TEST(LefthookConfig, MurvelsCommandGoesAtTheEndOfTheHooksCommandsAndComesOutAgain) {
  // Marks the keys murvel had to add itself. A case whose hook is already there has the note on
  // "commands:" at most, and one that has both keys gets no note, so the removal can tell which
  // keys are the user's.
  const std::string note = std::string(" ") + std::string(ADDED_NOTE);
  // The place of the entry matters as much as its text. With another hook following, it goes right
  // after "stage_fixed: true" and before the blank line and comment that lead to the next hook. In
  // the four-space case the "# not a comment" line is still part of the script, so the entry must
  // come after it and take its indentation from the file. CRLF files get CRLF in the added lines
  // too.
  const std::vector<EditCase> cases = {
      {"empty file", "", "pre-commit:" + note + "\n  commands:" + note + "\n" + entry("    ", kPreRun)},
      {"no such hook, comments kept, no final line end",
       "# team hooks\npost-merge:\n  commands:\n    deps:\n      run: npm ci # keep",
       "# team hooks\npost-merge:\n  commands:\n    deps:\n      run: npm ci # keep\npre-commit:" + note +
           "\n  commands:" + note + "\n" + entry("    ", kPreRun, "\n", "  ", true)},
      {"the hook's commands last, no final line end", "pre-commit:\n  commands:\n    a:\n      run: a",
       "pre-commit:\n  commands:\n    a:\n      run: a\n" + entry("    ", kPreRun, "\n", "  ", true)},
      {"commands of the user's, then another hook",
       "pre-commit:\n  parallel: false\n  commands:\n    lint:\n      run: eslint {staged_files}\n      stage_fixed: "
       "true\n\n# the next hook\npost-commit:\n  commands:\n    n:\n      run: echo n\n",
       "pre-commit:\n  parallel: false\n  commands:\n    lint:\n      run: eslint {staged_files}\n      stage_fixed: "
       "true\n" +
           entry("    ", kPreRun) + "\n# the next hook\npost-commit:\n  commands:\n    n:\n      run: echo n\n"},
      {"a block scalar ending in a comment-like line, four-space indentation",
       "pre-commit:\n    commands:\n        fmt:\n            run: |\n                prettier --write .\n"
       "                # not a comment\n    piped: true\n",
       "pre-commit:\n    commands:\n        fmt:\n            run: |\n                prettier --write .\n"
       "                # not a comment\n" +
           entry("        ", kPreRun, "\n", "    ") + "    piped: true\n"},
      {"a hook without commands", "pre-commit:\n  jobs:\n    - name: lint\n      run: make lint\nremotes: []\n",
       "pre-commit:\n  jobs:\n    - name: lint\n      run: make lint\n  commands:" + note + "\n" +
           entry("    ", kPreRun) + "remotes: []\n"},
      {"a hook with nothing in it", "pre-commit:\n# later\npost-merge:\n  parallel: true\n",
       "pre-commit:\n  commands:" + note + "\n" + entry("    ", kPreRun) + "# later\npost-merge:\n  parallel: true\n"},
      {"CRLF line ends", "pre-commit:\r\n  commands:\r\n    a:\r\n      run: a\r\n",
       "pre-commit:\r\n  commands:\r\n    a:\r\n      run: a\r\n" + entry("    ", kPreRun, "\r\n")},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string added = with_command(c.before, "pre-commit", kPreRun);
    EXPECT_EQ(added, c.after);
    EXPECT_EQ(with_command(added, "pre-commit", kPreRun), added);
    // Equal bytes alone do not show that the text is valid YAML with the command under the right
    // hook, so the result is parsed and asked.
    EXPECT_TRUE(runs_command(yaml::load(added), "pre-commit", "murvel check --git-hook"));
    // One case has a post-commit hook with the user's own "echo n" command; that must not be
    // counted as murvel's.
    EXPECT_FALSE(runs_command(yaml::load(added), "post-commit", ""));
    // The second command goes into a text that was already edited, so the removal below has two
    // entries to find, and in some cases two added hook keys. By now each text ends in a line end,
    // even where the user's did not.
    const std::string both = with_command(added, "post-commit", kPostRun);
    EXPECT_TRUE(runs_command(yaml::load(both), "post-commit", "murvel sync --git-hook"));
    EXPECT_EQ(without_commands(both), c.before);  // a line end murvel added goes with its command
    // The list includes an empty file and files without a final line end, so a removal that finds
    // nothing to take out must not tidy the text either.
    EXPECT_EQ(without_commands(c.before), c.before);
  }
}

// An older murvel's gate at pre-commit moves out; the other hooks' commands
// stay as they are, and a file without it is given back as it is.
TEST(LefthookConfig, OneHooksCommandComesOutAndTheOthersStay) {
  const std::string user = "pre-commit:\n  commands:\n    lint:\n      run: make lint\n";
  const std::string old = with_command(with_command(user, "pre-commit", kPreRun), "post-commit", kPostRun);
  const std::string moved = without_command(old, "pre-commit");
  // Compares with a file that never had the pre-commit command, so adding and removing it must
  // leave no trace, neither in the user's hook nor in the post-commit entry.
  EXPECT_EQ(moved, with_command(user, "post-commit", kPostRun));
  EXPECT_EQ(without_command(moved, "pre-commit"), moved);
  EXPECT_EQ(without_command(user, "post-commit"), user);
}

TEST(LefthookConfig, AnOlderTextOfMurvelsIsReplacedAndTheOtherHooksCommandKept) {
  // Starting from an empty text makes both hook keys murvel's own. That is what lets the last
  // check ask for an empty text again: the removal has to take out the hooks and their "commands"
  // keys, not just the entries.
  const std::string old =
      with_command(with_command("", "pre-commit", "murvel check --git-hook old\n"), "post-commit", kPostRun);
  const std::string updated = with_command(old, "pre-commit", kPreRun);
  const Value doc = yaml::load(updated);
  // The whole run text is compared, final line end included, so a leftover line of the older
  // script would show.
  EXPECT_EQ(doc.get("pre-commit")->get("commands")->get("~murvel")->get("run")->as_str(), kPreRun);
  EXPECT_EQ(doc.get("post-commit")->get("commands")->get("~murvel")->get("run")->as_str(), kPostRun);
  EXPECT_EQ(without_commands(updated), "");
}

// murvel's command is known by what it runs, whatever its key: renamed by
// hand, it stays as it is while its text is the one asked for, comes out
// with the other hook's, is put back under its own key when its text is
// replaced or when it is there twice, and a skip on it is named by its key.
// A command of the user's that runs murvel's script itself stays theirs.
TEST(LefthookConfig, ACommandRenamedByHandIsMurvelsByWhatItRuns) {
  // The user's command below names the same script file as this text, yet it has neither the
  // assignment nor a murvel call. The script's name alone must therefore not be enough to make a
  // command murvel's.
  const std::string gate = "_murvel_script=scripts/murvel-attestation-check.sh\nmurvel check --commit-msg-hook s\n";
  const std::string step = "_murvel_script=scripts/murvel-post-commit-upload.sh\nmurvel sync --git-hook s\n";
  const std::string user = "pre-commit:\n  commands:\n    gate:\n      run: bash scripts/murvel-attestation-check.sh\n";
  std::string renamed = with_command(with_command(user, "commit-msg", gate), "post-commit", step);
  // Looks for the key only from the hook's own line on, so each pass renames that hook's entry and
  // not the other one. The 9 is the length of "~murvel" with its two quotes. The colon in the
  // search keeps script names that contain "post-commit" from matching.
  for (const std::string hook : {"commit-msg", "post-commit"})
    renamed.replace(renamed.find("\"~murvel\"", renamed.find(hook + ":")), 9, "mine-" + hook);
  // The checks below mean something only if no entry still has murvel's own key, so a failed
  // rename ends the test here and prints the text.
  ASSERT_EQ(renamed.find("~murvel"), std::string::npos) << renamed;
  // The keys of a hook's commands.
  auto keys_at = [](const Value& doc, const char* hook) {
    std::vector<std::string> out;
    for (const auto& [key, body] : doc.get(hook)->get("commands")->as_dict()) out.push_back(key.as_str());
    return out;
  };
  const Value doc = yaml::load(renamed);
  // The only pre-commit command is the user's, which runs the script through bash.
  EXPECT_FALSE(runs_command(doc, "pre-commit", ""));
  EXPECT_TRUE(runs_command(doc, "post-commit", "murvel sync --git-hook"));
  // The run text asked for is already there under the renamed key, so nothing is written and the
  // user's name for it stays.
  EXPECT_EQ(with_command(renamed, "commit-msg", gate), renamed);
  EXPECT_EQ(without_command(renamed, "pre-commit"), renamed);
  // The result passes through without_added_notes before it is compared, so this holds for the two
  // steps together and not for without_commands alone.
  EXPECT_EQ(without_added_notes(without_commands(renamed)), user);
  const std::string newer = gate + "true\n";
  // Builds a hook with the same script under "mine" and under murvel's own key. The gate's last
  // line end is stripped before each remaining one gets eight spaces, the depth of the script's
  // lines, and is put back afterwards; otherwise a line of bare spaces would follow the script.
  const std::string twice = "commit-msg:\n  commands:\n    mine:\n      run: |\n        " +
                            text::replace_all(text::rstrip(gate), "\n", "\n        ") + "\n" + entry("    ", gate);
  // Two ways to lose a renamed key: the first text has one renamed entry but is asked for a newer
  // script, the second is asked for the script it already has but holds it twice. Both must end
  // with one entry, under murvel's key.
  for (const auto& [text, run] : {std::pair{renamed, newer}, std::pair{twice, gate}}) {
    const Value updated = yaml::load(with_command(text, "commit-msg", run));
    EXPECT_EQ(keys_at(updated, "commit-msg"), std::vector<std::string>{"~murvel"}) << text;
    EXPECT_EQ(updated.get("commit-msg")->get("commands")->get("~murvel")->get("run")->as_str(), run);
  }
  // The local file has only a skip under the renamed key and no run text, so the command can be
  // recognised only through lefthook.yml. The finding must still name the local file, as the skip
  // is set there.
  const SkipFinding found = skip_of(
      {{"lefthook.yml", doc},
       {"lefthook-local.yml", yaml::load("post-commit:\n  commands:\n    mine-post-commit:\n      skip: true\n")}},
      "post-commit", std::nullopt);
  EXPECT_EQ(found.skips, Skips::Always);
  EXPECT_EQ(found.said, "lefthook-local.yml sets skip: true on post-commit's mine-post-commit command");
}

// Only a hook key murvel added for its command counts as murvel's: not the
// user's hook, not a "commands" key murvel added under it.
TEST(LefthookConfig, TellsAHookMurvelAddedFromTheUsers) {
  const std::string user = "pre-commit:\n  commands:\n    lint:\n      run: make lint\n";
  const std::string both = with_command(with_command(user, "pre-commit", kPreRun), "post-commit", kPostRun);
  EXPECT_FALSE(added_by_murvel(both, "pre-commit"));
  EXPECT_TRUE(added_by_murvel(both, "post-commit"));
  EXPECT_FALSE(added_by_murvel(both, "commit-msg"));
  // The user's hook had no commands, so here murvel's note is on the "commands" key and not on the
  // hook key. Only a note on the hook's own line may count.
  EXPECT_FALSE(added_by_murvel(with_command("pre-commit:\n  parallel: true\n", "pre-commit", kPreRun), "pre-commit"));
}

// lefthook's skip and only keys, on the hook or on murvel's command, its
// exclude_tags and a `run` laid over murvel's, in the configuration or in
// the local settings whose keys win, for a commit on the branch "feature"
// (or a detached HEAD). murvel's command is there with its run text in the
// configuration whatever they say. Each case is what lefthook 2.2.4 does
// with the same files.
TEST(LefthookConfig, SkipAndOnlyKeysAreReadAsLefthookReadsThem) {
  // The indentation carries the meaning in these helpers: a key put in at two spaces belongs to
  // the hook, one appended at six sits beside `run` and belongs to the command.
  const std::string command = "  commands:\n    \"~murvel\":\n      run: murvel check --commit-msg-hook s\n";
  auto on_hook = [&](const std::string& key) { return "commit-msg:\n  " + key + "\n" + command; };
  auto on_command = [&](const std::string& key) { return "commit-msg:\n" + command + "      " + key + "\n"; };
  auto on_both = [&](const std::string& hook_key, const std::string& command_key) {
    return "commit-msg:\n  " + hook_key + "\n" + command + "      " + command_key + "\n";
  };
  // Ends in the six spaces of a command's key, so a case can append its key and value directly.
  const std::string local_command = "commit-msg:\n  commands:\n    \"~murvel\":\n      ";
  struct Case {
    const char* name;
    std::string config;
    std::string local;  // "": no local settings
    // What the keys mean for a commit made now. Always can still come with a condition in `when`,
    // as "except during a merge" does for only: [merge].
    Skips skips;
    std::string said;
    std::string when;
    // Cases that leave this out are on "feature"; std::nullopt stands for a detached HEAD.
    std::optional<std::string> branch = "feature";
  };
  // A branch condition is settled against the current branch. On "feature", skip with feat*
  // matches and gives Always, while skip with main gives Sometimes, "on branch main". For `only`
  // it is the other way round: main gives Always and feature gives Sometimes. A state no commit is
  // in, such as "yes", therefore makes skip harmless but makes only shut the command out for good.
  // A tag given as plain text is one name, so "slow fast" does not match the excluded tag "slow".
  const std::vector<Case> cases = {
      {"nothing skips", on_hook("parallel: true"), "", Skips::Never, "", ""},
      {"skip: true on the hook", on_hook("skip: true"), "", Skips::Always, "lefthook.yml sets skip: true on commit-msg",
       ""},
      {"skip: true on the command", on_command("skip: true"), "", Skips::Always,
       "lefthook.yml sets skip: true on commit-msg's ~murvel command", ""},
      {"skip: true in the local settings", on_hook("parallel: true"), "commit-msg:\n  skip: true\n", Skips::Always,
       "lefthook-local.yml sets skip: true on commit-msg", ""},
      {"the local settings' skip: false wins", on_hook("skip: true"), "commit-msg:\n  skip: false\n", Skips::Never, "",
       ""},
      {"skip during a merge or a rebase", on_hook("skip: [merge, rebase]"), "", Skips::Sometimes,
       "lefthook.yml sets skip: [merge, rebase] on commit-msg", "during a merge or a rebase"},
      {"skip on this branch", on_hook("skip: [{ref: feat*}]"), "", Skips::Always,
       "lefthook.yml sets skip: [ref: feat*] on commit-msg", "on this branch (feature)"},
      {"skip on another branch", on_hook("skip: [{ref: main}]"), "", Skips::Sometimes,
       "lefthook.yml sets skip: [ref: main] on commit-msg", "on branch main"},
      {"only another branch", on_command("only: [{ref: main}]"), "", Skips::Always,
       "lefthook.yml sets only: [ref: main] on commit-msg's ~murvel command", "on this branch (feature)"},
      {"only this branch", on_hook("only: [{ref: feature}]"), "", Skips::Sometimes,
       "lefthook.yml sets only: [ref: feature] on commit-msg", "on branches other than feature"},
      {"only during a merge", on_hook("only: [merge]"), "", Skips::Always,
       "lefthook.yml sets only: [merge] on commit-msg", "except during a merge"},
      {"skip by a command murvel does not run", on_hook("skip: [{run: test -n \"$CI\"}]"), "", Skips::Sometimes,
       "lefthook.yml sets skip: [run: test -n \"$CI\"] on commit-msg", "when `test -n \"$CI\"` succeeds"},
      {"a branch glob on a detached HEAD", on_hook("skip: [{ref: main}]"), "", Skips::Sometimes,
       "lefthook.yml sets skip: [ref: main] on commit-msg", "on branch main", std::nullopt},
      {"one state for a list", on_hook("skip: merge"), "", Skips::Sometimes,
       "lefthook.yml sets skip: merge on commit-msg", "during a merge"},
      {"a form lefthook does not read", on_hook("skip: 1"), "", Skips::Never, "", ""},
      // lefthook's YAML: "yes" is text (a state no commit is in), True a boolean.
      {"skip: yes", on_hook("skip: yes"), "", Skips::Never, "", ""},
      {"skip: on in the local settings", on_hook("parallel: true"), "commit-msg:\n  skip: on\n", Skips::Never, "", ""},
      {"skip: True", on_hook("skip: True"), "", Skips::Always, "lefthook.yml sets skip: true on commit-msg", ""},
      {"only: yes, which no commit matches", on_hook("only: yes"), "", Skips::Always,
       "lefthook.yml sets only: yes on commit-msg", ""},
      {"only: [], which no commit matches", on_command("only: []"), "", Skips::Always,
       "lefthook.yml sets only: [] on commit-msg's ~murvel command", ""},
      {"skip when HEAD is a merge commit", on_hook("skip: [merge-commit]"), "", Skips::Sometimes,
       "lefthook.yml sets skip: [merge-commit] on commit-msg", "when HEAD is a merge commit"},
      {"only during a merge or when HEAD is a merge commit", on_hook("only: [merge-commit, merge]"), "", Skips::Always,
       "lefthook.yml sets only: [merge-commit, merge] on commit-msg",
       "except during a merge, or when HEAD is a merge commit"},
      {"exclude_tags naming a tag of murvel's command", on_both("exclude_tags: [slow]", "tags: [slow]"), "",
       Skips::Always, "lefthook.yml sets exclude_tags: [slow] on commit-msg, which names a tag of its ~murvel command",
       ""},
      {"exclude_tags naming murvel's command, as one name", on_hook("exclude_tags: \"~murvel\""), "", Skips::Always,
       "lefthook.yml sets exclude_tags: ~murvel on commit-msg, which names its ~murvel command", ""},
      {"exclude_tags naming another tag", on_both("exclude_tags: [fast]", "tags: [slow]"), "", Skips::Never, "", ""},
      {"a tag as one name is the whole text", on_both("exclude_tags: [slow]", "tags: slow fast"), "", Skips::Never, "",
       ""},
      {"the local settings tag murvel's command with an excluded tag", on_hook("exclude_tags: [slow]"),
       local_command + "tags: [slow]\n", Skips::Always,
       "lefthook.yml sets exclude_tags: [slow] on commit-msg, which names a tag of its ~murvel command", ""},
      {"the local settings' exclude_tags: [] wins", on_both("exclude_tags: [slow]", "tags: [slow]"),
       "commit-msg:\n  exclude_tags: []\n", Skips::Never, "", ""},
      {"the local settings replace murvel's run", on_hook("parallel: true"), local_command + "run: echo mine\n",
       Skips::Always, "lefthook-local.yml replaces the run of commit-msg's ~murvel command", ""},
      {"the local settings give murvel's run as it is", on_hook("parallel: true"),
       local_command + "run: murvel check --commit-msg-hook s\n", Skips::Never, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the unqualified load where other tests call yaml::load, because cases like "skip: yes"
    // depend on how lefthook itself reads such words.
    std::vector<ReadConfig> files{{"lefthook.yml", load(c.config)}};
    EXPECT_TRUE(runs_command(files.front().doc, "commit-msg", "murvel check --commit-msg-hook"));
    // Added last, as the settings whose keys win. Without local settings the list has one file,
    // not a second, empty one.
    if (!c.local.empty()) files.push_back({"lefthook-local.yml", load(c.local)});
    const SkipFinding found = skip_of(files, "commit-msg", c.branch);
    EXPECT_EQ(found.skips, c.skips);
    EXPECT_EQ(found.said, c.said);
    EXPECT_EQ(found.when, c.when);
    // The expected value comes from the case's name: only the skip that hangs on a command murvel
    // does not run is a "may". Rewording that name would change what is checked here.
    EXPECT_EQ(found.may, std::string(c.name).find("command murvel does not run") != std::string::npos);
    // No case has a post-commit hook, so keys set on commit-msg must not reach it.
    EXPECT_EQ(skip_of(files, "post-commit", c.branch).skips, Skips::Never);
  }
}

// The files an `extends` list names, as lefthook 2.2.4 finds them: relative
// to the checkout (wherever the configuration is), or absolute; a glob
// pattern, and an `extends` that is no list, are not read.
TEST(LefthookConfig, ExtendedFilesAreNamedFromTheCheckout) {
  // Nothing is created here, so the names are worked out without the files having to exist.
  const stdfs::path root = "/repo";
  struct Case {
    const char* name;
    std::string doc;
    std::vector<stdfs::path> files;
  };
  // "./a/../b.json" comes out as /repo/b.json, with the dots resolved. An entry that cannot be
  // read is passed over by itself: c.yml is still found after the glob and the number.
  const std::vector<Case> cases = {
      {"relative, absolute and dotted names, in order",
       "extends:\n  - ci/hooks.yml\n  - /etc/team/lefthook.yml\n  - ./a/../b.json\n",
       {"/repo/ci/hooks.yml", "/etc/team/lefthook.yml", "/repo/b.json"}},
      {"a glob pattern and an entry that is no text", "extends:\n  - hooks/*.yml\n  - 3\n  - c.yml\n", {"/repo/c.yml"}},
      {"one name, not a list", "extends: c.yml\n", {}},
      {"none", "pre-commit:\n  parallel: true\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extends_of(load(c.doc), root), c.files);
  }
}

// What cannot be edited safely is refused, and nothing is guessed.
TEST(LefthookConfig, ShapesItCannotEditSafelyAreRefused) {
  // In several of these an added line would land in the wrong place or reach too far. A hook that
  // is only "*b" has no lines of its own to add to, a command added under "&b" would turn up in
  // pre-push as well, and text after "..." is no longer in the same document. With the hook given
  // twice there is no single place to edit.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a mapping", "- a\n- b\n"},
      {"hook in flow style", "pre-commit: {commands: {a: {run: a}}}\n"},
      {"commands in flow style", "pre-commit:\n  commands: {a: {run: a}}\n"},
      {"hook taken from an anchor", "base: &b\n  commands:\n    a:\n      run: a\npre-commit: *b\n"},
      {"anchored hook that another copies", "pre-commit: &b\n  commands:\n    a:\n      run: a\npre-push:\n  <<: *b\n"},
      {"hook twice", "pre-commit:\n  commands: {}\npre-commit:\n  parallel: true\n"},
      {"tab indentation", "pre-commit:\n\tcommands:\n"},
      {"invalid YAML", "pre-commit: [\n"},
      {"a document end marker before the end", "post-merge:\n  parallel: true\n...\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(with_command(text, "pre-commit", kPreRun), EditError);
  }
}

// The places lefthook's hook looks for lefthook, each looked at as the hook
// would; a hook without the silent fallback fails the commit itself.
TEST(LefthookConfig, FindsLefthookWhereItsHookLooks) {
  // `root` plays the checkout and `bin` becomes the whole PATH, so a lefthook or yarn installed on
  // the machine cannot change the answers.
  testing::TempDir root, bin;
  const std::string fallback = "  else\n    echo \"Can't find lefthook in PATH\"\n  fi\n";
  // `places` has to leave its `if` open after the `then` part, because the fallback that follows
  // supplies the `else` and the `fi`.
  auto hook = [&](const std::string& places) {
    return "#!/bin/sh\nif [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\ncall_lefthook()\n{\n" + places + fallback +
           "}\ncall_lefthook run \"commit-msg\" \"$@\"\n";
  };
  // Only the path is made up here. The file is written after the loop, so that the first case
  // finds the path gone.
  const std::string installed = (bin.path() / "lefthook").string();
  // An empty file with the execute bit is enough to put yarn on the PATH. The cases show that yarn
  // alone does not count: lefthook must also be in node_modules/.bin.
  testing::write_file(bin.path() / "yarn", "");
  ::chmod((bin.path() / "yarn").c_str(), 0755);
  struct Case {
    const char* name;
    std::string text;
    std::string file;  // made under the root before looking, when not empty
    bool found;
  };
  const std::vector<Case> cases = {
      {"the installed path, gone", hook("  if " + installed + " -h >/dev/null 2>&1\n  then\n    x\n"), "", false},
      {"node_modules of the checkout",
       hook("  if test -f \"$dir/node_modules/lefthook-${osArch}-${cpuArch}/bin/lefthook\"\n  then\n    x\n"),
       "node_modules/lefthook-linux-x64/bin/lefthook", true},
      {"yarn on the PATH, lefthook not installed", hook("  if yarn lefthook -h >/dev/null 2>&1\n  then\n    x\n"), "",
       false},
      {"yarn on the PATH, lefthook installed", hook("  if yarn lefthook -h >/dev/null 2>&1\n  then\n    x\n"),
       "node_modules/.bin/lefthook", true},
      {"no fallback", "#!/bin/sh\nlefthook run \"commit-msg\"\n", "", true},
  };
  // Copied into a string before setenv runs, since the pointer getenv gives may no longer be valid
  // after that.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the case before made. The yarn case that expects no lefthook runs right after
    // one that puts a lefthook under node_modules.
    stdfs::remove_all(root.path() / "node_modules", ec);
    if (!c.file.empty()) testing::write_file(root.path() / c.file, "");
    // EXPECT rather than ASSERT lets the test go on after a mismatch, so it still gets to the line
    // that puts PATH back.
    EXPECT_EQ(finds_lefthook(c.text, root.path()), c.found);
  }
  testing::write_file(installed, "#!/bin/sh\n");
  ::chmod(installed.c_str(), 0755);
  // Relies on the installed-path case being first in the list. The same hook text that gave false
  // in the loop must give true now that the file is there and executable.
  EXPECT_TRUE(finds_lefthook(cases[0].text, root.path())) << "the installed path";
  ::setenv("PATH", path.c_str(), 1);
}

// Each file is added while the earlier ones stay, so every new answer shows that the newer name is
// looked for first: .lefthook.yml before .config/lefthook.yaml, and that before lefthook.toml.
TEST(LefthookConfig, FindsTheFileLefthookReadsFirst) {
  testing::TempDir dir;
  EXPECT_FALSE(find(dir.path()));
  testing::write_file(dir.path() / "lefthook.toml", "");
  EXPECT_EQ(find(dir.path()), dir.path() / "lefthook.toml");
  testing::write_file(dir.path() / ".config/lefthook.yaml", "");
  EXPECT_EQ(find(dir.path()), dir.path() / ".config/lefthook.yaml");
  testing::write_file(dir.path() / ".lefthook.yml", "");
  EXPECT_EQ(find(dir.path()), dir.path() / ".lefthook.yml");
  // All these files are empty, so the two different answers can come only from the names.
  EXPECT_TRUE(is_yaml(*find(dir.path())));
  EXPECT_FALSE(is_yaml(dir.path() / "lefthook.toml"));
}

}  // namespace
}  // namespace murvel::lefthook_config
