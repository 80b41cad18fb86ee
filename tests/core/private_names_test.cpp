// What a module's header declares is either its API (a plain name) or, in a
// `detail` namespace, what only its own files and its tests reach; helpers
// nobody else needs stay in the .cpp. A leading "_" marks nothing, so no
// header names one (function, member or variable), and no other module of src/ reaches into a
// module's `detail`. A module is a header and its .cpp, plus the .cpp files of
// the same folder that have no header of their own and start with the
// header's stem (display/cache_views_state.cpp belongs to display/cache_views).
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
#include <vector>

namespace {

namespace stdfs = std::filesystem;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The file's code with comments, string and character literals blanked out
// (line breaks kept, so line numbers hold).
std::string code_of(const std::string& text) {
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

struct Tree {
  stdfs::path src;
  std::vector<stdfs::path> files;
  std::map<std::string, std::set<std::string>> stems;  // folder -> header stems

  Tree() : src(stdfs::path(MURVEL_SOURCE_DIR) / "src" / "murvel") {
    for (const auto& entry : stdfs::recursive_directory_iterator(src)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      files.push_back(entry.path());
      if (ext == ".hpp") stems[entry.path().parent_path().filename().string()].insert(entry.path().stem().string());
    }
    std::sort(files.begin(), files.end());
  }

  std::string module_of(const stdfs::path& path) {
    const std::string folder = path.parent_path().filename().string(), stem = path.stem().string();
    const auto& own = stems[folder];
    if (own.count(stem)) return folder + "/" + stem;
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

// The namespace a "namespace murvel::a::b {" line opens ("b"), or none.
std::string opened_namespace(const std::string& code, std::size_t& i) {
  std::size_t k = i + 10;
  std::string full;
  while (k < code.size() && (ident_char(code[k]) || code[k] == ':')) full += code[k++];
  i = k;
  if (full.rfind("murvel::", 0) != 0) return "";
  return full.substr(full.rfind("::") + 2);
}

TEST(PrivateNames, NoHeaderDeclaresAnUnderscoreName) {
  Tree tree;
  std::vector<std::string> found;
  for (const auto& path : tree.files) {
    if (path.extension() != ".hpp") continue;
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
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Give these a plain name (API in the header, test-reached in `detail`, the rest in "
                                "the .cpp; a private member ends in `_`):\n"
                             << shown.str();
}

TEST(PrivateNames, NoModuleReachesIntoAnothersDetail) {
  Tree tree;
  // Module namespace -> the module whose header has a `detail` block in it.
  std::map<std::string, std::string> owner;
  for (const auto& path : tree.files) {
    if (path.extension() != ".hpp") continue;
    const std::string code = code_of(read(path));
    std::string ns;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code.compare(i, 10, "namespace ") != 0 || (i > 0 && ident_char(code[i - 1]))) continue;
      if (code.compare(i, 17, "namespace detail ") == 0) {
        if (!ns.empty()) owner[ns] = tree.module_of(path);
        i += 17;
        continue;
      }
      if (std::string opened = opened_namespace(code, i); !opened.empty()) ns = opened;
    }
  }
  ASSERT_FALSE(owner.empty());

  std::vector<std::string> found;
  for (const auto& path : tree.files) {
    const std::string code = code_of(read(path));
    const std::string module = tree.module_of(path);
    for (std::size_t at = code.find("::detail::"); at != std::string::npos; at = code.find("::detail::", at + 10)) {
      const std::string qualifier = ident_before(code, at);
      auto it = owner.find(qualifier);
      if (it == owner.end() || it->second == module) continue;
      found.push_back(tree.where(path, code, at) + ": " + qualifier + "::detail belongs to " + it->second);
    }
  }
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Only a module and its tests reach its `detail`; make these API:\n" << shown.str();
}

}  // namespace
