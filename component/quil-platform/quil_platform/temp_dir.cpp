#include "quil_platform/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace quil_platform::temp_dir {

PResult<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent, std::string_view prefix) {
  if (prefix.empty() || prefix == "." || prefix == ".." || prefix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(last_error());
  return std::filesystem::path(buf.data());
}

}  // namespace quil_platform::temp_dir
