// The staged-impact engine at commit scale: the impact of 5,000 changed paths
// against a cached map of 2,000 elements (8,000 file entries plus directory
// entries) and 500 rules, each with a scope and two file patterns. Timed as
// a caller sees it (cache files read and parsed, both indexes built, every
// path analysed) and in its parts.
//
// Usage: impact_bench [changed paths] [elements] [rules]   (default 5000 2000 500)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/impact_index.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;
using murvel::bench::median;
using murvel::bench::seconds;

// Generates a map and a rules file in a temporary project, along with a list of changed paths,
// then runs the impact engine over them for seven rounds. Each round times the single call that
// does everything, then repeats the work step by step: load the cache, index the elements, index
// the rules, analyse the paths. The steps must keep that order, as each takes what the earlier
// ones produced. The printed counts and the exit status come from the single call, not from the
// steps.
int main(int argc, char** argv) {
  const int n_paths = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int n_elements = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int n_rules = argc > 3 ? std::atoi(argv[3]) : 500;
  const int per_module = 20;  // elements per module directory
  std::string tmpl = (stdfs::temp_directory_path() / "impact-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so root may be taken from it only after
  // this call.
  if (!mkdtemp(tmpl.data())) return 1;
  const stdfs::path root = tmpl;

  // Element 45 becomes architecture.mod2_el45 and its directory src/mod2/el45/, since 45 / 20 is
  // 2. The map, the rules and the changed paths all build names through these two lambdas, which
  // is what makes them meet.
  auto element = [&](int e) { return "architecture.mod" + std::to_string(e / per_module) + "_el" + std::to_string(e); };
  auto dir = [&](int e) { return "src/mod" + std::to_string(e / per_module) + "/el" + std::to_string(e) + "/"; };

  std::string map = "metadata:\n  generated: true\n";
  for (int e = 0; e < n_elements; ++e) {
    map += element(e) + ":\n";
    for (int k = 0; k < 4; ++k) {
      map += "  - file: " + dir(e) + "file" + std::to_string(k) + ".py\n    role: module\n";
    }
    // Every tenth element also lists its whole directory, which adds 200 entries to the 8,000
    // files at the default size.
    if (e % 10 == 0) map += "  - " + dir(e) + "\n";
  }
  map += "architecture.relationships.calls:\n  - {from: a, to: b}\n";

  // The number of sections is repeated as the loop bound and as the stride of 6 below; all three
  // must change together.
  const char* sections[] = {"principles", "adrs", "checks", "invariants", "constraints", "guardrails"};
  std::string rules = "process:\n  required_milestones: [tests-run]\n";
  for (int s = 0; s < 6; ++s) {
    rules += std::string(sections[s]) + ":\n";
    // Deals the rules out in turn, so each number lands in exactly one section: of 500 rules the
    // first two sections get 84 and the others 83.
    for (int r = s; r < n_rules; r += 6) {
      // Rule 300 gets element 2100 % 2000 = 100, with 101 as its second scope; the modulo on the
      // second wraps the last element round to 0.
      int e = (r * 7) % n_elements;
      rules += "  rule-" + std::to_string(r) + ":\n";
      rules += "    description: Rule number " + std::to_string(r) + " keeps the module boundaries intact\n";
      rules += "    scope: [" + element(e) + ", " + element((e + 1) % n_elements) + "]\n";
      rules += "    applicable_files: [\"src/mod" + std::to_string(r % (n_elements / per_module)) + "/*.py\", el" +
               std::to_string((r * 13) % n_elements) + "/file1]\n";
    }
  }
  fs::write_atomic(paths::resolve(root, "murvelmap.yaml"), map);
  fs::write_atomic(paths::resolve(root, "murvelrules.yaml"), rules);

  // 60 % exact map paths, 20 % shorter paths found by suffix, 10 % new files
  // in directories (some listed as a whole), 10 % unknown files.
  std::vector<std::string> changed;
  for (int i = 0; i < n_paths; ++i) {
    // 37 shares no factor with 2000, so at the default size 2,000 consecutive paths touch 2,000
    // different elements.
    int e = (i * 37) % n_elements;
    std::string k = std::to_string(i % 4);
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        changed.push_back(dir(e) + "file" + k + ".py");
        break;
      case 6:
      case 7:
        // Path 6 gives el222/file2.py, while the map holds src/mod11/el222/file2.py.
        changed.push_back("el" + std::to_string(e) + "/file" + k + ".py");
        break;
      case 8:
        changed.push_back(dir(e) + "new" + std::to_string(i) + ".py");
        break;
      default:
        changed.push_back("docs/unmapped/note" + std::to_string(i) + ".py");
    }
  }

  std::vector<double> t_total, t_load, t_elements, t_rules, t_analyse;
  murvel::impact_index::Impact result;
  for (int round = 0; round < 7; ++round) {
    t_total.push_back(seconds([&] { result = murvel::impact_index::impact_for_files(root, changed); }));
    // Fresh objects each round, so no step starts from an index filled by the round before.
    cache_view::CacheData cache;
    murvel::impact_index::ElementIndex elements;
    murvel::impact_index::RuleIndex rule_index;
    t_load.push_back(seconds([&] { cache = cache_view::load_cache(root); }));
    t_elements.push_back(
        seconds([&] { elements = murvel::impact_index::build_file_to_elements(cache.map_data.as_dict()); }));
    t_rules.push_back(
        seconds([&] { rule_index = murvel::impact_index::build_file_to_rules(cache.rules_data.as_dict(), elements); }));
    t_analyse.push_back(seconds([&] { murvel::impact_index::analyze_plan_impact(changed, elements, rule_index); }));
  }
  std::printf("impact_for_files: %d changed paths, %d elements, %d rules\n", n_paths, n_elements, n_rules);
  std::printf("  result: %zu elements, %zu rules, %zu unmapped, has_map %d\n", result.affected_elements.size(),
              result.applicable_rules.size(), result.unmapped_files.size(), result.has_map ? 1 : 0);
  // Each median is taken on its own, so the four parts need not add up to the total.
  std::printf("  total (median of 7):  %8.2f ms\n", median(t_total) * 1e3);
  std::printf("    load the cache:     %8.2f ms\n", median(t_load) * 1e3);
  std::printf("    element index:      %8.2f ms\n", median(t_elements) * 1e3);
  std::printf("    rule index:         %8.2f ms\n", median(t_rules) * 1e3);
  std::printf("    analyse the paths:  %8.2f ms\n", median(t_analyse) * 1e3);
  stdfs::remove_all(root);
  return result.has_map ? 0 : 1;
}
