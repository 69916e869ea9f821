#pragma once
// Unique temporary folders (mkdtemp): no two callers, in this process or another, ever
// receive the same folder.
#include <filesystem>
#include <string_view>

#include "quil_platform/platform.h"

namespace quil_platform::temp_dir {

// Creates a new folder "<parent>/<prefix>.XXXXXX" (six random characters) of mode 0700
// and returns its path. `parent` must exist; `prefix` must be one plain name component.
PResult<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace quil_platform::temp_dir
