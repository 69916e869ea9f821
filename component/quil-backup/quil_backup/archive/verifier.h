#pragma once
// `ObjectArchiveVerifier`: checks pack files against the size and SHA-256 their index
// records for them.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quil_backup/archive/index.h"

namespace quil_backup::archive {

struct ObjectPackVerifyResult {
  bool valid = true;
  // One item per pack file, in list order: its name and its outcome.
  std::vector<std::pair<std::string, Result<void>>> files;
};

struct ObjectArchiveVerifyResult {
  ObjectPackVerifyResult objects;
  ObjectPackVerifyResult chunks;
  bool valid = true;
  // The first failed file's outcome, objects before chunks; none when valid.
  std::optional<quil_base::Error> first_failure() const;
};

class ObjectArchiveVerifier {
 public:
  explicit ObjectArchiveVerifier(std::filesystem::path pack_folder) : folder_(std::move(pack_folder)) {}
  // A missing file, another length or another hash is recorded (NotFound, Unmatch) and
  // the next file checked; a file that cannot be read fails the whole verification.
  Result<ObjectPackVerifyResult> verify(const std::vector<ObjectPackFileInfo>& files) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace quil_backup::archive
