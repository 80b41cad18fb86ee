// Linking a repository to a project drops the cached context of any other
// project, whichever way the link is made (the project command, setup, the
// wizard): the configuration's project and the cache's own holder both count.
#include "murvel/services/project_link.hpp"

#include <gtest/gtest.h>

#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

using namespace murvel;
using namespace murvel::testing;

TEST(ProjectLink, OtherProjectsCacheIsDropped) {
  struct Case {
    const char* config;
    Value linked;
    bool dropped;
  } cases[] = {
      {"project_id: 42\ncache: {project_id: '42'}\n", Value(42), false},
      {"project_id: 42\n", Value(42), false},
      {"project_id: '42'\n", Value("42"), false},  // the same id as text
      {"{}\n", Value(42), false},                  // never linked, no holder
      {"project_id: 41\ncache: {project_id: '41'}\n", Value(42), true},
      {"project_id: 41\n", Value(42), true},
      {"cache: {project_id: '41'}\n", Value(42), true},  // the holder alone
      {"project_id: 42\ncache: {project_id: 41}\n", Value(42), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    GitRepo repo;
    const stdfs::path root = repo.root();
    write_file(paths::config_yaml(root), c.config);
    const stdfs::path witness = paths::memories_file(root);
    write_file(witness, "[]\n");
    Dict before = repository::load_local_config_for_write(root);
    Dict after = project_link::drop_other_project_cache(root, before, c.linked);
    EXPECT_EQ(stdfs::exists(witness), !c.dropped);
    // Unchanged when nothing was dropped; else as the drop left it on disk.
    EXPECT_EQ(yaml::dump(Value(after)), yaml::dump(Value(repository::load_local_config_for_write(root))));
  }
}
