// Throughput of the YAML loader and dumper on loop-state-like documents, and
// the cost of one small pointer file round trip (what a hook pays).
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "murvel/core/yaml.hpp"

using namespace murvel;

using murvel::bench::seconds;

// Dumps one large document in both key orders, then loads the resulting text with both loaders,
// and finally times a three-key document dumped and loaded in one go. The steps share `out`: the
// loaders read what the ordered dump left there, and its length is the basis of all four rates.
// The exit code is 0 only if the value from the last text load still has its waves.
int main() {
  List waves;
  for (int i = 0; i < 10000; ++i) {
    Dict w;
    w.set("id", "wave-" + std::to_string(i));
    w.set("status", i % 3 ? "done" : "pending");
    // YAML 1.1 reads a plain yes as a boolean, so this string only stays a string if it is quoted.
    w.set("acceptance", List{"tests pass", "Caf\xC3\xA9 review signed off", "yes"});
    w.set("score", 0.25 * i);
    w.set("round", i % 5);
    w.set("updated_at", "2026-03-01T09:05:00Z");
    w.set("note", std::string("a longer free text note that wraps past the eighty column limit of the ") +
                      "block layout, so that the folding code runs too");
    waves.push_back(Value(std::move(w)));
  }
  Dict root;
  root.set("slug", "add-payments");
  root.set("waves", Value(std::move(waves)));
  Value doc(std::move(root));

  const int reps = 3;
  // The first dump fills this untimed, so the timed ones do not include first-run costs.
  std::string out;
  (void)seconds([&] { out = yaml::dump(doc); });
  double t_sorted = seconds([&] {
    for (int r = 0; r < reps; ++r) out = yaml::dump(doc);
  });
  double t_ordered = seconds([&] {
    for (int r = 0; r < reps; ++r) out = yaml::dump_ordered(doc);
  });
  // Bytes of one dump times three runs, in units of a million: 2,000,000 bytes would give 6.
  double mb = out.size() * reps / 1e6;
  Value back;
  double t_load = seconds([&] {
    for (int r = 0; r < reps; ++r) back = yaml::load(out);
  });
  double t_text = seconds([&] {
    for (int r = 0; r < reps; ++r) back = yaml::load_text(out);
  });
  std::printf("document: %zu bytes, 10000 waves\n", out.size());
  std::printf("dump sorted   %6.1f MB/s\n", mb / t_sorted);
  std::printf("dump ordered  %6.1f MB/s\n", mb / t_ordered);
  std::printf("load          %6.1f MB/s\n", mb / t_load);
  std::printf("load_text     %6.1f MB/s\n", mb / t_text);

  Dict ptr;
  ptr.set("created_at", "2026-03-01T09:05:00Z");
  ptr.set("session_id", "4f6c1a2b-9e0d-4c3b-8a7f-112233445566");
  ptr.set("slug", "add-payments");
  Value small(std::move(ptr));
  // Sums the keys of each loaded value, so the results are used; three keys per round come to
  // 300000.
  std::size_t n = 0;
  const int calls = 100000;
  double t_small = seconds([&] {
    for (int r = 0; r < calls; ++r) {
      const Value loaded = yaml::load(yaml::dump(small));
      n += loaded.as_dict().size();
    }
  });
  std::printf("pointer file dump+load %6.2f us\n(%zu)\n", t_small * 1e6 / calls, n);
  return back.get("waves") ? 0 : 1;
}
