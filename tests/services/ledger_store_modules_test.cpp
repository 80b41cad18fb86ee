// The ledger's store (services/ledger and its parts: ledger_internal,
// ledger_chain, ledger_read, ledger_seal, ledger_summary) lies below every
// module of its layer that uses it: nothing it includes of the layer leads
// back to it. What has to happen above it (the archive's move of a ledger
// owed to filed commits) is handed down, never included.
//
// A module is a header and its .cpp, plus the header-less .cpp files of the
// same folder whose name starts with the header's stem (services/loop_gate.cpp
// belongs to services/loop). The includes are read as text, one
// `#include "murvel/<folder>/<file>"` a line, from the folders of the layer
// (hooks, services, display); a hand-written declaration is not seen (the
// layer checks' limits, HACKING.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;

const std::vector<std::string> STORE_LAYER_FOLDERS = {"hooks", "services", "display"};
const std::set<std::string> LEDGER_STORE = {"services/ledger",       "services/ledger_internal",
                                            "services/ledger_chain", "services/ledger_read",
                                            "services/ledger_seal",  "services/ledger_summary"};

// Module -> the modules of the layer its files include.
using StoreModuleGraph = std::map<std::string, std::set<std::string>>;

StoreModuleGraph store_layer_graph() {
  const stdfs::path src = stdfs::path(MURVEL_SOURCE_DIR) / "src" / "murvel";
  std::set<std::string> headers;
  std::vector<std::pair<std::string, stdfs::path>> files;  // "folder/stem", path
  for (const std::string& folder : STORE_LAYER_FOLDERS) {
    for (const auto& entry : stdfs::directory_iterator(src / folder)) {
      const stdfs::path& p = entry.path();
      if (p.extension() != ".cpp" && p.extension() != ".hpp") continue;
      const std::string name = folder + "/" + p.stem().string();
      if (p.extension() == ".hpp") headers.insert(name);
      files.emplace_back(name, p);
    }
  }
  auto module_of = [&](const std::string& name) {
    if (headers.count(name)) return name;
    std::string best = name;
    for (const std::string& h : headers)
      if (name.rfind(h + "_", 0) == 0 && (best == name || h.size() > best.size())) best = h;
    return best;
  };
  static const std::regex include(R"(^\s*#\s*include\s+"murvel/(\w+/\w+)\.hpp")");
  StoreModuleGraph graph;
  for (const auto& [name, path] : files) {
    const std::string from = module_of(name);
    std::istringstream lines(murvel::testing::read_file(path));
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_search(line, match, include)) continue;
      const std::string to = module_of(match[1].str());
      const std::string folder = to.substr(0, to.find('/'));
      if (to != from && std::count(STORE_LAYER_FOLDERS.begin(), STORE_LAYER_FOLDERS.end(), folder))
        graph[from].insert(to);
    }
  }
  return graph;
}

// The path from `from` to the first module of `targets` it reaches, `from`
// first; empty when it reaches none.
std::vector<std::string> store_path_to(const StoreModuleGraph& graph, const std::string& from,
                                       const std::set<std::string>& targets) {
  std::map<std::string, std::string> came_from{{from, ""}};
  std::vector<std::string> queue{from};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const auto found = graph.find(queue[i]);
    if (found == graph.end()) continue;
    for (const std::string& next : found->second) {
      if (came_from.count(next)) continue;
      came_from[next] = queue[i];
      if (targets.count(next)) {
        std::vector<std::string> path{next};
        for (std::string at = queue[i]; !at.empty(); at = came_from[at]) path.insert(path.begin(), at);
        return path;
      }
      queue.push_back(next);
    }
  }
  return {};
}

}  // namespace

TEST(LedgerStoreModules, NothingTheStoreIncludesOfItsLayerLeadsBackToIt) {
  const StoreModuleGraph graph = store_layer_graph();
  ASSERT_TRUE(graph.count("services/ledger_chain")) << "the layer's includes were not read";
  for (const std::string& part : LEDGER_STORE) {
    const auto found = graph.find(part);
    if (found == graph.end()) continue;
    for (const std::string& used : found->second) {
      if (LEDGER_STORE.count(used)) continue;
      const std::vector<std::string> back = store_path_to(graph, used, LEDGER_STORE);
      std::string cycle = part;
      for (const std::string& step : back) cycle += " -> " + step;
      EXPECT_TRUE(back.empty()) << "a module cycle through the ledger's store: " << cycle;
    }
  }
}
