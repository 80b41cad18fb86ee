/*
 * Judges a list of rules against a diff, the names of the changed files and the tree on disk.
 * evaluate_guardrails filters the rules, works out each one's configuration, check type and
 * severity, and passes them to detail::evaluate_check, which picks one of six checks by name. A
 * check answers with a small Dict, which evaluate_guardrails turns into the result the caller
 * sees. Two private exceptions carry trouble upwards: PatternTooCostly is caught pattern by
 * pattern inside the two diff checks, MalformedConfig in evaluate_check. The rules share one time
 * budget, opened at the start of evaluate_guardrails and drawn on by pattern_found, so slow
 * patterns in early rules leave less time for later ones.
 */
#include "murvel/services/constraint_judge.hpp"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "murvel/core/deadline.hpp"
#include "murvel/core/fnmatch.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"

namespace murvel::constraint_judge {

namespace stdfs = std::filesystem;

namespace {

// A configuration value of the wrong kind. The rule is then reported as not
// checked rather than guessed at.
class MalformedConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A pattern hit the match or depth limit on this diff.
class PatternTooCostly : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A decided outcome. It has no `unevaluated` key; evaluate_guardrails reads the missing key as
// false.
Dict outcome(bool passed, std::string message) {
  Dict d;
  d.emplace_new("passed", passed);
  d.emplace_new("message", std::move(message));
  return d;
}

// An undecided outcome. `passed` is false here too, so a reader that looks at that key alone
// doesn't take an unchecked rule for a satisfied one.
Dict unevaluated(std::string message) {
  Dict d;
  d.emplace_new("passed", false);
  d.emplace_new("message", std::move(message));
  d.emplace_new("unevaluated", true);
  return d;
}

// Treats an absent key and a falsy value alike, so callers can fall through to the next source or
// a default with one test.
bool is_empty(const Value* v) { return v == nullptr || !v->truthy(); }

// False for an absent value and for one that isn't text, so callers need no kind check of their
// own.
bool equals_text(const Value* v, std::string_view s) { return v && v->is_str() && v->as_str() == s; }

// A list of text from the configuration; absent or null gives the empty list.
std::vector<std::string> text_list(const Dict& config, std::string_view key) {
  // One item of the wrong kind rejects the whole list; a shortened list would let a check pass
  // without having looked at everything configured.
  std::vector<std::string> out;
  const Value* v = config.get(key);
  if (!v || v->is_none()) return out;
  if (!v->is_list()) throw MalformedConfig("'" + std::string(key) + "' must be a list");
  for (const Value& item : v->as_list()) {
    if (!item.is_str()) throw MalformedConfig("'" + std::string(key) + "' must hold text only");
    out.push_back(item.as_str());
  }
  return out;
}

// Absent and null both give empty text, which check_sibling_file_required reads as "not
// configured"; any other non-text value throws.
std::string text_value(const Dict& config, std::string_view key) {
  const Value* v = config.get(key);
  if (!v || v->is_none()) return {};
  if (!v->is_str()) throw MalformedConfig("'" + std::string(key) + "' must be text");
  return v->as_str();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) { return text::join(parts, sep); }

// --- pattern search ----------------------------------------------------------

// Whether `pattern` is found anywhere in `text`: as a multi-line regular
// expression, or literally when it does not compile. Throws PatternTooCostly.
bool pattern_found(const std::string& pattern, std::string_view text) {
  // Compiling and searching sit in separate try blocks because their failures mean different
  // things: a pattern that doesn't compile falls back to a literal search, while a search that
  // hits a limit throws PatternTooCostly. The optional carries the compiled pattern from one block
  // to the other.
  std::optional<regex::Regex> re;
  try {
    // Within what is left of the check's overall budget; none left: not run.
    const auto limit = deadline::clamp(std::chrono::milliseconds(static_cast<long long>(PATTERN_TIME_LIMIT * 1000)));
    // Thrown inside the try block, yet it leaves the function: the handler below takes
    // regex::Error only, and PatternTooCostly derives straight from std::runtime_error.
    if (limit.count() <= 0) throw PatternTooCostly(pattern);
    // The limit is in milliseconds and the engine takes seconds, so 500 ms left in the budget
    // becomes 0.5.
    const regex::Limits limits{.match = PATTERN_MATCH_LIMIT,
                               .depth = PATTERN_DEPTH_LIMIT,
                               .seconds = static_cast<double>(limit.count()) / 1000.0};
    re.emplace(regex::bounded(pattern, limits, {.multiline = true}));
  } catch (const regex::Error&) {
    // For example "foo(" has an unclosed group, so it is looked for as those four characters and
    // is found in "x = foo(1)".
    return text.find(pattern) != std::string_view::npos;
  }
  try {
    return re->search(text).has_value();
  } catch (const regex::LimitError&) {
    throw PatternTooCostly(pattern);
  }
}

std::string too_costly_message(const std::vector<std::string>& patterns) {
  std::vector<std::string> quoted;
  for (const auto& p : patterns) quoted.push_back(text::quoted(p));
  return "pattern too costly to run on this diff: " + join(quoted, ", ") + " — this constraint is not checked";
}

// The searched text of the two diff checks.
std::string searched_text(const Dict& config, std::string_view diff_text,
                          const std::vector<std::string>& changed_files) {
  // Without a usable `file_patterns` the whole diff is searched. With one, only added lines of
  // matching files count, and the text is empty when no changed file matches.
  const Value* fp = config.get("file_patterns");
  if (!is_empty(fp)) return detail::added_lines_for_files(diff_text, changed_files, text_list(config, "file_patterns"));
  return detail::added_lines(diff_text);
}

// --- paths ---------------------------------------------------------------------

// Follows symbolic links; a missing entry is false, other errors propagate.
bool path_exists(const stdfs::path& p) { return stdfs::exists(p); }

// A group lists alternatives separated by "|", and one existing path is enough. For "README.md |
// README.rst" the spaces are stripped and each name is looked up under codebase_path in turn,
// stopping at the first hit.
bool path_group_satisfied(const std::string& group, std::string_view codebase_path) {
  for (const std::string& alt : text::split(group, "|")) {
    std::string trimmed = text::strip(alt);
    if (path_exists(stdfs::path(std::string(codebase_path)) / trimmed)) return true;
  }
  return false;
}

// Joins a directory and a relative text the way a pure POSIX path does: empty
// and "." components vanish, ".." stays, an absolute text replaces the base.
std::string posix_join(std::string_view dir, std::string_view rel) {
  // A file at the top level has no directory: the text alone, kept relative.
  std::string combined =
      (!rel.empty() && rel[0] == '/') || dir.empty() ? std::string(rel) : std::string(dir) + "/" + std::string(rel);
  // Must be noted before the split, because the leading "/" only yields an empty part, which the
  // loop drops.
  bool absolute = !combined.empty() && combined[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : text::split(combined, "/")) {
    // For example "src/a" with "./../t//x.cpp" gives "src/a/../t/x.cpp".
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  std::string out;
  if (absolute) out.push_back('/');
  out.append(join(parts, "/"));
  // Nothing but empty and "." components leaves no text, and "." stands for the directory itself.
  if (out.empty()) out.push_back('.');
  return out;
}

// Empty for a name without a slash; posix_join relies on that to keep the result relative instead
// of starting it with "/".
std::string parent_of(std::string_view file) {
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash));
}

std::string last_component(std::string_view file) {
  auto slash = file.rfind('/');
  return std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

// Lines of text where LF, CR LF and a lone CR each end a line.
std::size_t count_lines(std::string_view content) {
  std::size_t lines = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') {
      ++lines;
    } else if (content[i] == '\r') {
      ++lines;
      // Steps over the LF of a CR LF pair so that the pair counts once: "a\r\nb" has one line end
      // here and gets its second line from the check after the loop.
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    }
  }
  // Text after the last line end is a line as well. So "a\nb" and "a\nb\n" both count 2, and empty
  // content counts 0.
  if (!content.empty() && content.back() != '\n' && content.back() != '\r') ++lines;
  return lines;
}

}  // namespace

// --- shared services -----------------------------------------------------------

namespace detail {

// Keeps lines that start with "+" but not with "+++", which is how a file header such as "+++
// b/x.cpp" begins.
std::string added_lines(std::string_view diff_text) {
  std::string out;
  // A flag rather than a test for empty output, since the first added line may itself be blank:
  // "+" followed by "+x" must give "\nx", not "x".
  bool first = true;
  for (const std::string& line : text::splitlines(diff_text)) {
    if (line.empty() || line[0] != '+' || line.rfind("+++", 0) == 0) continue;
    if (!first) out += '\n';
    out.append(line, 1, std::string::npos);
    first = false;
  }
  return out;
}

// Picks the wanted files first, then walks the diff once, remembering which file the current lines
// belong to.
std::string added_lines_for_files(std::string_view diff_text, const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns) {
  std::vector<std::string> matching;
  for (const auto& f : changed_files) {
    if (file_matches_patterns(f, file_patterns)) matching.push_back(f);
  }
  if (matching.empty()) return {};
  std::string out, current;
  bool first = true;
  for (const std::string& line : text::splitlines(diff_text)) {
    if (line.rfind("+++ b/", 0) == 0) {
      // Drops the six characters of "+++ b/", leaving the path in the form that is compared with
      // the changed files. The comparison below is exact.
      current = line.substr(6);
      continue;
    }
    if (line.empty() || line[0] != '+' || line.rfind("+++", 0) == 0) continue;
    // Added lines that come before the first "+++ b/" header belong to no known file and are left
    // out.
    if (current.empty()) continue;
    bool wanted = false;
    for (const auto& m : matching) {
      if (m == current) {
        wanted = true;
        break;
      }
    }
    if (!wanted) continue;
    if (!first) out += '\n';
    out.append(line, 1, std::string::npos);
    first = false;
  }
  return out;
}

bool file_matches_patterns(std::string_view filepath, const std::vector<std::string>& patterns) {
  // An empty list matches nothing, so callers for whom "no patterns" means "all files" must test
  // for that before calling.
  if (patterns.empty()) return false;
  // Decoded once and reused for every pattern in the loop.
  std::vector<char32_t> name = text::code_points(filepath);
  for (const auto& p : patterns) {
    if (fnmatch::Pattern(p).match(name)) return true;
  }
  return false;
}

// --- the six checks ---------------------------------------------------------------

Dict check_diff_must_not_contain(const Dict& config, std::string_view diff_text,
                                 const std::vector<std::string>& changed_files) {
  std::vector<std::string> patterns = text_list(config, "patterns");
  std::string searched = searched_text(config, diff_text, changed_files);
  // With nothing but blank added lines the check passes before a pattern is run, so it spends none
  // of the shared time budget.
  if (text::strip(searched).empty()) return outcome(true, "No added lines");
  std::vector<std::string> found, costly;
  for (const auto& pattern : patterns) {
    if (text::length(pattern) > MAX_PATTERN_LEN) continue;
    try {
      if (pattern_found(pattern, searched)) found.push_back(pattern);
    } catch (const PatternTooCostly&) {
      // Only this pattern is given up; the remaining ones still run, as one of them may settle the
      // check.
      costly.push_back(pattern);
    }
  }
  // A pattern that was found decides the check even when another could not
  // run; otherwise an unrun pattern leaves the check undecided.
  if (!found.empty()) return outcome(false, "Found forbidden patterns: " + join(found, ", "));
  if (!costly.empty()) return unevaluated(too_costly_message(costly));
  return outcome(true, "No forbidden patterns found");
}

}  // namespace detail

namespace {

// The mirror image of check_diff_must_not_contain: here a pattern that is absent decides the
// failure. There is no early return for empty text, so a diff without added lines is still
// searched, and an ordinary word pattern is then reported missing.
Dict check_diff_must_contain(const Dict& config, std::string_view diff_text,
                             const std::vector<std::string>& changed_files) {
  std::vector<std::string> patterns = text_list(config, "patterns");
  std::string searched = searched_text(config, diff_text, changed_files);
  std::vector<std::string> missing, costly;
  for (const auto& pattern : patterns) {
    try {
      if (!pattern_found(pattern, searched)) missing.push_back(pattern);
    } catch (const PatternTooCostly&) {
      costly.push_back(pattern);
    }
  }
  // One pattern known to be missing fails the check whatever the unrun ones would have said, so it
  // comes before the costly case. A pass needs every pattern to have run and been found.
  if (!missing.empty()) return outcome(false, "Missing required patterns: " + join(missing, ", "));
  if (!costly.empty()) return unevaluated(too_costly_message(costly));
  return outcome(true, "All required patterns found");
}

// Every group must be satisfied. The first that isn't ends the check, so the message names one
// group even if several fail; an absent or empty list passes.
Dict check_paths_must_exist(const Dict& config, std::string_view codebase_path) {
  for (const auto& group : text_list(config, "paths")) {
    if (!path_group_satisfied(group, codebase_path)) return outcome(false, "Required path not found: " + group);
  }
  return outcome(true, "All required paths exist");
}

// For each changed file that matches source_pattern, builds the expected sibling's path and looks
// for it on disk, then among the changed files. For "src/foo.cpp" and the sibling pattern
// "{name}_test.{ext}" it expects "src/foo_test.cpp".
Dict check_sibling_file_required(const Dict& config, const std::vector<std::string>& changed_files,
                                 std::string_view codebase_path) {
  std::string source_pattern = text_value(config, "source_pattern");
  std::string sibling_pattern = text_value(config, "sibling_pattern");
  if (source_pattern.empty() || sibling_pattern.empty()) return outcome(true, "No patterns configured");
  fnmatch::Pattern source(source_pattern);
  std::vector<std::string> missing;
  for (const auto& file : changed_files) {
    if (!source.match(file)) continue;
    std::string name = last_component(file);
    std::string ext, stem = name;
    auto dot = name.rfind('.');
    // Splits at the last dot only, so "a.tar.gz" gives stem "a.tar" and extension "gz". A dot at
    // the very start or end doesn't split: ".profile" and "foo." stay whole as the stem with an
    // empty extension.
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
      ext = name.substr(dot + 1);
      stem = name.substr(0, dot);
    }
    std::string sibling = text::replace_all(text::replace_all(sibling_pattern, "{name}", stem), "{ext}", ext);
    // The sibling pattern is relative to the source file's directory, so "../tests/{name}.cpp" can
    // point to a neighbouring one.
    std::string rel = posix_join(parent_of(file), sibling);
    bool present = path_exists(stdfs::path(std::string(codebase_path)) / rel);
    if (!present) {
      // A sibling that is part of the same change counts even if it isn't found on disk. The two
      // paths are compared as plain text.
      for (const auto& f : changed_files) {
        if (f == rel) {
          present = true;
          break;
        }
      }
    }
    if (!present) missing.push_back(file);
  }
  if (!missing.empty()) {
    // The message names at most the first five files. The outcome is already decided, so cutting
    // the list doesn't affect it.
    if (missing.size() > 5) missing.resize(5);
    return outcome(false, "Missing sibling files for: " + join(missing, ", "));
  }
  return outcome(true, "All source files have siblings");
}

Dict check_max_file_lines(const Dict& config, const std::vector<std::string>& changed_files,
                          std::string_view codebase_path) {
  // The limit is kept twice: as a double for comparing, so a fractional limit works, and as text
  // for the messages, so they show the value as configured.
  const Value* limit_value = config.get("max_lines");
  double limit = 500;
  std::string limit_text = "500";
  if (limit_value && !limit_value->is_none()) {
    if (!limit_value->is_number() && !limit_value->is_bool()) throw MalformedConfig("'max_lines' must be a number");
    limit = limit_value->to_double();
    limit_text = limit_value->to_text();
  }
  const Value* fp = config.get("file_patterns");
  std::vector<std::string> file_patterns;
  if (!is_empty(fp)) file_patterns = text_list(config, "file_patterns");
  std::vector<std::string> violations;
  for (const auto& file : changed_files) {
    // Without configured patterns every changed file is measured. The emptiness test is needed
    // because file_matches_patterns answers false for an empty list, which would skip them all.
    if (!file_patterns.empty() && !detail::file_matches_patterns(file, file_patterns)) continue;
    stdfs::path full = stdfs::path(std::string(codebase_path)) / file;
    // A file the change deletes, a directory, or anything unreadable is left
    // out without a message.
    std::error_code ec;
    // The error_code overloads keep a file-system error on one file from ending the evaluation,
    // unlike path_exists, which lets it propagate.
    if (!stdfs::exists(full, ec) || ec || stdfs::is_directory(full, ec)) continue;
    std::optional<std::string> read = fs::try_read(full);
    if (!read) continue;
    std::string content = std::move(*read);
    // Content that isn't valid UTF-8 is not counted as lines of text and can't cause a violation.
    if (!text::valid_utf8(content)) continue;
    std::size_t lines = count_lines(content);
    // Strictly greater: with the default of 500, a file of 500 lines passes and one of 501 is
    // reported.
    if (static_cast<double>(lines) > limit) violations.push_back(file + " (" + std::to_string(lines) + " lines)");
  }
  if (!violations.empty()) {
    if (violations.size() > 5) violations.resize(5);
    return outcome(false, "Files exceed " + limit_text + " lines: " + join(violations, ", "));
  }
  return outcome(true, "All files under " + limit_text + " lines");
}

// Triggers and required entries are paired by index: when a changed file fires triggers[i], the
// path group required[i] must be satisfied. The first failing pair ends the check.
Dict check_file_must_exist_when(const Dict& config, const std::vector<std::string>& changed_files,
                                std::string_view codebase_path) {
  std::vector<std::string> triggers = text_list(config, "trigger");
  std::vector<std::string> required = text_list(config, "required");
  if (triggers.empty() || required.empty()) return outcome(true, "No trigger/required configured");
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    const std::string& trigger = triggers[i];
    fnmatch::Pattern tokens(trigger);
    bool fires = false;
    for (const auto& file : changed_files) {
      // A trigger fires on a pattern match against the whole path, or when it equals the bare file
      // name. So "schema.sql" fires for "db/schema.sql" through the second test.
      if (tokens.match(file) || last_component(file) == trigger) {
        fires = true;
        break;
      }
    }
    if (!fires) continue;
    // Looked at only once the trigger has fired, and before required[i] is read, which would
    // otherwise run past the end. With two triggers and one required entry, the second has index 1
    // and fails here, but as long as it doesn't fire the lists may differ in length.
    if (i >= required.size()) {
      return outcome(false, "Constraint misconfigured: trigger '" + trigger + "' (index " + std::to_string(i) +
                                ") has no corresponding required entry");
    }
    if (!path_group_satisfied(required[i], codebase_path)) {
      return outcome(false, "Changed " + trigger + " but missing required: " + required[i]);
    }
  }
  return outcome(true, "All trigger conditions met");
}

// --- evaluation ---------------------------------------------------------------------

// The rule's check configuration (checkCondition, else invariantCondition,
// else defaultConfig, else {}); none when the condition text is not JSON.
std::optional<Value> parse_config(const Dict& rule) {
  // A falsy checkCondition gives way to invariantCondition, but a non-empty text is final once
  // chosen. The text "{}" parses to an empty dictionary, which evaluate_guardrails reports as
  // unevaluated without turning to defaultConfig.
  const Value* condition = rule.get("checkCondition");
  if (is_empty(condition)) condition = rule.get("invariantCondition");
  if (condition && condition->is_str() && !condition->as_str().empty()) {
    try {
      return json::parse(condition->as_str());
    } catch (const json::ParseError&) {
      return std::nullopt;
    }
  }
  if (condition && condition->is_dict() && !condition->as_dict().empty()) return *condition;
  // Returned whatever its kind, as is the parsed JSON above; the caller tests for a non-empty
  // dictionary.
  if (const Value* fallback = rule.get("defaultConfig")) return *fallback;
  return Value(Dict{});
}

}  // namespace

namespace detail {

// Turns a MalformedConfig from any of the checks into an unevaluated outcome, so one badly written
// rule doesn't stop the others. Other exceptions pass through.
Dict evaluate_check(const Value& check_type, const Dict& config, std::string_view diff_text,
                    const std::vector<std::string>& changed_files, std::string_view codebase_path) {
  const std::string type = check_type.is_str() ? check_type.as_str() : std::string();
  try {
    if (check_type.is_str()) {
      if (type == "diff_must_not_contain") return check_diff_must_not_contain(config, diff_text, changed_files);
      if (type == "diff_must_contain") return check_diff_must_contain(config, diff_text, changed_files);
      if (type == "paths_must_exist") return check_paths_must_exist(config, codebase_path);
      if (type == "sibling_file_required") return check_sibling_file_required(config, changed_files, codebase_path);
      if (type == "max_file_lines") return check_max_file_lines(config, changed_files, codebase_path);
      if (type == "file_must_exist_when") return check_file_must_exist_when(config, changed_files, codebase_path);
    }
  } catch (const MalformedConfig& e) {
    return unevaluated(std::string("malformed config: ") + e.what() + " — this constraint is not checked");
  }
  // Reached for an unknown name and for a check type that isn't text, hence to_text() in the
  // message.
  return unevaluated("unknown check_type '" + check_type.to_text() + "' — this constraint is not checked");
}

}  // namespace detail

List evaluate_guardrails(const List& rules, std::string_view diff_text, const std::vector<std::string>& changed_files,
                         std::string_view codebase_path) {
  // Must stay alive for the whole loop, as pattern_found asks for the remaining time before each
  // search. Five patterns that each use their full 2 seconds spend the 10, and the patterns after
  // them are not run.
  deadline::Scope budget(CHECK_PATTERN_BUDGET);
  List results;
  for (const Value& rule_value : rules) {
    if (!rule_value.is_dict()) continue;
    const Dict& rule = rule_value.as_dict();
    const Value* rule_type = rule.get("ruleType");
    if (!equals_text(rule_type, "constraint") && !equals_text(rule_type, "guardrail")) continue;
    const Value* status = rule.get("status");
    // An absent status counts as active, but one that is present must be one of the two texts; a
    // null status therefore skips the rule, and it gets no result.
    if (status && !equals_text(status, "active") && !equals_text(status, "accepted")) continue;

    Value slug = rule.contains("name") ? *rule.get("name") : Value("unknown");
    Value default_severity = rule.contains("defaultSeverity") ? *rule.get("defaultSeverity") : Value("warning");

    // Appends the result for the current rule. Both early exits and the normal path go through it,
    // so they all give the same five keys, and `passed` can't be true together with `unevaluated`.
    auto result = [&](bool passed, bool not_checked, const Value& severity, std::string message) {
      Dict r;
      r.emplace_new("slug", slug);
      r.emplace_new("passed", passed && !not_checked);
      r.emplace_new("unevaluated", not_checked);
      r.emplace_new("severity", severity);
      r.emplace_new("message", std::move(message));
      results.emplace_back(std::move(r));
    };

    std::optional<Value> config = parse_config(rule);
    if (!config || !config->is_dict() || config->as_dict().empty()) {
      // Uses the rule's default severity, because an override could only come from the
      // configuration that is unusable here.
      result(false, true, default_severity, "no evaluable config — this constraint is not checked");
      continue;
    }
    const Dict& cfg = config->as_dict();

    Value check_type;
    // The first non-empty candidate wins, so a check type in the configuration overrides the one
    // on the rule itself.
    for (const Value* candidate : {cfg.get("check_type"), rule.get("checkType"), rule.get("check_type")}) {
      if (!is_empty(candidate)) {
        check_type = *candidate;
        break;
      }
    }
    const Value* configured_severity = cfg.get("severity");
    Value severity = !is_empty(configured_severity) ? *configured_severity : default_severity;

    // Still none only if all three candidates were empty. A value of the wrong kind goes on to
    // evaluate_check and is reported there as unknown.
    if (check_type.is_none()) {
      result(false, true, severity, "missing check_type — this constraint is not checked");
      continue;
    }
    Dict out = detail::evaluate_check(check_type, cfg, diff_text, changed_files, codebase_path);
    const Value* passed = out.get("passed");
    const Value* not_checked = out.get("unevaluated");
    const Value* message = out.get("message");
    // Keys missing from the outcome read as false or as an empty message, which is how a decided
    // outcome gets `unevaluated` false.
    result(passed && passed->truthy(), not_checked && not_checked->truthy(), severity,
           message && message->is_str() ? message->as_str() : std::string());
  }
  return results;
}

}  // namespace murvel::constraint_judge
