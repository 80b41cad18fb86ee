#include "murvel/services/memory_service.hpp"

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/paths.hpp"

namespace murvel::memory_service {

List _read_cache(const stdfs::path& repo_root) {
  std::optional<std::string> raw = fs::try_read(paths::memories_file(repo_root));
  if (!raw) return {};
  Value doc;
  try {
    doc = json::parse(*raw);
  } catch (const json::ParseError&) {
    return {};
  }
  if (!doc.is_list()) return {};
  return std::move(doc.as_list());
}

}  // namespace murvel::memory_service
