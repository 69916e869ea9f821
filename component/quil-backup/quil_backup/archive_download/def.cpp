/*
 * Cuts a remote archive location into a base URL and a query, and joins them again into the URL to
 * request. RemoteArchiveInfo::parse() only splits text and judges nothing, so a malformed address
 * first shows up in parse_url(). Between the two, a caller can set file_name on a copy to reach
 * one file of a folder archive.
 */
#include "quil_backup/archive_download/def.h"

#include "quil_base/log/log.h"

namespace quil_backup::archive_download {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::archive_download::def";

}  // namespace

namespace archive_download_def {
namespace {
constexpr std::string_view kPlaceholder = "${filename}";

// The base URL for messages: what precedes a query or user info is kept.
std::string base_for_message(std::string_view base) {
  auto parsed = quil_base::base::Url::parse(base);
  if (parsed) return parsed->redacted();
  return std::string(base.substr(0, base.find('?')));
}
}  // namespace
}  // namespace archive_download_def

RemoteArchiveInfo RemoteArchiveInfo::parse(std::string_view location) {
  RemoteArchiveInfo info;
  std::string_view url_part = location;
  // The query is cut off first, so a placeholder inside it does not make a folder:
  // "a?x=${filename}" stays a ZipFile. Only the first "?" splits: "a?b?c" gives "a" and "b?c".
  if (auto q = location.find('?'); q != std::string_view::npos) {
    url_part = location.substr(0, q);
    info.url.query_string = std::string(location.substr(q + 1));
  }
  std::string base(url_part);
  if (base.find(archive_download_def::kPlaceholder) != std::string::npos) {
    info.kind = Kind::Folder;
    std::string out;
    size_t start = 0;
    // Copies the text between placeholders. For "a/${filename}/b" the match is at 2, "a/" is
    // copied, start becomes 13, and the rest "/b" makes "a//b".
    for (size_t p; (p = base.find(archive_download_def::kPlaceholder, start)) != std::string::npos; start = p + archive_download_def::kPlaceholder.size())
      out += base.substr(start, p - start);
    out += base.substr(start);
    base = std::move(out);
  }
  info.url.base_url = std::move(base);
  return info;
}

Result<quil_base::base::Url> RemoteArchiveUrl::parse_url() const {
  std::string text = base_url;
  // Stripping the slashes leaves exactly one before the name: "a/b//" with "index" becomes
  // "a/b/index".
  if (file_name) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += "/" + *file_name;
  }
  auto url = quil_base::base::Url::parse(text);
  std::string why;
  if (!url) {
    why = url.error().msg();
  } else if (url->scheme() != "http" && url->scheme() != "https") {
    why = fmt::format("unsupported scheme {}", url->scheme());
  }
  if (!why.empty()) {
    std::string msg = fmt::format("invalid remote archive url format! {}, {}", archive_download_def::base_for_message(base_url), why);
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::InvalidFormat, std::move(msg));
  }
  // The query is set after parsing, so it plays no part in how base_url and file_name are joined.
  if (query_string) url->set_query(*query_string);
  return std::move(*url);
}

Result<void> AbortFlag::check_aborted() const {
  // A committed restore passes here just like an open one.
  if (!is_aborted()) return {};
  std::string msg = "task already been aborted!";
  QLOG_WARN("{}", msg);
  return quil_base::err(quil_base::ErrorCode::Aborted, std::move(msg));
}

std::string log_url(const quil_base::base::Url& url) { return url.redacted(); }

}  // namespace quil_backup::archive_download
