/*
 * Builds the locations of murvel's files by joining path components, without creating, opening or
 * checking for the files those paths name. Paths grow from one of three bases: a repository root,
 * a git folder, or the user's home directory. Small base functions such as repo_dir, platform_dir
 * and user_dir are reused by the others, so a changed base moves everything below it. Slugs,
 * document names, scopes, keys and commits pass a check that throws UnsafeSlugError before they
 * become part of a path, which keeps the result within the intended folder.
 */
#include "murvel/foundations/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace murvel::paths {

namespace {

// Shows an offending value in messages without letting control characters
// through to the terminal.
std::string shown(std::string_view value) {
  // The quote and the backslash are escaped too, so a real newline, shown as \x0a, cannot be
  // confused with a typed backslash followed by x0a, whose backslash comes out doubled.
  std::string out = "'";
  // The bytes are taken as unsigned: where char is signed, the bytes of a UTF-8 letter would be
  // negative, count as below 0x20 and index the hex table out of bounds. As it is, bytes from 0x80
  // up pass through unchanged.
  for (unsigned char c : value) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// A single file-name component that cannot leave its directory.
void require_plain_name(std::string_view name, const char* what) {
  // The empty name and "." would give the folder itself and ".." its parent. Separators are
  // refused below, among other reasons because joining a path with an absolute one such as "/etc"
  // discards the left side altogether. Names that merely start with a dot are accepted.
  bool bad = name.empty() || name == "." || name == "..";
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') bad = true;
  }
  if (bad) throw UnsafeSlugError(std::string("Invalid ") + what + " " + shown(name) + ": not a plain file name");
}

// Does no checking of its own, so a name that comes from a caller has to be checked before it gets
// here; the file's own constants go in directly.
stdfs::path under(const stdfs::path& dir, std::string_view name) { return dir / stdfs::path(std::string(name)); }

}  // namespace

// Accepts "a_b-1" and "2fa" but not "-a", "A" or "a.b". Since no dot or slash can occur, a slug is
// never "..", and an extension appended to it cannot be mistaken for part of the slug. There is no
// limit on length.
bool is_valid_slug(std::string_view slug) {
  // Has to come before front(), which is undefined on an empty view.
  if (slug.empty()) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(slug.front())) return false;
  for (char c : slug) {
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Narrower than is_valid_slug: no underscore and at most 64 characters, so "a_b" is a valid slug
// but not a skill slug. A hyphen may stand anywhere but first, hence the test on the index.
bool is_skill_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  for (std::size_t i = 0; i < slug.size(); ++i) {
    char c = slug[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-'))) return false;
  }
  return true;
}

// The functions that take a slug call this first, so a bad one ends in an exception and never in a
// path. The value goes through shown because it may hold control characters.
void require_valid_slug(std::string_view slug) {
  if (!is_valid_slug(slug)) {
    throw UnsafeSlugError("Invalid change slug " + shown(slug) +
                          ": use lowercase letters, digits, '-' and '_', starting with a letter or digit");
  }
}

stdfs::path repo_dir(const stdfs::path& repo_root) { return repo_root / ".murvel"; }
stdfs::path legacy_dir(const stdfs::path& repo_root) { return repo_dir(repo_root); }
stdfs::path legacy_log(const stdfs::path& repo_root) { return repo_root / ".murvellog"; }
stdfs::path commit_attestation(const stdfs::path& repo_root) {
  return repo_dir(repo_root) / ".commit-attestation.yaml";
}
stdfs::path skip_marker(const stdfs::path& repo_root) { return repo_dir(repo_root) / ".skip-marker"; }
stdfs::path loop_override(const stdfs::path& repo_root) { return repo_dir(repo_root) / ".loop-override"; }
stdfs::path example_attestation(const stdfs::path& repo_root) {
  return repo_dir(repo_root) / "example-attestation.yaml";
}
stdfs::path obsolete_example_attestation(const stdfs::path& repo_root) {
  return repo_dir(repo_root) / "example-attestation.md";
}
// Lies beside .murvel, not inside it: the tag "12" gives ".murvel.migrating-12" in the repository
// root.
stdfs::path migration_aside(const stdfs::path& repo_root, std::string_view tag) {
  return repo_root / (".murvel.migrating-" + std::string(tag));
}
stdfs::path changes_dir(const stdfs::path& repo_root) { return repo_dir(repo_root) / "changes"; }
// The paths of a change's deltas, proposal, design and tasks are all built on this one, so they
// throw for a bad slug without a check of their own.
stdfs::path change_dir(const stdfs::path& repo_root, std::string_view slug) {
  require_valid_slug(slug);
  return under(changes_dir(repo_root), slug);
}
stdfs::path change_deltas_dir(const stdfs::path& repo_root, std::string_view slug) {
  return change_dir(repo_root, slug) / "deltas";
}
stdfs::path change_proposal(const stdfs::path& repo_root, std::string_view slug) {
  return change_dir(repo_root, slug) / "proposal.md";
}
stdfs::path change_design(const stdfs::path& repo_root, std::string_view slug) {
  return change_dir(repo_root, slug) / "design.md";
}
stdfs::path change_tasks(const stdfs::path& repo_root, std::string_view slug) {
  return change_dir(repo_root, slug) / "tasks.md";
}
stdfs::path canonical_docs_dir(const stdfs::path& repo_root) { return repo_dir(repo_root) / "docs"; }
// The name is given without its extension: "intro" gives "intro.md", while "intro.md" throws, as a
// slug has no dot.
stdfs::path canonical_doc(const stdfs::path& repo_root, std::string_view name) {
  require_valid_slug(name);
  return under(canonical_docs_dir(repo_root), std::string(name) + ".md");
}
stdfs::path guidance_dir(const stdfs::path& repo_root) { return repo_dir(repo_root) / "guidance"; }
// Checked only as a plain file name, so a scope may hold capitals and dots that a slug may not, as
// in "Team.A".
stdfs::path guidance_scope_dir(const stdfs::path& repo_root, std::string_view scope) {
  require_plain_name(scope, "guidance scope");
  return under(guidance_dir(repo_root), scope);
}
stdfs::path state_dir(const stdfs::path& repo_root) { return repo_dir(repo_root) / "state"; }
stdfs::path attention_jsonl(const stdfs::path& repo_root) { return state_dir(repo_root) / "attention.jsonl"; }
stdfs::path legacy_config_yaml(const stdfs::path& repo_root) { return repo_dir(repo_root) / "config.yaml"; }
stdfs::path legacy_config_json(const stdfs::path& repo_root) { return repo_dir(repo_root) / "config.json"; }
stdfs::path undotted_config_yaml(const stdfs::path& repo_root) {
  return under(repo_root / "murvel" / ".platform", CONFIG_NAME);
}

stdfs::path mcp_json(const stdfs::path& repo_root) { return repo_root / ".mcp.json"; }
stdfs::path skills_lock(const stdfs::path& root) { return root / SKILLS_LOCK_NAME; }

stdfs::path platform_dir(const stdfs::path& repo_root) { return under(repo_root, PLATFORM_DIR_REL); }
stdfs::path config_yaml(const stdfs::path& repo_root) { return under(platform_dir(repo_root), CONFIG_NAME); }
stdfs::path rules_yaml(const stdfs::path& repo_root) { return under(platform_dir(repo_root), RULES_NAME); }
stdfs::path log_jsonl(const stdfs::path& repo_root) { return under(platform_dir(repo_root), LOG_NAME); }
// This and the next two take the path of the log itself, not the repository root, and put their
// file in the log's folder. The log's own file name plays no part: "/r/log.jsonl" gives
// "/r/log.pending", and two logs in one folder would share these files.
stdfs::path log_tally(const stdfs::path& log_path) { return log_path.parent_path() / "log.pending"; }
stdfs::path log_long_lines(const stdfs::path& log_path) { return log_path.parent_path() / "log.long"; }
stdfs::path log_tried_alone(const stdfs::path& log_path) { return log_path.parent_path() / "log.alone"; }
stdfs::path attestation_journal(const stdfs::path& repo_root) {
  return platform_dir(repo_root) / "attestation-in-progress.json";
}
// Not the marker's own path: skip_marker names ".skip-marker" under .murvel, this names
// "skip-marker" in the platform folder.
stdfs::path skip_marker_lock_target(const stdfs::path& repo_root) { return platform_dir(repo_root) / "skip-marker"; }
stdfs::path sync_lock_target(const stdfs::path& repo_root) { return platform_dir(repo_root) / "sync"; }
stdfs::path refresh_lock_target(const stdfs::path& repo_root) { return platform_dir(repo_root) / "refresh"; }
stdfs::path attestations_dir(const stdfs::path& repo_root) { return platform_dir(repo_root) / "attestations"; }
// These three give bare file names and check nothing. The path functions that follow check the
// commit first and then use them, so the naming is kept in one place. That check asks for a plain
// file name, not for a hexadecimal object name.
std::string archived_attestation_name(std::string_view commit) { return std::string(commit) + ".yaml"; }
std::string archived_ledger_name(std::string_view commit) { return std::string(commit) + ".ledger.jsonl"; }
std::string archived_loop_state_name(std::string_view commit) { return std::string(commit) + ".loop.yaml"; }
stdfs::path archived_attestation(const stdfs::path& repo_root, std::string_view commit) {
  require_plain_name(commit, "commit");
  return under(attestations_dir(repo_root), archived_attestation_name(commit));
}
stdfs::path archived_ledger(const stdfs::path& repo_root, std::string_view commit) {
  require_plain_name(commit, "commit");
  return under(attestations_dir(repo_root), archived_ledger_name(commit));
}
stdfs::path archived_loop_state(const stdfs::path& repo_root, std::string_view commit) {
  require_plain_name(commit, "commit");
  return under(attestations_dir(repo_root), archived_loop_state_name(commit));
}
stdfs::path ledger_dir(const stdfs::path& repo_root) { return platform_dir(repo_root) / "ledgers"; }
// The ledger, its summary and its unmoved file share one folder and differ only in extension.
// Because a slug has no dot, the files of two slugs cannot collide.
stdfs::path ledger_jsonl(const stdfs::path& repo_root, std::string_view slug) {
  require_valid_slug(slug);
  return under(ledger_dir(repo_root), std::string(slug) + ".jsonl");
}
stdfs::path ledger_summary(const stdfs::path& repo_root, std::string_view slug) {
  require_valid_slug(slug);
  return under(ledger_dir(repo_root), std::string(slug) + ".summary");
}
stdfs::path unmoved_ledger(const stdfs::path& repo_root, std::string_view slug) {
  require_valid_slug(slug);
  return under(ledger_dir(repo_root), std::string(slug) + ".unmoved");
}
stdfs::path loop_dir(const stdfs::path& repo_root) { return platform_dir(repo_root) / "loop"; }
// A key may contain dots, unlike a slug, but the ".active-" prefix keeps pointers apart from the
// loop files in the same folder: no slug starts with a dot, so loop_yaml cannot give such a name.
stdfs::path loop_pointer(const stdfs::path& repo_root, std::string_view key) {
  require_plain_name(key, "pointer key");
  return under(loop_dir(repo_root), ".active-" + std::string(key));
}
stdfs::path loop_yaml(const stdfs::path& repo_root, std::string_view slug) {
  require_valid_slug(slug);
  return under(loop_dir(repo_root), std::string(slug) + ".yaml");
}
stdfs::path specs_dir(const stdfs::path& repo_root) { return under(platform_dir(repo_root), SPECS_NAME); }
// The domain names a folder here, not a file: "auth" gives "auth/spec.md" under the specs folder.
stdfs::path spec_file(const stdfs::path& repo_root, std::string_view domain) {
  require_valid_slug(domain);
  return under(specs_dir(repo_root), domain) / "spec.md";
}
stdfs::path skills_dir(const stdfs::path& repo_root) { return under(platform_dir(repo_root), SKILLS_NAME); }
stdfs::path skills_install_state(const stdfs::path& repo_root) {
  return platform_dir(repo_root) / "skills-install.json";
}
stdfs::path skills_index(const stdfs::path& repo_root) { return under(platform_dir(repo_root), SKILLS_INDEX_NAME); }
stdfs::path resolved_instructions(const stdfs::path& repo_root) {
  return under(platform_dir(repo_root), INSTRUCTIONS_NAME);
}
stdfs::path hydrate_attempts_dir(const stdfs::path& repo_root) { return platform_dir(repo_root) / ".hydrate-attempts"; }
stdfs::path guidance_file(const stdfs::path& repo_root) { return platform_dir(repo_root) / "guidance.md"; }
stdfs::path memories_file(const stdfs::path& repo_root) { return platform_dir(repo_root) / "memories.json"; }
stdfs::path platform_docs_dir(const stdfs::path& repo_root) { return platform_dir(repo_root) / "docs"; }
stdfs::path trash_dir(const stdfs::path& repo_root) { return platform_dir(repo_root) / ".trash"; }
stdfs::path sync_debug_log(const stdfs::path& repo_root) { return platform_dir(repo_root) / "logs" / "sync.log"; }
// Purely textual: it follows no symbolic link and does not ask whether the file exists. The name
// must be a single component, so "logs/sync.log" throws.
stdfs::path resolve(const stdfs::path& repo_root, std::string_view name) {
  require_plain_name(name, "cache file name");
  return under(platform_dir(repo_root), name);
}

// Replaces only the last extension, or adds one where there is none: "a.b.yaml" gives
// "a.b.prepared" and "rules" gives "rules.prepared". Sources in one folder that differ only in
// their last extension therefore share one prepared file.
stdfs::path prepared_rules(const stdfs::path& source) {
  stdfs::path p = source;
  p.replace_extension(".prepared");
  return p;
}

// This and the next two take the git folder, not the repository root, because in a linked worktree
// .git is a file that points elsewhere; the caller has to work the folder out first.
stdfs::path attested_note(const stdfs::path& git_dir) { return git_dir / "murvel-attested"; }
stdfs::path attested_copies_dir(const stdfs::path& git_dir) { return git_dir / "murvel-attested.d"; }
stdfs::path handled_commits(const stdfs::path& git_dir) { return git_dir / "murvel-handled"; }

// An empty HOME counts as unset; then the password database entry of the real user id is asked,
// and "/" is the last resort, so a path always comes back. HOME is read again on each call, so a
// change to it takes effect at once.
stdfs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}
// Uses the same folder name as repo_dir, so for a repository rooted at the home directory both
// give the same path, and legacy_config_yaml then equals global_config_yaml.
stdfs::path global_dir() { return home_dir() / ".murvel"; }
stdfs::path global_config_yaml() { return global_dir() / "config.yaml"; }
stdfs::path user_dir() { return global_dir() / "user"; }
stdfs::path user_skills_dir() { return user_dir() / "skills"; }
// Applies the skill rule, not the wider slug rule, so an underscore is refused here. The slug
// names the skill's folder, and the file in it is always SKILL.md.
stdfs::path user_skill_file(std::string_view slug) {
  if (!is_skill_slug(slug)) {
    throw UnsafeSlugError("Invalid skill slug " + shown(slug) +
                          ": use lower-case letters, digits and '-' (at most 64 characters)");
  }
  return under(user_skills_dir(), slug) / "SKILL.md";
}
stdfs::path user_memory_dir() { return user_dir() / "memory"; }
stdfs::path user_docs_dir() { return user_dir() / "docs"; }
stdfs::path user_rules_yaml() { return user_dir() / "rules.yaml"; }
stdfs::path user_meta_json() { return user_dir() / "meta.json"; }
stdfs::path session_status_dir() { return user_dir() / "session-status"; }

}  // namespace murvel::paths
