#pragma once
// The content hash of an installed package folder: one SHA-256 over the contents of
// every file below the folder, taken in path order. Only contents count; names,
// times and attributes do not. Stored ".hash" files hold this text, so its form
// (upper-case hex, one or two digits per byte) must not change.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/error.h"

namespace quil_util::pkg {

class ZipPackage {
 public:
  ZipPackage() = default;

  // Lists every entry below `root` that is not a folder (files, and symbolic links even
  // when they lead to folders; links are never walked into), skipping every entry whose
  // name begins with "." and everything below such a folder, then sorts the list by
  // path components. A folder reached a second time (a bind mount of one of its own
  // ancestors, say) is walked once. The list must be empty (a second load of one
  // value is a programming error and panics). A root or sub-folder that cannot be read
  // is logged and remembered: calc_hash then fails instead of hashing a partial list.
  void load(const std::filesystem::path& root);
  // load(), returning the walk's failure as well.
  quil_base::Result<void> load_dir(const std::filesystem::path& root);

  // Hashes the listed files' contents, in list order and with nothing between them,
  // streamed in 8192-byte pieces; stores and returns the digest as text: each byte in
  // upper-case hex without zero padding (32 to 64 characters). A file that cannot be
  // opened or read fails with the logged message, and the stored hash stays as it was.
  quil_base::Result<std::string> calc_hash();

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::filesystem::path>& all() const { return all_; }
  const std::optional<std::string>& hash() const { return hash_; }

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> all_;
  std::optional<std::string> hash_;
  std::optional<quil_base::Error> walk_error_;
};

// The digest's text form used by ZipPackage: "%X" per byte, no padding.
std::string unpadded_upper_hex(const uint8_t* data, size_t len);

}  // namespace quil_util::pkg
