#pragma once
// Selecting the entries of a directory's object list under an inner path, and turning
// an entry's key (text from a peer) into a local path that stays inside the caller's
// destination folder.
#include <filesystem>
#include <string_view>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/dir_content.h"

namespace quil_client {

using DirEntryMap = quil_base::objects::InnerPathMap;

// The entries of `object_map` whose path lies under `inner_path`. Both are split into
// components at "/" and "\" (empty and "." components dropped); an entry is under the
// inner path when the inner path's components, compared exactly, lead its own. An entry
// whose components equal the inner path's sets `exact` and keeps its path text as key;
// the others are keyed by the text after the inner path's components and the separators
// that follow them. A later entry with the same key replaces an earlier one. `exact` is
// only ever set, never cleared. The keys are still unchecked text.
DirEntryMap dir_entries_under(const DirEntryMap& object_map, std::string_view inner_path, bool& exact);

// The components of a path text split at "/" and "\", empty and "." parts dropped.
std::vector<std::string_view> inner_path_components(std::string_view text);

// The key of a directory entry as a relative path of plain components. Refused with
// InvalidParam "path outside dest" when it is absolute ("/" or "\" first), names a drive
// or a stream (any ":"), has a ".." component or a NUL in it, or names nothing.
quil_base::Result<std::filesystem::path> dir_entry_relative_path(std::string_view key);

// The local file that an entry is written to: `dest` itself when `exact`, else `dest`
// joined with the checked key. Creates the missing folders on the way (`dest` and its
// ancestors included, which the caller trusts). Below `dest` every folder that exists
// already must resolve to a folder inside canonical `dest` (a symbolic link out is
// refused), and the file itself must not be a symbolic link: InvalidParam "path outside
// dest". Folder creation failures: Error::from_io of the system error. Open the result
// without following a final link (FileSink::create), in case one appears after the check.
quil_base::Result<std::filesystem::path> prepare_dir_entry_path(const std::filesystem::path& dest,
                                                                std::string_view key, bool exact);

}  // namespace quil_client
