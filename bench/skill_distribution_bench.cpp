// Skill distribution when nothing changed: 200 skills into 5 agent folders
// with the platform package installed (so the prune pass runs too). Every
// file is read and compared; none may be written.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "murvel/hooks/agent_briefing.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

using murvel::bench::seconds;

// Builds a throwaway root in the temp directory, makes the skill records in memory and sends them
// through one writer into five folders, once into folders without them and then ten more times.
// The modification time of one written file is taken between the two timings and compared after
// the second, so the program is a check as well as a measurement: it exits with 0 only if that
// time did not move.
int main() {
  std::string tmpl = (stdfs::temp_directory_path() / "murvel-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so root may only be built from tmpl after this
  // call.
  if (!mkdtemp(tmpl.data())) return 1;
  stdfs::path root = tmpl;
  stdfs::create_directories(root / ".agents/skills/murvel-p");
  std::ofstream(root / ".agents/skills/murvel-p/SKILL.md") << "---\nname: p\n---\nplatform\n";
  std::ofstream(root / "skills-lock.json") << R"({"skills": {"murvel-p": {}}})";

  List skills;
  for (int i = 0; i < 200; ++i) {
    Dict meta;
    meta.set("name", "Skill " + std::to_string(i));
    meta.set("description", "Does thing number " + std::to_string(i));
    Dict rec;
    rec.set("contextType", "skill:skill-" + std::to_string(i));
    rec.set("content", "---\nname: Skill " + std::to_string(i) + "\ntype: workflow\n---\n" + std::string(3000, 'x'));
    rec.set("source", "project");
    rec.set("metadata", std::move(meta));
    skills.push_back(std::move(rec));
  }
  const char* folders[] = {".claude/skills", ".gemini/skills", ".cursor/skills", ".windsurf/skills", ".agents/skills"};
  auto distribute = [&] {
    // Pruning is on for four of the folders and off for .agents/skills, the one where murvel-p was
    // placed by hand above.
    for (const char* f : folders) {
      stdfs::create_directories(root / f);
      agent_briefing::detail::write_skill_files_to_dir(root / f, skills, "skill_md",
                                                       {.prune = std::string(f) != ".agents/skills"});
    }
  };
  double first = seconds(distribute);
  // This has to follow the first distribution, which creates the file: last_write_time throws when
  // the path does not exist.
  auto stamp = stdfs::last_write_time(root / ".claude/skills/murvel-skill-0/SKILL.md");
  const int runs = 10;
  double again = seconds([&] {
    for (int i = 0; i < runs; ++i) distribute();
  });
  bool untouched = stdfs::last_write_time(root / ".claude/skills/murvel-skill-0/SKILL.md") == stamp;
  std::printf("first distribution (1000 files written): %.1f ms\n", first * 1000);
  std::printf("unchanged distribution (1000 files compared): %.1f ms per run, files untouched: %s\n",
              again * 1000 / runs, untouched ? "yes" : "NO");
  stdfs::remove_all(root);
  return untouched ? 0 : 1;
}
