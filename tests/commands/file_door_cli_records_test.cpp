// The attestation log, the loop override, .gitignore and the files the gate
// keeps (commands/file_door_cli.hpp says what is checked).
#include <gtest/gtest.h>

#include "commands/file_door_cli.hpp"

namespace murvel::file_door_cli {
namespace {

TEST(FileDoor, NothingOutsideChangesAndNoCommandHangsAtRecords) {
  expect_nothing_outside_changes_and_no_hang({
      {".murvel/.platform/log.jsonl", false, false},
      {".murvel/.loop-override", false, false},
      {".gitignore", false, false},
      {".murvel/.platform/attestation-in-progress.json", false, false},
      {".git/murvel-attested.d", true, false},
      {".git/murvel-attested", false, false},
  });
}

}  // namespace
}  // namespace murvel::file_door_cli
