#include "hox_daemon/repo/http.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include "hox_daemon/util/wait_progress.h"
#include "quil_base/log/log.h"
#include "quil_platform/http_client.h"

namespace hox_daemon::repo {
namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::base::Url;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::repo::http";

}  // namespace

namespace repo_http {
namespace {

quil_platform::http::Client& repo_client() {
  // Package servers are reached directly: a proxy named in the environment is not used.
  static quil_platform::http::Client client([] {
    quil_platform::http::ClientConfig c;
    c.use_environment_proxy = false;
    return c;
  }());
  return client;
}

quil_base::Error logged(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::Error(code, std::move(msg));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool ascii_icontains(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (ascii_iequals(text.substr(i, word.size()), word)) return true;
  return false;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace
}  // namespace repo_http

std::string redact_url_text(std::string_view input) {
  std::string text(input);
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = text.find_first_of("/?#\"' \n", start);
    if (end == std::string::npos) end = text.size();
    size_t at = text.rfind('@', end);
    if (at != std::string::npos && at >= start) text.erase(start, at + 1 - start);
    pos = start;
  }
  return text;
}

quil_base::Result<HttpRepo> HttpRepo::new_repo(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) {
    return quil_base::err(repo_http::logged(ErrorCode::InvalidParam,
                                 fmt::format("invalid http repo url: {}, {}", redact_url_text(text),
                                             url.error().msg())));
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return quil_base::err(repo_http::logged(ErrorCode::InvalidParam,
                                 fmt::format("invalid http repo url: {}, unsupported scheme", url->redacted())));
  }
  return HttpRepo(std::move(*url));
}

quil_base::Result<uint16_t> HttpRepo::request(std::string_view path, const std::function<bool(std::string_view)>& sink,
                                              Deadline deadline, BodyInfo* body) const {
  BodyInfo unused;
  if (!body) body = &unused;
  if (url_.host_str().empty()) {
    return quil_base::err(repo_http::logged(ErrorCode::InvalidParam, fmt::format("invalid http repo url host: {}", url_.redacted())));
  }
  if (url_.scheme() == "http" && url_.host_kind() == Url::HostKind::Domain) {
    return quil_base::err(repo_http::logged(ErrorCode::InvalidParam, fmt::format("unsupport http repo url host: url={}, domain={}",
                                                                      url_.redacted(), url_.host_str())));
  }
  auto target = url_.join(path);
  if (!target || target->scheme() != url_.scheme() || target->host_str() != url_.host_str()) {
    // The package path only names a resource on the repository's own server.
    return quil_base::err(repo_http::logged(ErrorCode::InvalidParam,
                                 fmt::format("unsupport http repo url: {}, {}", url_.redacted(),
                                             target ? std::string("leaves the repository server") : target.error().msg())));
  }
  std::string shown = target->redacted();
  QLOG_INFO("will request via http reqo url: {}", shown);

  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return quil_base::err(ErrorCode::Timeout, "deadline passed");
  quil_platform::http::Request req;
  req.url = target->as_str();
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  uint16_t status = 0;
  bool head_seen = false;
  bool no_body = false;
  req.head_sink = [&](uint16_t s, const std::vector<quil_platform::http::Header>& headers) {
    status = s;
    head_seen = true;
    for (const auto& h : headers) {
      if (repo_http::ascii_iequals(h.name, "content-length")) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
        if (ec == std::errc() && end == h.value.data() + h.value.size()) body->content_length = n;
      } else if (repo_http::ascii_iequals(h.name, "transfer-encoding") && repo_http::ascii_icontains(h.value, "chunked")) {
        body->chunked = true;
      }
    }
    // A success that announces no length and is not chunked has an empty body; what the
    // server may still send until it closes is not read.
    if (s >= 200 && s <= 299 && !body->content_length && !body->chunked) {
      no_body = true;
      return false;
    }
    return true;
  };
  req.body_sink = [&](std::string_view piece) {
    if (status < 200 || status > 299) return true;
    body->received += piece.size();
    return sink(piece);
  };
  // A stalled server may hold the request up to its deadline: say so on the way.
  util::WaitProgress progress(fmt::format("http repo {}", shown),
                              fmt::format("gives up at {}", util::time_of_day_in(std::chrono::duration_cast<std::chrono::seconds>(deadline - now))));
  req.should_abort = [&] {
    progress.tick();
    return false;
  };
  auto resp = repo_http::repo_client().send(req);
  if (!resp && no_body) return status;
  if (!resp) {
    using quil_platform::http::HttpErrorKind;
    const auto& e = resp.error();
    if (e.kind == HttpErrorKind::Timeout) return quil_base::err(ErrorCode::Timeout, "deadline passed");
    if (e.kind == HttpErrorKind::Connect || e.kind == HttpErrorKind::Resolve) {
      return quil_base::err(repo_http::logged(ErrorCode::ConnectFailed, fmt::format("connect to http repo server failed! host={}:{}, {}",
                                                                         url_.host_str(), url_.port_or_known_default().value_or(80),
                                                                         e.to_string())));
    }
    // The body broke off after a success head: the caller, which knows the file, says so.
    if (head_seen && status >= 200 && status <= 299) return quil_base::err(ErrorCode::IoError, e.to_string());
    return quil_base::err(repo_http::logged(ErrorCode::Failed, fmt::format("http request via http repo failed! url={}, {}", shown,
                                                                e.to_string())));
  }
  if (resp->status < 200 || resp->status > 299) {
    QLOG_WARN("request via http reqo url but got errot! url={}, status={}", shown, resp->status);
  }
  return resp->status;
}

quil_base::Result<uint16_t> HttpRepo::download(std::string_view path, const fs::path& tmp, Deadline deadline) const {
  std::unique_ptr<std::FILE, repo_http::FileCloser> file;
  std::optional<quil_base::Error> write_error;
  auto errno_text = [] { return std::error_code(errno, std::generic_category()).message(); };
  auto create = [&] {
    file.reset(std::fopen(tmp.c_str(), "wbe"));
    if (!file)
      write_error = repo_http::logged(ErrorCode::IoError, fmt::format("create local file error! file={}, {}", tmp.string(), errno_text()));
    return bool(file);
  };
  uint64_t written = 0;
  auto sink = [&](std::string_view piece) {
    if (!file && !create()) return false;
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      write_error = repo_http::logged(ErrorCode::IoError,
                           fmt::format("write response to local file error! file={}, {}", tmp.string(), errno_text()));
      return false;
    }
    written += piece.size();
    return true;
  };
  BodyInfo body;
  auto status = request(path, sink, deadline, &body);
  if (write_error) return quil_base::err(std::move(*write_error));
  if (status && *status >= 200 && *status <= 299 && !body.content_length && body.chunked)
    QLOG_WARN("repo http response content length had not beed set!");
  const bool success = status ? *status >= 200 && *status <= 299 : status.error().code() == ErrorCode::IoError;
  if (!success) return status;
  // An empty body: the package file is created empty.
  if (!file && !create()) return quil_base::err(std::move(*write_error));
  std::FILE* f = file.release();
  const bool flushed = std::fflush(f) == 0;
  const std::string flush_text = flushed ? std::string() : errno_text();
  if (std::fclose(f) != 0 || !flushed) {
    return quil_base::err(repo_http::logged(ErrorCode::IoError, fmt::format("flush local file error! file={}, {}", tmp.string(),
                                                                 flushed ? errno_text() : flush_text)));
  }
  if (body.content_length && written != *body.content_length) {
    return quil_base::err(repo_http::logged(ErrorCode::IoError,
                                 fmt::format("read bytes from repsonse but got unmatch content length! file={}, write={}, content={}",
                                             tmp.string(), written, *body.content_length)));
  }
  // A body that broke off without an announced length to compare with.
  if (!status) {
    return quil_base::err(repo_http::logged(ErrorCode::IoError, fmt::format("write response to local file error! file={}, {}", tmp.string(),
                                                                 status.error().msg())));
  }
  return status;
}

quil_base::Result<void> HttpRepo::fetch(const RepoPackageInfo& info, const fs::path& local_file, Deadline deadline) const {
  fs::path tmp = local_file;
  tmp += ".part";
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  auto status = download(info.primary_name(), tmp, deadline);
  if (status && (*status < 200 || *status > 299)) status = download(info.file_name, tmp, deadline);
  if (!status) {
    cleanup();
    if (status.error().code() == ErrorCode::Timeout) return quil_base::err(timeout_error(info));
    return std::unexpected(status.error());
  }
  if (*status < 200 || *status > 299) {
    cleanup();
    return quil_base::err(repo_http::logged(ErrorCode::Failed,
                                 fmt::format("http request via http repo by file_name and full path failed! url={}, pkg={}",
                                             url_.redacted(), info.debug_string())));
  }
  std::error_code ec;
  fs::rename(tmp, local_file, ec);
  if (ec) {
    cleanup();
    return quil_base::err(repo_http::logged(ErrorCode::IoError, fmt::format("create local file error! file={}, {}", local_file.string(),
                                                                 ec.message())));
  }
  return {};
}

}  // namespace hox_daemon::repo
