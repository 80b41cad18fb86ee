/*
 * Looks up each place on first call and returns a reference into the record that holds it.
 */
#include "murvel/foundations/commit_facts.hpp"

#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::commit_facts {

CommitFacts CommitFacts::of(const stdfs::path& root) {
  CommitFacts facts;
  facts.root = root;
  return facts;
}

const std::optional<stdfs::path>& CommitFacts::gate_git_dir() const {
  // The outer optional marks the lookup as done, so an empty answer is kept too.
  if (!gate_git_dir_) gate_git_dir_ = git_files::gate_git_dir(root);
  return *gate_git_dir_;
}

const stdfs::path& CommitFacts::records() const {
  if (!records_) records_ = repository::records_root(root);
  return *records_;
}

}  // namespace murvel::commit_facts
