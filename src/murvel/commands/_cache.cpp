/*
 * Writes the project data fetched from the platform into cache files in the repository's platform
 * directory, and keeps marker files that record which caches a hydration was tried for. Each part
 * of the data is optional: an absent or none value leaves the file from an earlier sync as it is,
 * and nothing here deletes outdated specs or docs. Names that become part of a path are checked as
 * slugs first. ETags go into the local configuration after all files are written.
 */
#include "murvel/commands/_cache.hpp"

#include <system_error>

#include "murvel/commands/_groundwork.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/paths.hpp"

namespace murvel::cache {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel_precommit.commands._cache");
  return instance;
}

constexpr std::string_view HYDRATE_DIR = ".hydrate-attempts";

// Every cache file goes through here. Missing parent directories are made, which the per-domain
// spec folders and the attempt markers rely on.
void write_text(const stdfs::path& path, std::string_view text) {
  fs::WriteOptions o;
  o.make_parents = true;
  fs::write_atomic(path, text, o);
}

std::string yaml_block(const Value& v) {
  yaml::DumpOptions o;
  // Keeps the keys in the order they arrived, so the cached file reads like its source.
  o.sort_keys = false;
  o.allow_unicode = true;
  return yaml::dump(v, o);
}

// Writes a YAML cache file for a present value; none leaves the file.
void write_yaml_if_present(const stdfs::path& path, const Value* v) {
  if (!v || v->is_none()) return;
  write_text(path, yaml_block(*v));
}

void write_text_if_present(const stdfs::path& path, const Value* v) {
  if (!v || v->is_none()) return;
  // A string is written as it stands; passing it through the YAML dump could add quoting or block
  // markers to plain text.
  write_text(path, v->is_str() ? v->as_str() : yaml_block(*v));
}

// The domain becomes a directory name, so one such as "../x" must not reach the path. It is tested
// here, with a warning, because spec_file insists on a valid slug and one bad entry would
// otherwise stop the whole write.
void write_specs(const stdfs::path& repo_root, const Value& specs) {
  if (!specs.is_dict()) return;
  for (const auto& [domain, content] : specs.as_dict()) {
    if (!domain.is_str() || !paths::is_valid_slug(domain.as_str())) {
      logger().warning("Skipping spec with unsafe domain in cache write: " + domain.repr());
      continue;
    }
    if (!content.is_str()) continue;
    write_text(spec_file(repo_root, domain.as_str()), content.as_str());
  }
}

void write_canonical_docs(const stdfs::path& repo_root, const Value& docs) {
  if (!docs.is_dict()) return;
  const stdfs::path dir = paths::canonical_docs_dir(repo_root);
  for (const auto& [name, content] : docs.as_dict()) {
    if (!name.is_str() || !paths::is_valid_slug(name.as_str())) {
      logger().warning("Skipping canonical doc with unsafe name in cache write: " + name.repr());
      continue;
    }
    if (!content.is_str()) continue;
    write_text(dir / (name.as_str() + ".md"), content.as_str());
  }
}

void store_etags(const stdfs::path& repo_root, const Value& etags) {
  // Reads, changes and saves the whole configuration, so its other sections are kept. A missing
  // file also loads as empty but passes the check below, and a new one is then written.
  Dict config = groundwork::load_local_config(repo_root);
  if (config.empty() && groundwork::local_config_exists(repo_root)) {
    // A configuration that cannot be read is left for the user to repair,
    // never replaced by one holding only the cache section.
    logger().debug("Repository configuration unreadable; ETags not stored");
    return;
  }
  Value& cache = config["cache"];
  if (!cache.is_dict()) cache = Dict{};
  // Without a new set the earlier ETags stay, while the sync time is updated in either case.
  if (etags.is_dict()) cache.as_dict().set("etags", etags);
  cache.as_dict().set("last_synced", clock::utc_iso_now());
  groundwork::save_local_config(repo_root, Value(std::move(config)));
}

}  // namespace

stdfs::path spec_file(const stdfs::path& repo_root, std::string_view domain) {
  paths::require_valid_slug(domain);
  return paths::specs_dir(repo_root) / std::string(domain) / std::string(SPEC_FILE);
}

// An exception in any write ends the call, leaving the files before it replaced and the later ones
// untouched. As store_etags runs last, the former ETags then remain and do not vouch for files
// that were not written.
void write_cache_files(const stdfs::path& repo_root, const Value& project_context, const CacheValues& values) {
  const stdfs::path dir = paths::platform_dir(repo_root);
  stdfs::create_directories(dir);

  if (project_context.is_dict()) {
    const Dict& ctx = project_context.as_dict();
    write_yaml_if_present(dir / std::string(MAP_FILE), ctx.get("map"));
    write_yaml_if_present(dir / std::string(RULES_FILE), ctx.get("rules"));
    write_yaml_if_present(dir / std::string(DIAGRAM_FILE), ctx.get("diagram"));
    write_text_if_present(dir / std::string(ARCHITECTURE_FILE), ctx.get("architecture"));
  }

  const Value& sys = values.system_context;
  // The system context comes either as plain text or as an object with "content" and "mappings";
  // in any other form both files stay as they are.
  if (sys.is_str()) {
    write_text(dir / std::string(SYSTEM_CONTEXT_FILE), sys.as_str());
  } else if (sys.is_dict()) {
    write_text_if_present(dir / std::string(SYSTEM_CONTEXT_FILE), sys.get("content"));
    write_text_if_present(dir / std::string(SYSTEM_MAPPINGS_FILE), sys.get("mappings"));
  }

  write_yaml_if_present(dir / std::string(STATE_FILE), &values.declarative_state);
  write_specs(repo_root, values.specs);
  write_canonical_docs(repo_root, values.canonical_docs);
  store_etags(repo_root, values.etags);
}

// The mark is the file's existence; the time inside is not read by hydrate_attempted. A name that
// is not a slug is ignored silently, and hydrate_attempted answers false for it.
void record_hydrate_attempt(const stdfs::path& repo_root, std::string_view cache_name) {
  if (!paths::is_valid_slug(cache_name)) return;
  write_text(paths::platform_dir(repo_root) / std::string(HYDRATE_DIR) / std::string(cache_name),
             clock::utc_iso_now() + "\n");
}

bool hydrate_attempted(const stdfs::path& repo_root, std::string_view cache_name) {
  if (!paths::is_valid_slug(cache_name)) return false;
  // With the error code a file system failure does not throw; it counts as not attempted.
  std::error_code ec;
  return stdfs::exists(paths::platform_dir(repo_root) / std::string(HYDRATE_DIR) / std::string(cache_name), ec);
}

void clear_all_hydrate_attempts(const stdfs::path& repo_root) {
  std::error_code ec;
  // A directory that does not exist is no error. A real failure throws, since markers left behind
  // would still count as attempts.
  stdfs::remove_all(paths::platform_dir(repo_root) / std::string(HYDRATE_DIR), ec);
  if (ec) throw std::system_error(ec, "cannot clear the hydration record");
}

}  // namespace murvel::cache
