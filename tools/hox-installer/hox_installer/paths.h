#pragma once
// Files and folders of the installer under the root folder, and small helpers shared by
// its steps.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "quil_base/base/error.h"

namespace hox_installer {

// {root}/etc/desc: the identity and descriptor files.
inline std::filesystem::path desc_dir(const std::filesystem::path& root) { return root / "etc" / "desc"; }

// The permission bits of the identity folder: it holds private keys.
inline constexpr uint32_t kDescDirMode = 0700;
// The permission bits of a private key file.
inline constexpr uint32_t kSecretFileMode = 0600;
// The permission bits of configuration and descriptor files.
inline constexpr uint32_t kConfigFileMode = 0644;

// Creates {root}/etc/desc with its missing parents and gives it mode 0700.
std::error_code create_desc_dir(const std::filesystem::path& root);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool valid_utf8(std::string_view s);

// The display text of a system error, as log lines show it.
std::string sys_error_text(const std::error_code& ec);

}  // namespace hox_installer
