// murvel's folders in the repository (commands/file_door_cli.hpp says what is
// checked).
#include <gtest/gtest.h>

#include "commands/file_door_cli.hpp"

namespace murvel::file_door_cli {
namespace {

TEST(FileDoor, NothingOutsideChangesAndNoCommandHangs) {
  expect_nothing_outside_changes_and_no_hang({
      {".murvel", true, true},
      {".murvel/.platform", true, true},
      {".murvel/.platform/ledgers", true, true},
      {".murvel/.platform/loop", true, true},
      {".murvel/.platform/logs", true, true},
      {".murvel/state", true, true},
  });
}

}  // namespace
}  // namespace murvel::file_door_cli
