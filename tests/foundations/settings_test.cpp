/*
 * Takes the global config through a save and load under a temporary HOME, checking the exact text,
 * the permission bits and which file contents load as empty or throw.
 */
#include "murvel/foundations/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.hpp"

namespace settings = murvel::settings;
using murvel::Dict;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::read_file;
using murvel::testing::write_file;

TEST(GlobalSettings, LoadsSavesAndRefusesDamagedFiles) {
  GitRepo sandbox;  // temporary HOME
  EXPECT_EQ(settings::get_config_file(), sandbox.home() / ".murvel/config.yaml");
  EXPECT_TRUE(settings::load_config().empty());

  settings::save_config(Dict{{"projects", Dict{}}, {"api_key", "sk"}});
  // Keys are written sorted: api_key comes first though projects was inserted first.
  EXPECT_EQ(read_file(settings::get_config_file()), "api_key: sk\nprojects: {}\n");
  struct stat st {};
  ASSERT_EQ(stat(settings::get_config_file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(settings::get_config_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // ~/.murvel, made for its owner alone
  const Dict config = settings::load_config();
  EXPECT_EQ(config.get("api_key")->as_str(), "sk");

  // Unclosed YAML, a list at the top level and invalid UTF-8 must throw, not pass for an empty
  // config.
  for (const char* damaged : {"api_key: [x\n", "- a list\n", "\xff\xfe"}) {
    write_file(settings::get_config_file(), damaged);
    EXPECT_THROW(settings::load_config(), settings::ConfigError) << damaged;
  }
  write_file(settings::get_config_file(), "");
  EXPECT_TRUE(settings::load_config().empty());
}
