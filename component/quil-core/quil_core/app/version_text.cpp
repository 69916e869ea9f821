/*
 * Decides whether a published version text may serve as a single path component.
 */
#include "quil_core/app/version_text.h"

#include "quil_base/base/debug_text.h"
#include "quil_base/semver/semver.h"

namespace quil_core::app {

quil_base::Result<void> check_version_text(std::string_view text) {
  // The explicit length 4 keeps the NUL in the set of refused characters; a view built from the
  // bare literal would end before it.
  const bool plain = !text.empty() && text != "." && text != ".." &&
                     text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
  if (plain && quil_base::semver::Version::parse(quil_base::semver::normalize_version_text(text))) return {};
  return quil_base::err(quil_base::ErrorCode::InvalidData, "invalid version text: " + quil_base::base::debug_str(text));
}

}  // namespace quil_core::app
