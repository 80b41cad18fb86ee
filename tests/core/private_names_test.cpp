// What a module's header declares is either its API (a plain name) or, in a
// `detail` namespace, what only its own files and its tests reach; helpers
// nobody else needs stay in the .cpp. A leading "_" marks nothing, so no
// header names one (function, member or variable), and no other module of src/ reaches into a
// module's `detail`. A module is a header and its .cpp, plus the .cpp files of
// the same folder that have no header of their own and start with the
// header's stem (display/cache_views_state.cpp belongs to display/cache_views).
// Every file under src/murvel is read, whatever its ending: a .cpp, .cc, .cxx
// or .c file is a source, any other a header. A folder is named by its whole
// path, so services/x and hooks/x are two modules.
// The text is read as the compiler reads it (line splices joined, digraphs
// taken for the braces they stand for, attributes skipped), a macro that
// names `detail` is refused, and the objects the build produced are read
// too: an object that needs a function of another module's `detail`
// namespace reaches into it, however the source spelled the name.
// What it cannot see: a `detail` name reached without being spelled that
// leaves no symbol behind (an inline function or template found by
// argument-dependent lookup, a type reached through `auto` or `decltype`).
// Tests and benchmarks are not read. HACKING.md lists every check's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "murvel/core/regex.hpp"
#include "support/object_symbols.hpp"
#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The text with each line splice (a backslash at a line's end) joined as the
// compiler joins it; the line breaks it takes out are put back after the
// joined line, so line numbers hold.
std::string spliced(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t owed = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      std::size_t k = i + 1;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k < text.size() && text[k] == '\r') ++k;
      if (k < text.size() && text[k] == '\n') {
        ++owed;
        i = k;
        continue;
      }
    }
    out += text[i];
    if (text[i] == '\n') {
      out.append(owed, '\n');
      owed = 0;
    }
  }
  return out;
}

// Blanks each attribute (`[[...]]`, `__attribute__((...))`) of `code`, and
// writes the braces, brackets and `#` that digraphs stand for in their place
// (`<%` is `{`): the scans below then see a namespace's head and its scope as
// the compiler does. Lengths are kept, so positions hold.
void plain_tokens(std::string& code) {
  auto blank_balanced = [&](std::size_t from, char open, char close) {
    int depth = 0;
    std::size_t k = from;
    for (; k < code.size(); ++k) {
      if (code[k] == open) ++depth;
      else if (code[k] == close && --depth == 0) break;
    }
    for (std::size_t j = from; j <= k && j < code.size(); ++j)
      if (code[j] != '\n') code[j] = ' ';
  };
  static const std::pair<const char*, const char*> digraphs[] = {
      {"<%", "{ "}, {"%>", "} "}, {"<:", "[ "}, {":>", "] "}, {"%:", "# "}};
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    for (const auto& [digraph, plain] : digraphs) {
      // `<::` is `<` and `::` unless a `:` or `>` follows.
      if (code.compare(i, 2, digraph) != 0) continue;
      if (std::string(digraph) == "<:" && i + 2 < code.size() && code[i + 2] == ':' &&
          (i + 3 >= code.size() || (code[i + 3] != ':' && code[i + 3] != '>')))
        continue;
      code.replace(i, 2, plain);
    }
  }
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (code[i] == '[' && code[i + 1] == '[') {
      blank_balanced(i, '[', ']');
    } else if (code.compare(i, 13, "__attribute__") == 0 && (i == 0 || !ident_char(code[i - 1]))) {
      std::size_t k = i + 13;
      while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
      for (std::size_t j = i; j < k; ++j)
        if (code[j] != '\n') code[j] = ' ';
      if (k < code.size() && code[k] == '(') blank_balanced(k, '(', ')');
    }
  }
}

// The file's code with comments, string and character literals blanked out
// (line breaks kept, so line numbers hold), read as the compiler reads it.
std::string code_of(const std::string& raw) {
  const std::string text = spliced(raw);
  std::string out = text;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  while (i < n) {
    if (text.compare(i, 2, "//") == 0) {
      std::size_t end = text.find('\n', i);
      if (end == std::string::npos) end = n;
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      blank(i, end);
      i = end;
    } else if (text[i] == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !ident_char(text[i - 1]))) {
      std::size_t open = text.find('(', i);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      std::size_t end = text.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      blank(i, end);
      i = end;
    } else if (text[i] == '"' ||
               (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      const char quote = text[i];
      std::size_t k = i + 1;
      while (k < n && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      blank(i, k + 1);
      i = k + 1;
    } else {
      ++i;
    }
  }
  plain_tokens(out);
  return out;
}

std::string read(const stdfs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ident_before(const std::string& code, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0 && ident_char(code[begin - 1])) --begin;
  return code.substr(begin, end - begin);
}

std::string ident_at(const std::string& code, std::size_t begin) {
  std::size_t end = begin;
  while (end < code.size() && ident_char(code[end])) ++end;
  return code.substr(begin, end - begin);
}

bool is_source(const stdfs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".cpp" || ext == ".cc" || ext == ".cxx" || ext == ".c";
}

struct Tree {
  stdfs::path src;
  std::vector<stdfs::path> files;
  std::map<std::string, std::set<std::string>> stems;  // folder -> header stems
  std::set<std::string> sources;                       // "folder/stem" of each source

  // Whether another header of the folder names the module `stem` belongs to
  // (agent_briefing for agent_briefing_io).
  bool has_prefix_header(const std::string& folder, const std::string& stem) {
    for (const auto& h : stems[folder])
      if (stem.rfind(h + "_", 0) == 0) return true;
    return false;
  }

  explicit Tree(stdfs::path root = stdfs::path(MURVEL_SOURCE_DIR) / "src" / "murvel") : src(std::move(root)) {
    for (const auto& entry : stdfs::recursive_directory_iterator(src)) {
      if (!entry.is_regular_file()) continue;
      files.push_back(entry.path());
      const std::string folder = folder_of(entry.path());
      if (is_source(entry.path())) sources.insert(folder + "/" + entry.path().stem().string());
      else stems[folder].insert(entry.path().stem().string());
    }
    std::sort(files.begin(), files.end());
  }

  // The folder as its path below src/murvel ("services", "a/b").
  std::string folder_of(const stdfs::path& path) const {
    return path.parent_path().lexically_relative(src).generic_string();
  }

  std::string module_of(const stdfs::path& path) {
    const std::string folder = folder_of(path), stem = path.stem().string();
    const auto& own = stems[folder];
    // A header of its own with a source of its own (or standing alone) is a module.
    if (own.count(stem) && (is_source(path) || sources.count(folder + "/" + stem) || !has_prefix_header(folder, stem)))
      return folder + "/" + stem;
    std::string best;
    for (const auto& h : own)
      if (stem.rfind(h + "_", 0) == 0 && h.size() > best.size()) best = h;
    return folder + "/" + (best.empty() ? stem : best);
  }

  std::string where(const stdfs::path& path, const std::string& code, std::size_t at) const {
    const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return path.lexically_relative(src.parent_path()).generic_string() + ":" + std::to_string(line);
  }
};

// Each name a header declares that starts with "_", as "file:line: name".
std::vector<std::string> underscore_names(const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& path : tree.files) {
    if (is_source(path)) continue;
    const std::string code = code_of(read(path));
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '_' && std::islower(static_cast<unsigned char>(code[i + 1])) &&
          (i == 0 || !ident_char(code[i - 1]))) {
        const std::string name = ident_at(code, i);
        found.push_back(tree.where(path, code, i) + ": " + name);
        i += name.size();
      }
    }
  }
  return found;
}

TEST(PrivateNames, NoHeaderDeclaresAnUnderscoreName) {
  Tree tree;
  const std::vector<std::string> found = underscore_names(tree);
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Give these a plain name (API in the header, test-reached in `detail`, the rest in "
                                "the .cpp; a private member ends in `_`):\n"
                             << shown.str();
}

// Where a file names a `detail` namespace, and the namespaces it may be
// taken from, as full names ("murvel::ledger"), the most likely first.
struct DetailUse {
  std::size_t at;
  bool bare;                                     // `detail::x` or `namespace detail {`
  std::vector<std::vector<std::string>> owners;  // per way in: candidates, innermost first
};

struct NamespaceScan {
  std::vector<DetailUse> uses;
  std::set<std::string> opened;  // every namespace the file opens, full names
};

std::string join_names(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count && k < parts.size(); ++k) out += (k ? "::" : "") + parts[k];
  return out;
}

std::vector<std::string> split_names(const std::string& name) {
  std::vector<std::string> parts;
  for (std::size_t from = 0; from <= name.size();) {
    std::size_t cut = name.find("::", from);
    if (cut == std::string::npos) cut = name.size();
    if (cut > from) parts.push_back(name.substr(from, cut - from));
    from = cut + 2;
  }
  return parts;
}

// A name written inside `enclosing`, as C++ looks it up: in the enclosing
// namespace, then in each one around it; an absolute name only as written.
std::vector<std::string> lookup_candidates(const std::string& written, const std::vector<std::string>& enclosing) {
  if (written.rfind("::", 0) == 0) return {written.substr(2)};
  std::vector<std::string> out;
  for (std::size_t depth = enclosing.size() + 1; depth-- > 0;) {
    const std::string prefix = join_names(enclosing, depth);
    out.push_back(prefix.empty() ? written : prefix + "::" + written);
  }
  return out;
}

// Every `detail` the code names: written out (`ledger::detail::x`, `using
// namespace murvel::ledger::detail;`, `namespace murvel::ledger::detail {`),
// through a namespace alias, or bare (`detail::x`, `namespace detail {`),
// which names the `detail` of an enclosing namespace (a reopened `namespace
// murvel::ledger { ... }` in another module's file) or of one that a `using
// namespace` directive brings in.
NamespaceScan scan_namespaces(const std::string& code) {
  NamespaceScan scan;
  std::map<std::string, std::vector<std::string>> aliases;  // alias -> candidates
  std::vector<std::vector<std::string>> used;               // `using namespace` targets: candidates
  std::vector<std::vector<std::string>> scopes;             // per open brace: the names it opened
  std::vector<std::string> pending;                         // the names of a `namespace` head before its brace
  auto space = [&](std::size_t k) { return k < code.size() && std::isspace(static_cast<unsigned char>(code[k])); };
  auto enclosing = [&] {
    std::vector<std::string> all;
    for (const auto& scope : scopes) all.insert(all.end(), scope.begin(), scope.end());
    return all;
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '{') {
      scopes.push_back(pending);
      if (!pending.empty()) scan.opened.insert(join_names(enclosing(), enclosing().size()));
      pending.clear();
      continue;
    }
    if (code[i] == '}') {
      if (!scopes.empty()) scopes.pop_back();
      continue;
    }
    if (code[i] == ';') pending.clear();
    if (!ident_char(code[i]) || (i > 0 && ident_char(code[i - 1]))) continue;
    const std::string word = ident_at(code, i);
    if (word == "namespace") {
      std::size_t k = i + word.size();
      std::string name;
      while (k < code.size() && (ident_char(code[k]) || code[k] == ':' || space(k))) {
        if (!space(k)) name += code[k];
        ++k;
      }
      std::size_t before = i;
      while (before > 0 && space(before - 1)) --before;
      if (ident_before(code, before) == "using") {
        if (auto a = aliases.find(name); a != aliases.end()) used.push_back(a->second);
        else used.push_back(lookup_candidates(name, enclosing()));
      } else if (k < code.size() && code[k] == '=') {
        std::size_t t = k + 1;
        std::string target;
        while (t < code.size() && (ident_char(code[t]) || code[t] == ':' || space(t))) {
          if (!space(t)) target += code[t];
          ++t;
        }
        aliases[name] = lookup_candidates(target, enclosing());
      } else if (k < code.size() && code[k] == '{') {
        pending = split_names(name);
      }
    }
    if (word == "detail") {
      std::size_t before = i;
      while (before > 0 && space(before - 1)) --before;
      DetailUse use{i, true, {}};
      if (before >= 2 && code.compare(before - 2, 2, "::") == 0) {
        use.bare = false;
        // The qualifier as written, `::` and all: names joined by `::`, spaces
        // allowed around each `::`.
        std::string written;
        std::size_t q = before - 2;  // at the `::` before `detail`
        while (true) {
          std::size_t k = q;
          while (k > 0 && space(k - 1)) --k;
          std::string name = ident_before(code, k);
          // `return ::murvel::x`: a keyword before a leading `::` is no name.
          static const std::set<std::string> keywords = {"return", "using", "namespace", "typename", "case",
                                                         "else",   "new",   "delete",    "throw",    "co_return"};
          if (keywords.count(name)) name.clear();
          written = name + "::" + written;
          k -= name.size();
          std::size_t m = k;
          while (m > 0 && space(m - 1)) --m;
          if (name.empty() || m < 2 || code.compare(m - 2, 2, "::") != 0) break;
          q = m - 2;
        }
        written.resize(written.size() - 2);
        const std::vector<std::string> parts = split_names(written);
        if (!parts.empty() && aliases.count(parts.front())) {
          for (std::string c : aliases[parts.front()]) {
            for (std::size_t k = 1; k < parts.size(); ++k) c += "::" + parts[k];
            use.owners.push_back({c});
          }
        } else {
          // Also the head of `namespace murvel::ledger::detail {`: looked up from here.
          std::vector<std::string> outer = enclosing();
          use.owners.push_back(lookup_candidates(written, outer));
        }
      } else {
        std::vector<std::string> outer = enclosing();
        std::vector<std::string> chain;
        for (std::size_t depth = outer.size(); depth > 0; --depth) chain.push_back(join_names(outer, depth));
        use.owners.push_back(chain);
        for (const auto& u : used) use.owners.push_back(u);
      }
      scan.uses.push_back(std::move(use));
    }
    i += word.size() - 1;
  }
  return scan;
}

struct DetailReaches {
  std::map<std::string, std::string> owner;  // namespace (full name) -> the module whose header has its `detail`
  std::vector<std::string> found;            // "file:line: what"
};

DetailReaches detail_reaches(Tree& tree) {
  DetailReaches out;
  std::map<std::string, std::string>& owner = out.owner;
  std::set<std::string> known;
  std::map<stdfs::path, NamespaceScan> scans;
  for (const auto& path : tree.files) {
    const std::string code = code_of(read(path));
    NamespaceScan& scan = scans[path] = scan_namespaces(code);
    known.insert(scan.opened.begin(), scan.opened.end());
    if (is_source(path)) continue;
    for (const std::string& ns : scan.opened) {
      const std::string suffix = "::detail";
      if (ns.size() > suffix.size() && ns.compare(ns.size() - suffix.size(), suffix.size(), suffix) == 0)
        owner.emplace(ns.substr(0, ns.size() - suffix.size()), tree.module_of(path));
    }
  }
  for (const auto& path : tree.files) {
    const std::string code = code_of(read(path));
    const std::string module = tree.module_of(path);
    for (const DetailUse& use : scans[path].uses) {
      for (const auto& candidates : use.owners) {
        // Written out: the first name that exists; bare: the first that has a `detail`.
        for (const std::string& ns : candidates) {
          if (use.bare ? !owner.count(ns) : !known.count(ns)) continue;
          auto it = owner.find(ns);
          if (it != owner.end() && it->second != module)
            out.found.push_back(tree.where(path, code, use.at) + ": " + ns + "::detail belongs to " + it->second);
          break;
        }
      }
    }
  }
  return out;
}

// A name pasted together by the preprocessor (`det##ail`) is read by neither
// check, so no file of src/ pastes one.
std::vector<std::string> pasted_names(const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& path : tree.files) {
    const std::string code = code_of(read(path));
    for (const char* paste : {"##", "%:%:"})
      for (std::size_t at = code.find(paste); at != std::string::npos; at = code.find(paste, at + 2))
        found.push_back(tree.where(path, code, at));
  }
  return found;
}

// A macro that names `detail` (`#define REACH ledger::detail`, `#define
// detail x`) hides the name from the scan above, so no file of src/ defines
// one.
std::vector<std::string> macro_details(const Tree& tree) {
  static const murvel::regex::Regex define(R"(^[ \t]*#[ \t]*define\b.*\bdetail\b)");
  std::vector<std::string> found;
  for (const auto& path : tree.files) {
    const std::string code = code_of(read(path));
    std::size_t at = 0;
    for (std::size_t end; at < code.size(); at = end + 1) {
      end = code.find('\n', at);
      if (end == std::string::npos) end = code.size();
      if (define.found(std::string_view(code).substr(at, end - at))) found.push_back(tree.where(path, code, at));
    }
  }
  return found;
}

// What the compiler produced: each object of the product that needs a
// function or object of a `detail` namespace (`murvel::ledger::detail::x`)
// defined by another module's files, as "file: name, which belongs to module".
// A `detail` the owner defines inline leaves no need behind; the text scan
// above covers that.
std::vector<std::string> detail_needs(Tree& tree, const std::vector<murvel::testing::ProductObject>& objects) {
  static const murvel::regex::Regex detail(R"(^(murvel(?:::\w+)*?)::detail::)");
  std::map<std::string, std::set<std::string>> owners;       // "murvel::ledger" -> the modules defining its detail
  std::vector<std::pair<std::string, std::string>> modules;  // per object: its source and module
  for (const auto& object : objects) {
    const std::string module =
        object.source.rfind("murvel/", 0) == 0 ? tree.module_of(tree.src.parent_path() / object.source) : "";
    modules.emplace_back(object.source, module);
    for (const auto& symbol : object.symbols) {
      if (std::string("TDBRC").find(symbol.type) == std::string::npos) continue;
      if (const auto m = detail.search(murvel::testing::demangle(symbol.name))) owners[*m->groups[1]].insert(module);
    }
  }
  std::set<std::string> found;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (const auto& symbol : objects[i].symbols) {
      if (symbol.type != 'U' && symbol.type != 'w' && symbol.type != 'v') continue;
      const std::string name = murvel::testing::demangle(symbol.name);
      const auto m = detail.search(name);
      if (!m) continue;
      const auto owner = owners.find(*m->groups[1]);
      if (owner == owners.end() || owner->second.count(modules[i].second)) continue;
      std::string belongs;
      for (const auto& module : owner->second) belongs += (belongs.empty() ? "" : ", ") + module;
      found.insert("src/" + modules[i].first + ": " + name + ", which belongs to " + belongs);
    }
  }
  return {found.begin(), found.end()};
}

TEST(PrivateNames, NoMacroNamesDetail) {
  Tree tree;
  const std::vector<std::string> found = macro_details(tree);
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Write `detail` out where it is used (a macro hides it from the private-name checks):\n"
                             << shown.str();
}

TEST(PrivateNames, NoObjectNeedsAnothersDetail) {
  Tree tree;
  const std::vector<murvel::testing::ProductObject> objects = murvel::testing::product_objects();
  const std::vector<std::string> found = detail_needs(tree, objects);
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Only a module and its tests reach its `detail`; make these API:\n" << shown.str();
}

TEST(PrivateNames, NoModuleReachesIntoAnothersDetail) {
  Tree tree;
  const DetailReaches reaches = detail_reaches(tree);
  ASSERT_FALSE(reaches.owner.empty());
  ASSERT_TRUE(reaches.owner.count("murvel::ledger"));
  std::ostringstream shown;
  for (const auto& f : reaches.found) shown << f << "\n";
  EXPECT_TRUE(reaches.found.empty()) << "Only a module and its tests reach its `detail`; make these API:\n"
                                     << shown.str();
}

TEST(PrivateNames, NoNameIsPastedTogether) {
  Tree tree;
  const std::vector<std::string> found = pasted_names(tree);
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Write these names out whole (a pasted name hides from the private-name checks):\n"
                             << shown.str();
}

// On a small tree: a header of any ending, a folder of the same last name
// under another layer, and a pasted name are each seen.
TEST(PrivateNames, ReadsEveryFileByItsWholePath) {
  murvel::testing::TempDir dir;
  const stdfs::path src = dir / "murvel";
  const std::map<std::string, std::string> files = {
      {"agents/tally.hpp", "namespace murvel::tally {\nnamespace detail {\nint known();\n}\n}\n"},
      {"agents/tally.cpp", "namespace murvel::tally {\nint detail::known() { return 1; }\n}\n"},
      {"agents/tally_io.cpp", "namespace murvel::tally {\nint io() { return detail::known(); }\n}\n"},
      {"services/agents/tally_probe.cpp", "namespace murvel::tally {\nint p() { return detail::known(); }\n}\n"},
      {"services/probe.h", "namespace murvel::probe {\ninline int p() { return tally::detail::known(); }\n}\n"},
      {"services/paste.cpp", "#define REACH(ns) ns::det##ail::known()\n"},
      {"services/underscore.inc", "int _hidden();\n"},
      // Spelled as the compiler reads them: a line splice, digraph braces,
      // attributes in a namespace's head, a macro.
      {"services/spliced.cpp", "namespace murvel::probe {\nint s() {\n  return tally::deta\\\nil::known(); }\n}\n"},
      {"services/digraph.cpp", "namespace murvel::tally <%\nint d() { return detail::known(); }\n%>\n"},
      {"services/attribute.cpp",
       "namespace [[deprecated]] murvel __attribute__((visibility(\"default\"))) {\nnamespace tally {\n"
       "int a() { return detail::known(); }\n}\n}\n"},
      {"services/macro.cpp", "#define REACH murvel::tally::\\\n  detail\nint m() { return REACH::known(); }\n"},
  };
  for (const auto& [rel, text] : files) murvel::testing::write_file(src / rel, text);
  Tree tree(src);
  EXPECT_EQ(detail_reaches(tree).found,
            (std::vector<std::string>{
                "murvel/services/agents/tally_probe.cpp:2: murvel::tally::detail belongs to agents/tally",
                "murvel/services/attribute.cpp:3: murvel::tally::detail belongs to agents/tally",
                "murvel/services/digraph.cpp:2: murvel::tally::detail belongs to agents/tally",
                "murvel/services/macro.cpp:1: murvel::tally::detail belongs to agents/tally",
                "murvel/services/probe.h:2: murvel::tally::detail belongs to agents/tally",
                "murvel/services/spliced.cpp:3: murvel::tally::detail belongs to agents/tally"}));
  EXPECT_EQ(macro_details(tree), std::vector<std::string>{"murvel/services/macro.cpp:1"});
  EXPECT_EQ(pasted_names(tree), std::vector<std::string>{"murvel/services/paste.cpp:1"});
  EXPECT_EQ(underscore_names(tree), std::vector<std::string>{"murvel/services/underscore.inc:1: _hidden"});
}

}  // namespace
