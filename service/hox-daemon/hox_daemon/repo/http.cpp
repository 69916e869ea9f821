#include "hox_daemon/repo/http.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "quil_base/log/log.h"
#include "quil_platform/http_client.h"

namespace hox_daemon::repo {
namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::base::Url;

namespace {
constexpr std::string_view kLogTarget = "hox_daemon::repo::http";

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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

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
    return quil_base::err(logged(ErrorCode::InvalidParam,
                                 fmt::format("invalid http repo url: {}, {}", redact_url_text(text),
                                             url.error().msg())));
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return quil_base::err(logged(ErrorCode::InvalidParam,
                                 fmt::format("invalid http repo url: {}, unsupported scheme", url->redacted())));
  }
  return HttpRepo(std::move(*url));
}

quil_base::Result<uint16_t> HttpRepo::request(std::string_view path, const std::function<bool(std::string_view)>& sink,
                                              Deadline deadline) const {
  if (url_.host_str().empty()) {
    return quil_base::err(logged(ErrorCode::InvalidParam, fmt::format("invalid http repo url host: {}", url_.redacted())));
  }
  if (url_.scheme() == "http" && url_.host_kind() == Url::HostKind::Domain) {
    return quil_base::err(logged(ErrorCode::InvalidParam, fmt::format("unsupport http repo url host: url={}, domain={}",
                                                                      url_.redacted(), url_.host_str())));
  }
  auto target = url_.join(path);
  if (!target || target->scheme() != url_.scheme() || target->host_str() != url_.host_str()) {
    // The package path only names a resource on the repository's own server.
    return quil_base::err(logged(ErrorCode::InvalidParam,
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
  req.head_sink = [&](uint16_t s, const std::vector<quil_platform::http::Header>&) {
    status = s;
    head_seen = true;
    return true;
  };
  req.body_sink = [&](std::string_view piece) { return status < 200 || status > 299 || sink(piece); };
  auto resp = repo_client().send(req);
  if (!resp) {
    using quil_platform::http::HttpErrorKind;
    const auto& e = resp.error();
    if (e.kind == HttpErrorKind::Timeout) return quil_base::err(ErrorCode::Timeout, "deadline passed");
    if (e.kind == HttpErrorKind::Connect || e.kind == HttpErrorKind::Resolve) {
      return quil_base::err(logged(ErrorCode::ConnectFailed, fmt::format("connect to http repo server failed! host={}:{}, {}",
                                                                         url_.host_str(), url_.port_or_known_default().value_or(80),
                                                                         e.to_string())));
    }
    if (head_seen && status >= 200 && status <= 299) {
      return quil_base::err(logged(ErrorCode::IoError, fmt::format("write response to local file error! url={}, {}", shown,
                                                                   e.to_string())));
    }
    return quil_base::err(logged(ErrorCode::Failed, fmt::format("http request via http repo failed! url={}, {}", shown,
                                                                e.to_string())));
  }
  if (resp->status < 200 || resp->status > 299) {
    QLOG_WARN("request via http reqo url but got errot! url={}, status={}", shown, resp->status);
  } else if (!resp->header("content-length")) {
    QLOG_WARN("repo http response content length had not beed set!");
  }
  return resp->status;
}

quil_base::Result<uint16_t> HttpRepo::download(std::string_view path, const fs::path& tmp, Deadline deadline) const {
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<quil_base::Error> write_error;
  auto sink = [&](std::string_view piece) {
    if (!file) {
      file.reset(std::fopen(tmp.c_str(), "wb"));
      if (!file) {
        write_error = logged(ErrorCode::IoError, fmt::format("create local file error! file={}", tmp.string()));
        return false;
      }
    }
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      write_error = logged(ErrorCode::IoError, fmt::format("write response to local file error! file={}", tmp.string()));
      return false;
    }
    return true;
  };
  auto status = request(path, sink, deadline);
  if (write_error) return quil_base::err(std::move(*write_error));
  if (!status) return status;
  if (*status >= 200 && *status <= 299) {
    if (!file) {
      // An empty body: the package file is created empty.
      file.reset(std::fopen(tmp.c_str(), "wb"));
      if (!file) return quil_base::err(logged(ErrorCode::IoError, fmt::format("create local file error! file={}", tmp.string())));
    }
    std::FILE* f = file.release();
    if (std::fflush(f) != 0 || std::fclose(f) != 0) {
      return quil_base::err(logged(ErrorCode::IoError, fmt::format("flush local file error! file={}", tmp.string())));
    }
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
    return quil_base::err(logged(ErrorCode::Failed,
                                 fmt::format("http request via http repo by file_name and full path failed! url={}, pkg={}",
                                             url_.redacted(), info.debug_string())));
  }
  std::error_code ec;
  fs::rename(tmp, local_file, ec);
  if (ec) {
    cleanup();
    return quil_base::err(logged(ErrorCode::IoError, fmt::format("create local file error! file={}, {}", local_file.string(),
                                                                 ec.message())));
  }
  return {};
}

}  // namespace hox_daemon::repo
