// Fixed texts the tool puts on disk or prints: the git hook scripts and the
// example commit attestation.
//
// The scripts run from the repository root as
//   bash scripts/murvel-attestation-check.sh   (pre-commit)
//   bash scripts/murvel-post-commit-upload.sh  (post-commit)
// and work without the murvel binary: the pre-commit gate needs only bash,
// git, sed, grep, tr and a SHA-256 tool. When `murvel` is on the PATH they use
// it for the optional extras (version warning, field validation, stale-context
// warning, sync after the commit).
//
// Staged-diff hash, on both sides: SHA-256 of `git diff --staged` with every
// CR LF turned into LF (a lone CR stays), in lower-case hex.
#pragma once

#include <string>

namespace murvel::scripts {

// The placeholder replaced by the version in the pre-commit script.
inline constexpr const char* VERSION_PLACEHOLDER = "__MURVEL_VERSION__";

// The example attestation (YAML with guidance comments, between "---" lines).
std::string example_attestation();
// The pre-commit script, stamped with this build's version.
std::string attestation_pre_commit_script();
// The post-commit script.
std::string post_commit_upload_script();

}  // namespace murvel::scripts
