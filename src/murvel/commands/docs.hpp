// `murvel docs`: personal docs (~/.murvel/user/docs/<slug>.md) and the
// custom docs the sync writes into the repository (.murvel/guidance/system/
// and .murvel/guidance/project/), the repository's doc winning on a shared
// slug; and, with --project --json,
// one canonical project doc as the versioned contract line.
#pragma once

#include <filesystem>
#include <utility>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: handbook_cli (this is murvel::commands::docs).
namespace murvel::commands::docs {

// The personal docs, then the repository's: one record per slug, the
// repository's replacing the personal one in place.
List merge_docs(const List& personal, const List& repository);

cli::Command build_docs_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// (front matter, body) of a doc file's text.
std::pair<Dict, std::string> parse_doc_md(const std::string& text);
// The doc records of the repository's synced custom docs:
// .murvel/guidance/system/*.md, then .murvel/guidance/project/*.md, each in
// path order, a project doc replacing a system doc of the same slug in place;
// none when there are none.
Value read_synced_docs(const std::filesystem::path& repo_root);

}  // namespace detail

}  // namespace murvel::commands::docs
