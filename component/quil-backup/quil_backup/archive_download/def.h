#pragma once
// The remote archive location and the task's abort flag. A location names one zip
// archive file, or (with "${filename}" before its query) a folder archive whose files
// are reached by their relative names. Log target quil_backup::archive_download::def.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/base/url.h"

namespace quil_backup::archive_download {

using quil_base::Result;

struct RemoteArchiveUrl {
  std::string base_url;
  std::optional<std::string> file_name;
  std::optional<std::string> query_string;

  // base_url (trailing "/" removed, then "/" and file_name when set), parsed as an
  // absolute URL, with query_string as its query when present. InvalidFormat "invalid
  // remote archive url format! ..." for a text that is not an absolute http or https
  // URL (the message shows base_url without its query).
  Result<quil_base::base::Url> parse_url() const;
};

struct RemoteArchiveInfo {
  enum class Kind : uint8_t { ZipFile, Folder };
  Kind kind = Kind::ZipFile;
  RemoteArchiveUrl url;

  // Never fails: split at the first "?"; "${filename}" in the part before it makes a
  // folder location (every occurrence removed).
  static RemoteArchiveInfo parse(std::string_view location);
};

// The shared, permanent abort flag of one remote restore. The restore has one point of
// no return (commit): an abort before it stops the restore, one after it no longer
// does, and each side learns which came first.
class AbortFlag {
 public:
  static std::shared_ptr<AbortFlag> new_flag() { return std::make_shared<AbortFlag>(); }
  // Sets the flag unless the restore has committed. True when the abort took effect.
  bool abort() {
    uint8_t open = kOpen;
    return state_.compare_exchange_strong(open, kAborted, std::memory_order_seq_cst) || open == kAborted;
  }
  bool is_aborted() const { return state_.load(std::memory_order_seq_cst) == kAborted; }
  // The restore's point of no return. False when an abort came first.
  bool commit() {
    uint8_t open = kOpen;
    return state_.compare_exchange_strong(open, kCommitted, std::memory_order_seq_cst) || open == kCommitted;
  }
  // Aborted "task already been aborted!" (warn) once set.
  Result<void> check_aborted() const;

 private:
  static constexpr uint8_t kOpen = 0, kAborted = 1, kCommitted = 2;
  std::atomic<uint8_t> state_{kOpen};
};

// A URL for logs and messages: scheme, host, port and path, no user info or query.
std::string log_url(const quil_base::base::Url& url);

}  // namespace quil_backup::archive_download
