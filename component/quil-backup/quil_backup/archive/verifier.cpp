/*
 * Compares pack files on disk with the length and hash recorded for them, and gathers an outcome
 * per file instead of stopping at the first mismatch. verify() fills one such list;
 * first_failure() picks the error to report once the lists for objects and chunks have been put
 * together.
 */
#include "quil_backup/archive/verifier.h"

#include "quil_base/log/log.h"

namespace quil_backup::archive {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::archive::verifier";
using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace archive_verifier {
namespace {

Result<void> failed(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(code, std::move(msg)));
}
}  // namespace
}  // namespace archive_verifier

std::optional<quil_base::Error> ObjectArchiveVerifyResult::first_failure() const {
  for (const auto* list : {&objects, &chunks})
    for (const auto& [name, outcome] : list->files)
      if (!outcome) return outcome.error();
  return std::nullopt;
}

Result<ObjectPackVerifyResult> ObjectArchiveVerifier::verify(const std::vector<ObjectPackFileInfo>& files) const {
  ObjectPackVerifyResult out;
  for (const auto& info : files) {
    const auto path = folder_ / info.name;
    // A default Result is a success, so only the branches that find a problem assign to it.
    Result<void> outcome;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      outcome = archive_verifier::failed(ErrorCode::NotFound,
                       fmt::format("object pack file not exists or invalid file! file={}", path.string()));
    } else {
      // An error here leaves verify() at once and drops the outcomes gathered so far.
      QUIL_TRY(auto hl, quil_base::crypto::hash_util::hash_file(path));
      const auto& [hash, len] = hl;
      // Length is compared first, so a file of 90 bytes recorded as 100 is reported by its length,
      // not its hash.
      if (len != info.file_len) {
        outcome = archive_verifier::failed(ErrorCode::Unmatch, fmt::format("mismatched pack file length, expected={}, got={}, file={}",
                                                         info.file_len, len, path.string()));
      } else if (hash != info.hash) {
        outcome = archive_verifier::failed(ErrorCode::Unmatch, fmt::format("mismatched pack file hash, expected={}, got={}, file={}",
                                                         info.hash.to_string(), hash.to_string(), path.string()));
      } else {
        QLOG_DEBUG("verify pack file success! file={}", path.string());
      }
    }
    // One bad file clears the flag for the whole list; an empty list stays valid.
    if (!outcome) out.valid = false;
    out.files.emplace_back(info.name, std::move(outcome));
  }
  return out;
}

}  // namespace quil_backup::archive
