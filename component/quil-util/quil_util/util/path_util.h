#pragma once
// The root folder under which every file of the system lies, and its standard
// sub-folders. The root is one process-wide value, fixed once: by
// bind_quil_root_path, or with the default on the first read. It never changes after.
#include <filesystem>
#include <string_view>

#include "quil_base/base/error.h"

namespace quil_util::util {

// The default root on this platform (the Windows build uses C:\quil). Reading this
// constant does not fix the root.
inline constexpr std::string_view kDefaultQuilRoot = "/quil";

// An owned copy of the root. Fixes it to the default (creating that folder when
// missing) if nothing fixed it before.
std::filesystem::path get_quil_root_path();
// A read-only view of the root, valid for the life of the process; same first-read rule.
const std::filesystem::path& get_quil_root_path_ref();

// Fixes the root to `path`, made absolute against the working folder when it is
// relative: prints "bind quil_root dir: <path>" and creates the folder
// with missing parents. Allowed once, before anything read the root; a second bind, or
// a bind after a read, is a programming error and panics. The bind holds even when
// the folder cannot be created; that failure is logged and returned, and the program
// should then end with exit code -1 rather than run on a root it cannot use.
[[nodiscard]] quil_base::Result<void> bind_quil_root_path(const std::filesystem::path& path);

// Creates the folder with its missing parents unless it is a folder already; the
// system error when it cannot be made or the path names something else.
std::error_code create_dir_all(const std::filesystem::path& dir);

// {root}/tmp, created (with parents) on every call; a failure is only logged.
std::filesystem::path get_temp_path();
// {root}/log/{name}; never creates it.
std::filesystem::path get_log_dir(std::string_view name);
// {root}/etc/{name}; never creates it.
std::filesystem::path get_etc_dir(std::string_view name);
// {root}/data/{name}, created (with parents) on every call; a failure is only logged.
std::filesystem::path get_service_data_dir(std::string_view name);

}  // namespace quil_util::util
