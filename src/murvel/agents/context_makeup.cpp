/*
 * Splits one known token count, the anchor, into labelled rows by handing out what is left of it
 * in turn. The agent's table entry names the files and the skill folder to measure; their
 * characters become token estimates, and each estimate is capped by the running remainder before
 * it is subtracted. Whatever remains goes to the last row, so the order of the steps matters.
 * Nothing is cached between calls; the one shared state is the replacement function that tests can
 * install.
 */
#include "murvel/agents/context_makeup.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "murvel/agents/table.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"

namespace murvel::context_makeup {

namespace {

// Instruction files are read up to this size; a larger file counts by its size.
constexpr std::uintmax_t MAX_INSTRUCTION_BYTES = 2 * 1024 * 1024;
// Skill folders examined, and bytes of each skill file read for its front matter.
constexpr std::size_t MAX_SKILLS = 200;
constexpr std::size_t SKILL_HEAD_BYTES = 16 * 1024;

std::optional<std::string> read_head(const stdfs::path& path, std::size_t limit) {
  return fs::read_prefix(path, limit);
}

// Characters of a regular file (links followed), or nothing when it is missing
// or unreadable.
std::optional<std::int64_t> file_chars(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
  std::uintmax_t size = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > MAX_INSTRUCTION_BYTES) return static_cast<std::int64_t>(size);
  auto data = read_head(path, static_cast<std::size_t>(size));
  if (!data) return std::nullopt;
  return static_cast<std::int64_t>(text::length(*data));
}

// Characters of a skill file's front matter (what the agent keeps in context
// until the skill is used).
std::int64_t front_matter_chars(std::string_view head) {
  if (!text::starts_with(head, "---")) return 0;
  // The search starts at 3, just past the opening dashes, so it finds the closing line. For
  // "---\nname: a\n---\n" it stops at 11, and 11 characters count. When no closing line lies
  // within the bytes read, the whole head counts.
  std::size_t end = head.find("\n---", 3);
  std::string_view front = end == std::string_view::npos ? head : head.substr(0, end);
  return static_cast<std::int64_t>(text::length(front));
}

Dict row(std::string_view label, std::optional<std::int64_t> count, std::int64_t tokens, std::string_view confidence) {
  Dict r;
  r.set("label", Value(label));
  if (count) r.set("count", Value(static_cast<long long>(*count)));
  r.set("tokens", Value(static_cast<long long>(tokens)));
  r.set("confidence", Value(confidence));
  return r;
}

MakeupFunction& override_function() {
  static MakeupFunction fn;
  return fn;
}

}  // namespace

void set_context_makeup_for_testing(MakeupFunction fn) { override_function() = std::move(fn); }

std::int64_t estimate_tokens_from_chars(std::int64_t chars) {
  if (chars <= 0) return 0;
  // Rounds up without first adding to chars, which could overflow near the maximum: 9 characters
  // give 2 + 1 = 3 tokens, 8 give 2.
  return chars / 4 + (chars % 4 != 0 ? 1 : 0);
}

Value context_makeup(const stdfs::path& cwd, std::optional<std::int64_t> first_stable_tokens, std::string_view agent) {
  // The replacement is asked before the anchor is checked, so it also sees calls without a usable
  // anchor.
  if (const MakeupFunction& fn = override_function()) return fn(cwd, first_stable_tokens, agent);
  if (!first_stable_tokens || *first_stable_tokens <= 0) return Value();
  const std::int64_t anchor = *first_stable_tokens;
  std::int64_t left = anchor;
  List rows;

  // The agent's instruction files and skill folder (agents/table.hpp:
  // context_files, skills_dir).
  if (const agents::table::Agent* layout = agents::table::find(agent)) {
    std::int64_t files = 0, chars = 0;
    for (std::string_view rel : layout->context_files) {
      if (rel.empty()) continue;
      if (auto n = file_chars(cwd / stdfs::path(rel))) {
        ++files;
        chars += *n;
      }
    }
    if (files > 0) {
      // The cap keeps left from going negative: with an anchor of 1000, 6000 characters estimate
      // to 1500 but are entered as 1000, and later rows get 0.
      std::int64_t tokens = std::min(estimate_tokens_from_chars(chars), left);
      left -= tokens;
      rows.push_back(Value(row("Instruction files", files, tokens, "estimated")));
    }

    if (!layout->skills_dir.empty()) {
      std::int64_t skills = 0, skill_chars = 0;
      std::error_code ec;
      stdfs::directory_iterator it(cwd / stdfs::path(layout->skills_dir), ec), end;
      // A listing error ends the loop but keeps the skills counted so far. Only folders with a
      // readable SKILL.md advance the count towards MAX_SKILLS.
      for (; !ec && it != end && static_cast<std::size_t>(skills) < MAX_SKILLS; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        auto head = read_head(it->path() / "SKILL.md", SKILL_HEAD_BYTES);
        if (!head) continue;
        ++skills;
        skill_chars += front_matter_chars(*head);
      }
      if (skills > 0) {
        std::int64_t tokens = std::min(estimate_tokens_from_chars(skill_chars), left);
        left -= tokens;
        rows.push_back(Value(row("Skill descriptions", skills, tokens, "estimated")));
      }
    }
  }

  // Added even when left is 0 or the agent has no table entry; in the latter case it carries the
  // whole anchor.
  rows.push_back(Value(row("System prompt and tools", std::nullopt, left, "derived")));
  Dict makeup;
  makeup.set("anchor_tokens", Value(static_cast<long long>(anchor)));
  makeup.set("rows", Value(std::move(rows)));
  return Value(std::move(makeup));
}

}  // namespace murvel::context_makeup
