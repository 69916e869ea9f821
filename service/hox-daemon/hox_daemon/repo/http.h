#pragma once
// Packages from an HTTP server: GET of the package path relative to the base URL, then
// of the file name. http URLs must name their host by an IP address; https URLs go over
// TLS with certificate verification and are never downgraded to plain http. Userinfo of
// the URL never reaches a log line or an error text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hox_daemon/repo/repo.h"
#include "quil_base/base/url.h"

namespace hox_daemon::repo {

// A text for logs with the userinfo ("user:password@") of every URL in it cut out; the
// rest unchanged, also where a URL does not parse.
std::string redact_url_text(std::string_view text);

class HttpRepo : public Repo {
 public:
  // Parses the base URL. InvalidParam "invalid http repo url: {url}, {error}".
  static quil_base::Result<HttpRepo> new_repo(std::string_view url);

  // What a 2xx response announced of its body, and what arrived.
  struct BodyInfo {
    std::optional<uint64_t> content_length;
    bool chunked = false;
    uint64_t received = 0;
  };
  // One GET of `path` (resolved against the base URL). The body goes to `sink` only
  // when the status is 2xx; a 2xx body that announces no length and is not chunked is
  // empty. Returns the status; transport failures are errors (ConnectFailed, Timeout,
  // Failed; a body broken off after a 2xx head: IoError with the client's text, not
  // logged). `body`, when given, receives the 2xx body's facts.
  quil_base::Result<uint16_t> request(std::string_view path, const std::function<bool(std::string_view)>& sink,
                                      Deadline deadline, BodyInfo* body = nullptr) const;

  // Streams the package into a temporary file beside `local_file`, renamed into place
  // once the whole announced length arrived.
  quil_base::Result<void> fetch(const RepoPackageInfo& info, const std::filesystem::path& local_file,
                                Deadline deadline) const override;
  RepoType repo_type() const override { return RepoType::Http; }

  const quil_base::base::Url& url() const { return url_; }

 private:
  explicit HttpRepo(quil_base::base::Url url) : url_(std::move(url)) {}
  quil_base::Result<uint16_t> download(std::string_view path, const std::filesystem::path& tmp, Deadline deadline) const;

  quil_base::base::Url url_;
};

}  // namespace hox_daemon::repo
