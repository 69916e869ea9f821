#pragma once
// Version texts from published objects (source keys, tag values, status versions)
// end up in file and folder names of the application store and in service folders.
// Such a text is used only when it is one plain path component and reads as a
// semantic version (four-part texts read as major.minor.build).
#include <string_view>

#include "quil_base/base/error.h"

namespace quil_core::app {

// InvalidData "invalid version text: \"<text>\"" for an empty text, ".", "..", a
// text with "/", "\", ":" or NUL, or one that is no semantic version. Not logged.
quil_base::Result<void> check_version_text(std::string_view text);

}  // namespace quil_core::app
