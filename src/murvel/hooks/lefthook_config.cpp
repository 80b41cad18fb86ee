#include "murvel/hooks/lefthook_config.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "murvel/core/fnmatch.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/hooks/scripts.hpp"

namespace murvel::lefthook_config {

namespace {

struct Line {
  std::size_t begin = 0;  // first byte
  std::size_t end = 0;    // past the line end
  std::size_t indent = 0;
  bool blank = false;
  bool comment = false;
  std::string body;  // after the indentation, without the line end
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    Line line;
    line.begin = pos;
    line.end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view raw = text.substr(pos, line.end - pos);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    while (line.indent < raw.size() && raw[line.indent] == ' ') ++line.indent;
    line.body = std::string(raw.substr(line.indent));
    const std::string stripped = text::strip(line.body);
    line.blank = stripped.empty();
    line.comment = !line.blank && stripped[0] == '#';
    // A tab in the indentation is no YAML indentation: never guessed at.
    if (!line.blank && line.body[0] == '\t') throw EditError("a line is indented with a tab");
    pos = line.end;
    out.push_back(std::move(line));
  }
  return out;
}

bool content(const Line& line) { return !line.blank && !line.comment; }

// The key of a "key:" line and what follows its colon (stripped); nothing
// for another line.
struct KeyLine {
  std::string key;
  std::string rest;
};
std::optional<KeyLine> key_of(const Line& line) {
  if (!content(line)) return std::nullopt;
  const std::string& b = line.body;
  std::size_t colon = std::string::npos;
  std::string key;
  if (b[0] == '"' || b[0] == '\'') {
    std::size_t i = 1;
    for (; i < b.size(); ++i) {
      if (b[0] == '"' && b[i] == '\\') {
        ++i;
        continue;
      }
      if (b[i] == b[0]) break;
    }
    if (i >= b.size()) return std::nullopt;
    key = b.substr(1, i - 1);
    colon = b.find_first_not_of(' ', i + 1);
    if (colon == std::string::npos || b[colon] != ':') return std::nullopt;
  } else {
    if (std::string_view("-[{&*!|>?%@`#").find(b[0]) != std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < b.size(); ++i)
      if (b[i] == ':' && (i + 1 == b.size() || b[i + 1] == ' ' || b[i + 1] == '\t')) {
        colon = i;
        break;
      }
    if (colon == std::string::npos) return std::nullopt;
    key = text::rstrip(b.substr(0, colon));
  }
  return KeyLine{key, text::strip(b.substr(colon + 1))};
}

// A key whose value is the block of lines below it.
bool opens_block(const KeyLine& k) { return k.rest.empty() || k.rest[0] == '#'; }

// The first content line after `at` (up to `stop`) that is no deeper than
// `indent`: where the block of the key line `at` ends.
std::size_t block_end(const std::vector<Line>& lines, std::size_t at, std::size_t indent, std::size_t stop) {
  for (std::size_t i = at + 1; i < stop; ++i)
    if (content(lines[i]) && lines[i].indent <= indent) return i;
  return stop;
}

// The last line of the block of `at` that is deeper than `indent` (comments
// included: a comment line inside a block scalar is its text), or `at`.
std::size_t last_inside(const std::vector<Line>& lines, std::size_t at, std::size_t indent, std::size_t stop) {
  std::size_t last = at;
  for (std::size_t i = at + 1; i < stop; ++i)
    if (!lines[i].blank && lines[i].indent > indent) last = i;
  return last;
}

std::optional<std::size_t> first_content_indent(const std::vector<Line>& lines, std::size_t from, std::size_t stop) {
  for (std::size_t i = from; i < stop; ++i)
    if (content(lines[i])) return lines[i].indent;
  return std::nullopt;
}

std::string newline_of(std::string_view text) { return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// The document `text` holds: a mapping, or none for an empty file.
Value document_of(std::string_view text) {
  if (!text::valid_utf8(text)) throw EditError("it is not UTF-8 text");
  Value doc;
  try {
    doc = yaml::load(text);
  } catch (const std::exception& e) {
    throw EditError(std::string("it is not YAML that murvel can read (") + e.what() + ")");
  }
  if (!doc.is_none() && !doc.is_dict()) throw EditError("it is not a mapping of hooks");
  return doc;
}

// The "commands" mapping of the hook `hook` in `doc`, or none.
const Dict* commands_at(const Value& doc, std::string_view hook) {
  const Value* body = doc.is_dict() ? doc.as_dict().get(hook) : nullptr;
  const Value* commands = body && body->is_dict() ? body->as_dict().get("commands") : nullptr;
  return commands && commands->is_dict() ? &commands->as_dict() : nullptr;
}

// `doc` without murvel's commands, and without a hook's "commands" or a hook
// murvel's command leaves empty.
Value stripped(Value doc) {
  if (!doc.is_dict()) return doc;
  std::vector<std::string> emptied;
  for (auto& [hook, body] : doc.as_dict()) {
    const std::vector<std::string> keys = hook.is_str() ? command_keys(doc, hook.as_str()) : std::vector<std::string>{};
    if (keys.empty()) continue;
    Value* commands = body.as_dict().get("commands");
    for (const std::string& key : keys) commands->as_dict().erase(key);
    if (commands->as_dict().empty()) body.as_dict().erase("commands");
    if (body.as_dict().empty() && hook.is_str()) emptied.push_back(hook.as_str());
  }
  for (const auto& hook : emptied) doc.as_dict().erase(hook);
  return doc;
}

// `doc` with an empty "commands" of a hook, and an empty hook, left out:
// a key that is there with nothing says what its absence says.
Value without_empty(Value doc) {
  if (!doc.is_dict()) return doc;
  auto empty = [](const Value* v) { return v && (v->is_none() || (v->is_dict() && v->as_dict().empty())); };
  std::vector<Value> hooks;
  for (auto& [hook, body] : doc.as_dict()) {
    if (body.is_dict() && empty(body.as_dict().get("commands"))) body.as_dict().erase("commands");
    if (empty(&body)) hooks.push_back(hook);
  }
  for (const Value& hook : hooks) doc.as_dict().erase(hook);
  return doc;
}

// Noted in murvel's command when murvel ended the file's last line to put the
// command after it: taking the command out takes that line end away again.
constexpr std::string_view ENDED_LINE_NOTE = "# murvel ended the line above; the line end goes with this command";

// The entry of murvel's command at `indent` (one level: `unit`); `ended_line`:
// murvel ended the line before it.
std::string entry_text(std::string_view run, std::size_t indent, std::size_t unit, const std::string& nl,
                       bool ended_line) {
  std::string out = spaces(indent) + "\"" + std::string(COMMAND_NAME) + "\":" + nl;
  out += spaces(indent + unit) +
         "# murvel's commit gate and post-commit step, for when lefthook has written its hooks again; "
         "`murvel setup remove` takes it out" +
         nl;
  if (ended_line) out += spaces(indent + unit) + std::string(ENDED_LINE_NOTE) + nl;
  out += spaces(indent + unit) + "run: |" + nl;
  for (const std::string& line : text::splitlines(run)) out += spaces(indent + 2 * unit) + line + nl;
  return out;
}

// The indentation step the file uses (that of its first indented line), or 2.
std::size_t unit_of(const std::vector<Line>& lines) {
  for (const Line& line : lines)
    if (content(line) && line.indent > 0) return line.indent;
  return 2;
}

// The line at the top level whose key is `hook`, if any; a second one is
// refused (lefthook would read only one).
std::optional<std::size_t> top_key(const std::vector<Line>& lines, std::string_view hook) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!content(lines[i]) || lines[i].indent != 0) continue;
    auto k = key_of(lines[i]);
    if (!k || k->key != hook) continue;
    if (found) throw EditError(std::string(hook) + " is there twice");
    found = i;
  }
  return found;
}

// The text with murvel's command added in `hook` (known not to hold it).
std::string inserted(std::string_view text, std::string_view hook, std::string_view run) {
  const std::vector<Line> lines = lines_of(text);
  const std::string nl = newline_of(text);
  const std::size_t unit = unit_of(lines);
  const std::string note = " " + std::string(ADDED_NOTE);
  std::optional<std::size_t> at = top_key(lines, hook);
  if (!at) {
    std::string out(text);
    const bool ended = !out.empty() && out.back() != '\n';
    if (ended) out += nl;
    out += std::string(hook) + ":" + note + nl + spaces(unit) + "commands:" + note + nl +
           entry_text(run, 2 * unit, unit, nl, ended);
    return out;
  }
  auto hook_key = key_of(lines[*at]);
  if (!opens_block(*hook_key)) throw EditError(std::string(hook) + " is not written as a block of keys");
  const std::size_t hook_stop = block_end(lines, *at, 0, lines.size());
  const std::size_t child = first_content_indent(lines, *at + 1, hook_stop).value_or(unit);
  std::optional<std::size_t> commands;
  for (std::size_t i = *at + 1; i < hook_stop; ++i) {
    if (!content(lines[i]) || lines[i].indent != child) continue;
    if (auto k = key_of(lines[i]); k && k->key == "commands") {
      if (!opens_block(*k)) throw EditError(std::string(hook) + ".commands is not written as a block of keys");
      commands = i;
      break;
    }
  }
  std::size_t after;
  std::size_t entry_indent;
  if (commands) {
    const std::size_t stop = block_end(lines, *commands, child, hook_stop);
    entry_indent = first_content_indent(lines, *commands + 1, stop).value_or(child + unit);
    after = last_inside(lines, *commands, child, stop);
  } else {
    after = last_inside(lines, *at, 0, hook_stop);
    entry_indent = child + unit;
  }
  const std::size_t cut = lines[after].end;
  std::string head(text.substr(0, cut));
  const bool ended = !head.empty() && head.back() != '\n';
  if (ended) head += nl;
  std::string addition = entry_text(run, entry_indent, unit, nl, ended);
  if (!commands) addition = spaces(child) + "commands:" + note + nl + addition;
  return head + addition + std::string(text.substr(cut));
}

// The hook whose "commands" hold the key line `at` as one of its entries,
// or nothing for a line elsewhere.
std::optional<std::string> hook_of_entry(const std::vector<Line>& lines, std::size_t at) {
  auto parent = [&lines](std::size_t of) -> std::optional<std::size_t> {
    for (std::size_t j = of; j-- > 0;)
      if (content(lines[j]) && lines[j].indent < lines[of].indent) return j;
    return std::nullopt;
  };
  if (lines[at].indent == 0) return std::nullopt;
  const std::optional<std::size_t> commands = parent(at);
  if (!commands || lines[*commands].indent == 0) return std::nullopt;
  const std::optional<KeyLine> ck = key_of(lines[*commands]);
  if (!ck || ck->key != "commands") return std::nullopt;
  const std::optional<std::size_t> hook = parent(*commands);
  if (!hook || lines[*hook].indent != 0) return std::nullopt;
  const std::optional<KeyLine> hk = key_of(lines[*hook]);
  return hk ? std::optional<std::string>(hk->key) : std::nullopt;
}

// The text without murvel's entries (COMMAND_NAME, and the keys of `doc`'s
// hooks that command_keys finds renamed), and without a key murvel added
// that is left empty.
std::string removed(std::string_view text, const Value& doc) {
  std::vector<std::pair<std::string, std::string>> renamed;  // hook, key
  if (doc.is_dict())
    for (const auto& [hook, body] : doc.as_dict())
      if (hook.is_str())
        for (const std::string& key : command_keys(doc, hook.as_str()))
          if (key != COMMAND_NAME) renamed.emplace_back(hook.as_str(), key);
  std::string out(text);
  // Where the text ended before murvel ended its last line (ENDED_LINE_NOTE):
  // when nothing follows it once murvel's lines are out, that line end goes.
  std::optional<std::size_t> ended_at;
  for (;;) {
    const std::vector<Line> lines = lines_of(out);
    bool changed = false;
    for (std::size_t i = 0; i < lines.size() && !changed; ++i) {
      auto k = key_of(lines[i]);
      if (!k) continue;
      bool ours = k->key == COMMAND_NAME;
      if (!ours && !renamed.empty())
        if (const std::optional<std::string> hook = hook_of_entry(lines, i))
          ours = std::find(renamed.begin(), renamed.end(), std::pair{*hook, k->key}) != renamed.end();
      const bool added = k->rest == ADDED_NOTE && (k->key == "commands" || lines[i].indent == 0);
      if (!ours && !added) continue;
      std::size_t stop = i + 1;
      if (ours) {
        while (stop < lines.size() && !lines[stop].blank && lines[stop].indent > lines[i].indent) ++stop;
      } else {
        // A key murvel added goes once it holds nothing deeper.
        std::size_t next = i + 1;
        while (next < lines.size() && lines[next].blank) ++next;
        if (next < lines.size() && lines[next].indent > lines[i].indent) continue;
      }
      const std::size_t begin = lines[i].begin;
      const std::size_t end = stop < lines.size() ? lines[stop].begin : out.size();
      bool ends_line = false;
      for (std::size_t j = i + 1; ours && j < stop; ++j) ends_line = ends_line || lines[j].body == ENDED_LINE_NOTE;
      if (ends_line) {
        ended_at = begin;
      } else if (ended_at && *ended_at >= end) {
        *ended_at -= end - begin;
      } else if (ended_at && *ended_at > begin) {
        ended_at = begin;
      }
      out.erase(begin, end - begin);
      changed = true;
    }
    if (!changed) break;
  }
  if (ended_at && *ended_at == out.size() && !out.empty() && out.back() == '\n') {
    out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
  }
  return out;
}

}  // namespace

namespace {

// The first of `names` present in `root` (a link included), or nothing.
std::optional<stdfs::path> first_present(const stdfs::path& root, const std::array<std::string_view, 15>& names) {
  for (std::string_view name : names) {
    const stdfs::path path = root / std::string(name);
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(path, ec))) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> find(const stdfs::path& root) { return first_present(root, CONFIG_NAMES); }

bool is_murvels_run(std::string_view run) {
  for (std::string_view script : {scripts::PRE_COMMIT_SCRIPT_PATH, scripts::POST_COMMIT_SCRIPT_PATH})
    if (run.find("_murvel_script=" + std::string(script) + "\n") != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> command_keys(const Value& doc, std::string_view hook) {
  std::vector<std::string> out;
  const Dict* commands = commands_at(doc, hook);
  if (!commands) return out;
  for (const auto& [key, body] : *commands) {
    if (!key.is_str()) continue;
    const Value* run = body.is_dict() ? body.as_dict().get("run") : nullptr;
    if (key.as_str() == COMMAND_NAME || (run && run->is_str() && is_murvels_run(run->as_str())))
      out.push_back(key.as_str());
  }
  return out;
}

namespace {

// The run text of murvel's command at `hook` in `doc` (the one under
// COMMAND_NAME first), or none.
const Value* command_run(const Value& doc, std::string_view hook) {
  std::vector<std::string> keys = command_keys(doc, hook);
  std::stable_partition(keys.begin(), keys.end(), [](const std::string& k) { return k == COMMAND_NAME; });
  for (const std::string& key : keys) {
    const Value* ours = commands_at(doc, hook)->get(key);
    const Value* run = ours->is_dict() ? ours->as_dict().get("run") : nullptr;
    if (run && run->is_str()) return run;
  }
  return nullptr;
}

}  // namespace

bool is_yaml(const stdfs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".yml" || ext == ".yaml";
}

std::string with_command(std::string_view text, std::string_view hook, std::string_view run) {
  const Value before = document_of(text);
  const Value wanted_run(std::string{run});
  if (before.is_dict()) {
    // One command of murvel's, under its own key or one the user gave it.
    const std::vector<std::string> keys = command_keys(before, hook);
    const Value* ours = keys.size() == 1 ? commands_at(before, hook)->get(keys.front()) : nullptr;
    if (ours && ours->is_dict() && ours->as_dict().size() == 1 && ours->as_dict().get("run") &&
        *ours->as_dict().get("run") == wanted_run)
      return std::string(text);
    if (!keys.empty()) {
      // An older text of murvel's, one edited by hand, or more than one:
      // put back as murvel writes it. The other hook's command goes out and
      // back in with it, unchanged.
      std::string out = without_commands(text);
      for (const auto& [key, value] : before.as_dict())
        if (key.is_str() && key.as_str() != hook)
          if (const Value* r = command_run(before, key.as_str())) out = with_command(out, key.as_str(), r->as_str());
      return with_command(out, hook, run);
    }
  }
  std::string out = inserted(text, hook, run);
  // Read back: the same document plus murvel's command, and nothing else.
  Value expected = before.is_dict() ? before : Value(Dict{});
  Dict& doc = expected.as_dict();
  if (!doc.get(hook) || !doc.get(hook)->is_dict()) doc.set(hook, Value(Dict{}));
  Dict& hook_body = doc.get(hook)->as_dict();
  if (!hook_body.get("commands") || !hook_body.get("commands")->is_dict()) hook_body.set("commands", Value(Dict{}));
  Dict entry;
  entry.set("run", wanted_run);
  hook_body.get("commands")->as_dict().set(COMMAND_NAME, Value(std::move(entry)));
  Value after;
  try {
    after = document_of(out);
  } catch (const EditError&) {
    throw EditError("murvel's command could not be added without changing what the file says");
  }
  if (!(after == expected)) throw EditError("murvel's command could not be added without changing what the file says");
  return out;
}

std::string without_commands(std::string_view text) {
  const Value before = document_of(text);
  const Value bare = stripped(before);
  if (bare == before) return std::string(text);
  std::string out = removed(text, before);
  Value after;
  try {
    after = document_of(out);
  } catch (const EditError&) {
    throw EditError("murvel's commands could not be taken out without changing what the file says");
  }
  const Value expected = without_empty(bare);
  const Value got = after.is_none() ? Value(Dict{}) : without_empty(after);
  if (!(got == (expected.is_none() ? Value(Dict{}) : expected)))
    throw EditError("murvel's commands could not be taken out without changing what the file says");
  return out;
}

std::string without_command(std::string_view text, std::string_view hook) {
  const Value before = document_of(text);
  if (!before.is_dict()) return std::string(text);
  if (command_keys(before, hook).empty()) return std::string(text);
  std::string out = without_commands(text);
  for (const auto& [key, value] : before.as_dict())
    if (key.is_str() && key.as_str() != hook)
      if (const Value* r = command_run(before, key.as_str())) out = with_command(out, key.as_str(), r->as_str());
  return out;
}

std::string without_added_notes(std::string_view text) {
  std::string out(text);
  const std::vector<Line> lines = lines_of(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::optional<KeyLine> k = key_of(*line);
    if (!k || k->rest != ADDED_NOTE || !(k->key == "commands" || line->indent == 0)) continue;
    // "<key>: # added by murvel ..." keeps "<key>:" and its line end.
    std::size_t from = line->body.rfind(ADDED_NOTE);
    while (from > 0 && (line->body[from - 1] == ' ' || line->body[from - 1] == '\t')) --from;
    const std::size_t at = line->begin + line->indent;
    out.erase(at + from, line->body.size() - from);
  }
  return out;
}

bool added_by_murvel(std::string_view text, std::string_view hook) {
  try {
    const std::vector<Line> lines = lines_of(text);
    const std::optional<std::size_t> at = top_key(lines, hook);
    if (!at) return false;
    const std::optional<KeyLine> k = key_of(lines[*at]);
    return k && k->rest == ADDED_NOTE;
  } catch (const EditError&) {
    return false;
  }
}

bool runs_command(const Value& doc, std::string_view hook, std::string_view needle) {
  for (const std::string& key : command_keys(doc, hook)) {
    const Value* ours = commands_at(doc, hook)->get(key);
    const Value* run = ours->is_dict() ? ours->as_dict().get("run") : nullptr;
    if (run && run->is_str() && run->as_str().find(needle) != std::string::npos) return true;
  }
  return false;
}

std::optional<stdfs::path> find_local(const stdfs::path& root) { return first_present(root, LOCAL_CONFIG_NAMES); }

namespace {

// Whether lefthook's YAML reads the plain scalar `text` as a boolean.
bool lefthook_bool(std::string_view text) {
  for (std::string_view b : {"true", "True", "TRUE", "false", "False", "FALSE"})
    if (text == b) return true;
  return false;
}

// `typed` (read as YAML 1.1) with each boolean that `plain` (the same
// document, every scalar as text) writes otherwise than lefthook's booleans
// put back as that text. Where the two differ in shape (a merge key), `typed`
// stands.
Value as_lefthook_reads(Value typed, const Value& plain) {
  if (typed.is_bool()) return plain.is_str() && !lefthook_bool(plain.as_str()) ? Value(plain.as_str()) : typed;
  if (typed.is_list() && plain.is_list() && typed.as_list().size() == plain.as_list().size()) {
    for (std::size_t i = 0; i < typed.as_list().size(); ++i)
      typed.as_list()[i] = as_lefthook_reads(std::move(typed.as_list()[i]), plain.as_list()[i]);
  } else if (typed.is_dict() && plain.is_dict() && typed.as_dict().size() == plain.as_dict().size()) {
    auto from = plain.as_dict().begin();
    for (auto& item : typed.as_dict()) {
      item.second = as_lefthook_reads(std::move(item.second), from->second);
      ++from;
    }
  }
  return typed;
}

}  // namespace

Value load(std::string_view text) { return as_lefthook_reads(yaml::load(text), yaml::load_text(text)); }

std::vector<stdfs::path> extends_of(const Value& doc, const stdfs::path& root) {
  std::vector<stdfs::path> out;
  const Value* extends = doc.is_dict() ? doc.as_dict().get("extends") : nullptr;
  if (!extends || !extends->is_list()) return out;
  for (const Value& entry : extends->as_list()) {
    if (!entry.is_str() || entry.as_str().empty() || entry.as_str().find_first_of("*?[{") != std::string::npos)
      continue;
    const stdfs::path path(entry.as_str());
    out.push_back((path.is_absolute() ? path : root / path).lexically_normal());
  }
  return out;
}

namespace {

// A value of a skip or only key, shortly, as the file writes it.
std::string shown_value(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_str()) return v.as_str();
  std::vector<std::string> parts;
  if (v.is_list())
    for (const Value& entry : v.as_list()) parts.push_back(shown_value(entry));
  if (v.is_dict())
    for (const auto& [key, value] : v.as_dict())
      parts.push_back((key.is_str() ? key.as_str() : std::string("?")) + ": " + shown_value(value));
  return v.is_list() ? "[" + text::join(parts, ", ") + "]" : text::join(parts, ", ");
}

// The entries of a skip or only list, by what they depend on.
struct Entries {
  std::vector<std::string> hits;    // branch globs the current branch matches
  std::vector<std::string> others;  // branch globs it does not match
  std::vector<std::string> states;  // "merge", "rebase", "merge-commit"
  std::vector<std::string> runs;    // commands
};

Entries entries_of(const List& list, const std::optional<std::string>& branch) {
  Entries out;
  for (const Value& entry : list) {
    if (entry.is_str() &&
        (entry.as_str() == "merge" || entry.as_str() == "rebase" || entry.as_str() == "merge-commit")) {
      out.states.push_back(entry.as_str());
      continue;
    }
    if (!entry.is_dict()) continue;  // lefthook reads no other entry
    if (const Value* ref = entry.as_dict().get("ref"); ref && ref->is_str()) {
      const bool hit = branch && (*branch == ref->as_str() || fnmatch::fnmatch(*branch, ref->as_str()));
      (hit ? out.hits : out.others).push_back(ref->as_str());
    } else if (const Value* run = entry.as_dict().get("run"); run && run->is_str()) {
      out.runs.push_back(run->as_str());
    }
  }
  return out;
}

// A skip or only value as a list: one state ("merge") stands for a list of it.
List listed(const Value& value) { return value.is_list() ? value.as_list() : List{value}; }

// "during a merge or a rebase", "when HEAD is a merge commit" (lefthook's
// "merge-commit": the commit HEAD is when the hook runs has two parents).
std::string during(const std::vector<std::string>& states) {
  std::vector<std::string> each;
  bool merge_commit = false;
  for (const std::string& state : states) {
    if (state == "merge-commit") merge_commit = true;
    else each.push_back("a " + state);
  }
  std::vector<std::string> when;
  if (!each.empty()) when.push_back("during " + text::join(each, " or "));
  if (merge_commit) when.push_back("when HEAD is a merge commit");
  return text::join(when, ", or ");
}

std::string this_branch(const std::optional<std::string>& branch) {
  return branch ? "on this branch (" + *branch + ")" : "on this branch";
}

// How a `skip` value skips a commit on `branch`.
SkipFinding skip_by_skip(const Value& value, const std::optional<std::string>& branch) {
  if (value.is_bool()) return {value.as_bool() ? Skips::Always : Skips::Never, "", "", "", false};
  if (!value.is_list() && !value.is_str()) return {};
  const Entries e = entries_of(listed(value), branch);
  if (!e.hits.empty()) return {Skips::Always, "", "", this_branch(branch), false};
  std::vector<std::string> when;
  if (!e.states.empty()) when.push_back(during(e.states));
  if (!e.others.empty()) when.push_back("on branch " + text::join(e.others, " or "));
  for (const std::string& run : e.runs) when.push_back("when `" + run + "` succeeds");
  if (when.empty()) return {};
  return {Skips::Sometimes, "", "", text::join(when, ", or "), !e.runs.empty()};
}

// How an `only` value skips a commit on `branch`.
SkipFinding skip_by_only(const Value& value, const std::optional<std::string>& branch) {
  if (value.is_bool()) return {value.as_bool() ? Skips::Never : Skips::Always, "", "", "", false};
  if (!value.is_list() && !value.is_str()) return {};
  const Entries e = entries_of(listed(value), branch);
  if (!e.hits.empty()) return {Skips::Sometimes, "", "", "on branches other than " + text::join(e.hits, " or "), false};
  if (!e.runs.empty())
    return {Skips::Sometimes, "", "", "unless `" + text::join(e.runs, "` or `") + "` succeeds", true};
  if (!e.others.empty()) return {Skips::Always, "", "", this_branch(branch), false};
  if (!e.states.empty()) return {Skips::Always, "", "", "except " + during(e.states), false};
  // No entry lefthook can match ("only: yes", "only: []"): it never runs the command.
  return {Skips::Always, "", "", "", false};
}

}  // namespace

namespace {

// The key of murvel's command at `hook` as the configuration (the first of
// `files`) names it: COMMAND_NAME, or the name the user gave it.
std::string command_name(const std::vector<ReadConfig>& files, std::string_view hook) {
  const std::vector<std::string> keys = files.empty() ? std::vector<std::string>{} : command_keys(files[0].doc, hook);
  if (keys.empty() || std::find(keys.begin(), keys.end(), COMMAND_NAME) != keys.end()) return std::string(COMMAND_NAME);
  return keys.front();
}

// The value the last of `files` that sets `key` on the hook `hook` (on
// murvel's command there, `command`, when `on_command`) gives it, with that
// file's name; nothing when none does.
std::pair<const Value*, const std::string*> last_set(const std::vector<ReadConfig>& files, std::string_view hook,
                                                     bool on_command, std::string_view key,
                                                     std::string_view command = COMMAND_NAME) {
  std::pair<const Value*, const std::string*> out{nullptr, nullptr};
  for (const ReadConfig& f : files) {
    const Value* body = f.doc.is_dict() ? f.doc.as_dict().get(hook) : nullptr;
    if (body && on_command) {
      const Value* commands = body->is_dict() ? body->as_dict().get("commands") : nullptr;
      body = commands && commands->is_dict() ? commands->as_dict().get(command) : nullptr;
    }
    const Value* set = body && body->is_dict() ? body->as_dict().get(key) : nullptr;
    if (set && !set->is_none()) out = {set, &f.name};
  }
  return out;
}

// A list of names as lefthook reads `tags` and `exclude_tags`: a list of
// them, or one name.
std::vector<std::string> names_of(const Value* value) {
  std::vector<std::string> out;
  if (value && value->is_str()) out.push_back(value->as_str());
  if (value && value->is_list())
    for (const Value& entry : value->as_list())
      if (entry.is_str()) out.push_back(entry.as_str());
  return out;
}

// Whether the hook's `exclude_tags` names murvel's command or one of its
// tags: lefthook then never runs it.
SkipFinding excluded(const std::vector<ReadConfig>& files, std::string_view hook, const std::string& command) {
  const auto [exclude, file] = last_set(files, hook, false, "exclude_tags");
  if (!exclude) return {};
  std::vector<std::string> tags = names_of(last_set(files, hook, true, "tags", command).first);
  tags.push_back(command);
  for (const std::string& name : names_of(exclude)) {
    if (std::find(tags.begin(), tags.end(), name) == tags.end()) continue;
    const std::string what = name == command ? "its " : "a tag of its ";
    return {Skips::Always,
            *file,
            *file + " sets exclude_tags: " + shown_value(*exclude) + " on " + std::string(hook) + ", which names " +
                what + command + " command",
            "",
            false,
            "take that key out of " + *file};
  }
  return {};
}

// Whether a file laid over the configuration replaces the `run` text of
// murvel's command there: lefthook then runs that text in its stead.
SkipFinding run_replaced(const std::vector<ReadConfig>& files, std::string_view hook, const std::string& command) {
  if (files.empty()) return {};
  const std::vector<ReadConfig> first(files.begin(), files.begin() + 1);
  const Value* ours = last_set(first, hook, true, "run", command).first;
  const auto [run, file] = last_set(files, hook, true, "run", command);
  if (!ours || !run || *run == *ours) return {};
  return {Skips::Always,
          *file,
          *file + " replaces the run of " + std::string(hook) + "'s " + command + " command",
          "",
          false,
          "take that key out of " + *file};
}

}  // namespace

SkipFinding skip_of(const std::vector<ReadConfig>& files, std::string_view hook,
                    const std::optional<std::string>& branch) {
  SkipFinding worst;
  const std::string name(hook), command = command_name(files, hook);
  for (const bool on_command : {false, true}) {
    for (const std::string_view key : {"skip", "only"}) {
      const auto [value, file] = last_set(files, hook, on_command, key, command);
      if (!value) continue;
      SkipFinding found = key == "skip" ? skip_by_skip(*value, branch) : skip_by_only(*value, branch);
      if (found.skips <= worst.skips) continue;
      found.file = *file;
      found.said = *file + " sets " + std::string(key) + ": " + shown_value(*value) + " on " + name +
                   (on_command ? "'s " + command + " command" : "");
      found.fix = "take that key out of " + *file + " (or set it false)";
      worst = std::move(found);
    }
  }
  for (SkipFinding found : {excluded(files, hook, command), run_replaced(files, hook, command)})
    if (found.skips > worst.skips) worst = std::move(found);
  return worst;
}

bool is_lefthook_hook(std::string_view hook_text, std::string_view hook) {
  if (hook_text.find("lefthook") == std::string_view::npos) return false;
  const std::string name(hook);
  return hook_text.find("run \"" + name + "\"") != std::string_view::npos ||
         hook_text.find("run " + name) != std::string_view::npos;
}

namespace {

bool executable_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `program` is an executable file in a folder of the PATH.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path || program.empty() || program.find('/') != std::string::npos) return false;
  for (const std::string& dir : text::split(path, ":"))
    if (!dir.empty() && executable_file(stdfs::path(dir) / program)) return true;
  return false;
}

// The words of a shell line, quotes taken off (no expansion).
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The names lefthook's hook puts into the paths under node_modules:
// the system and the processor as `uname` and `uname -m` name them.
std::string expanded(std::string text, const stdfs::path& root) {
  struct utsname u {};
  std::string os, cpu;
  if (::uname(&u) == 0) {
    os = text::lower(u.sysname);
    cpu = u.machine;
    if (cpu == "aarch64") cpu = "arm64";
    if (cpu == "x86_64") cpu = "x64";
  }
  const std::pair<std::string_view, std::string> names[] = {{"${dir}", root.string()}, {"$dir", root.string()},
                                                            {"${osArch}", os},         {"$osArch", os},
                                                            {"${cpuArch}", cpu},       {"$cpuArch", cpu}};
  for (const auto& [name, value] : names)
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// Whether the test of one `if`/`elif` line of lefthook's hook (its words
// after the keyword, up to the redirections) finds lefthook.
bool place_has_lefthook(const std::vector<std::string>& test, const stdfs::path& root) {
  if (test.empty()) return false;
  const std::string& first = test.front();
  if (first == "test" && test.size() >= 3 && test[1] == "-n")
    return test[2] == "$LEFTHOOK_BIN" && std::getenv("LEFTHOOK_BIN") && *std::getenv("LEFTHOOK_BIN");
  if (first == "test" && test.size() >= 3 && test[1] == "-f") {
    std::error_code ec;
    return stdfs::is_regular_file(expanded(test[2], root), ec);
  }
  if (first == "test" || first == "[") return false;  // the hook's own switches (LEFTHOOK=0, verbose)
  if (first == "command" && test.size() >= 3 && test[1] == "-v") return on_path(test[2]);
  if (!first.empty() && first[0] == '/') return executable_file(first);
  if (first == "yarn" || first == "pnpm") {
    std::error_code ec;
    return on_path(first) && (stdfs::is_regular_file(root / "node_modules/.bin/lefthook", ec) ||
                              (first == "yarn" && stdfs::is_regular_file(root / ".pnp.cjs", ec)));
  }
  if (first.find('$') != std::string::npos) return true;  // a place murvel cannot name: not doubted
  return on_path(first);
}

}  // namespace

bool finds_lefthook(std::string_view hook_text, const stdfs::path& root) {
  if (hook_text.find("Can't find lefthook") == std::string_view::npos) return true;
  for (const std::string& raw : text::splitlines(hook_text)) {
    std::vector<std::string> words = shell_words(text::strip(raw));
    if (words.size() < 2 || (words[0] != "if" && words[0] != "elif")) continue;
    words.erase(words.begin());
    // Up to the redirections and the end of the test.
    std::vector<std::string> test;
    for (const std::string& w : words) {
      if (w == ";" || w == "then" || w.find('>') != std::string::npos) break;
      test.push_back(w);
    }
    if (place_has_lefthook(test, root)) return true;
  }
  return false;
}

}  // namespace murvel::lefthook_config
