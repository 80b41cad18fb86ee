// The lock files, the configuration, the rules and the pending attestation
// (commands/file_door_cli.hpp says what is checked).
#include <gtest/gtest.h>

#include "commands/file_door_cli.hpp"

namespace murvel::file_door_cli {
namespace {

TEST(FileDoor, NothingOutsideChangesAndNoCommandHangsAtLocksAndSettings) {
  expect_nothing_outside_changes_and_no_hang({
      {".murvel/.platform/ledgers/s.jsonl.lock", false, false},
      {".murvel/.platform/sync.lock", false, false},
      {".murvel/.platform/log.jsonl.lock", false, false},
      {".murvel/.platform/config.yaml", false, true},
      {".murvel/.platform/murvelrules.yaml", false, true},
      {".murvel/.commit-attestation.yaml", false, false},
  });
}

}  // namespace
}  // namespace murvel::file_door_cli
