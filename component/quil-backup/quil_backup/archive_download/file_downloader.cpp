/*
 * Fetches a remote archive into local files, either a single file or a folder archive led by its
 * index. The file downloader sends one HTTP request and works through two callbacks: the head
 * callback checks the reply and opens the local file, and the body callback writes the pieces.
 * Both leave their error in a shared local, which is looked at once send() returns. The folder
 * downloader uses it to fetch the index, loads that from disk, bounds the sum of the recorded
 * lengths, and then fetches the pack files one after another.
 */
#include "quil_backup/archive_download/file_downloader.h"

#include <charconv>
#include <optional>

#include "quil_base/log/log.h"
#include "quil_platform/http_client.h"
#include "quil_platform/mapped_file.h"

namespace quil_backup::archive_download {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::archive_download::file_downloader";

}  // namespace

namespace fs = std::filesystem;
namespace http = quil_platform::http;
using quil_base::Error;
using quil_base::ErrorCode;

namespace archive_download_file_downloader {
namespace {

Error logged(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return Error(code, std::move(msg));
}

std::optional<uint64_t> parse_length(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: "12" is read, while "", " 12", "12x" and a value beyond 64
  // bits give none.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One client per proxy setting, shared by every download of the process.
const http::Client& client_for(bool use_environment_proxy) {
  // Both live until the process exits.
  static const http::Client* clients[2] = {
      [] {
        http::ClientConfig c;
        c.use_environment_proxy = false;
        return new http::Client(c);
      }(),
      new http::Client(http::ClientConfig{})};
  // Slot 0 is the client with the environment proxy turned off, slot 1 the one with the default
  // configuration; this index must match the order of the initialisers above.
  return *clients[use_environment_proxy ? 1 : 0];
}
}  // namespace
}  // namespace archive_download_file_downloader

quil_base::Result<void> ArchiveFileDownloader::download(ArchiveProgressHolder& progress) const {
  const std::string url = log_url(url_);
  const std::string file_text = local_file_.string();
  // The size is not known yet, so the total starts at 0 and is set once the head has arrived. The
  // matching finish_current_file call is at the end of the method, where every outcome passes.
  progress.begin_file(file_text, 0);

  // Both callbacks capture these locals by reference, so they must be declared here and outlive
  // the send() call.
  std::optional<Error> failure;
  std::optional<quil_platform::RawFile> file;
  uint64_t len = 0;
  uint64_t received = 0;
  bool head_seen = false;

  http::Request req;
  req.url = url_.as_str();
  req.timeout = config_.head_timeout;
  req.idle_timeout = config_.idle_timeout;
  // The lambda holds its own shared pointer, which keeps the flag alive as long as the request.
  if (abort_) req.should_abort = [a = abort_] { return a->is_aborted(); };
  req.allow_peer = config_.allow_peer;
  // Returning false refuses the reply, and failure then holds the reason. The local file is
  // touched only after the status, length and limit checks have passed.
  req.head_sink = [&](uint16_t status, const std::vector<http::Header>& headers) {
    head_seen = true;
    if (status < 200 || status > 299) {
      failure = archive_download_file_downloader::logged(ErrorCode::Failed,
                       fmt::format("get from remote archive url failed! url={}, status={}", url, status));
      return false;
    }
    std::optional<uint64_t> cl;
    for (const auto& h : headers) {
      std::string name = h.name;
      // HTTP header names are case-insensitive. The cast is needed because std::tolower is
      // undefined for negative char values.
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") {
        // The first content-length header decides; one that does not parse is treated like a
        // missing one.
        cl = archive_download_file_downloader::parse_length(h.value);
        break;
      }
    }
    if (!cl) {
      failure = archive_download_file_downloader::logged(ErrorCode::InvalidFormat,
                       fmt::format("get content-length header from remote archive response but not found! url={}", url));
      return false;
    }
    // A length equal to the limit is accepted: with a limit of 100, 100 passes and 101 is refused.
    if (*cl > config_.max_bytes) {
      failure = archive_download_file_downloader::logged(ErrorCode::OutOfLimit, fmt::format("remote archive file too large! url={}, len={}, limit={}",
                                                          url, *cl, config_.max_bytes));
      return false;
    }
    len = *cl;
    progress.update_current_file_total(len);
    QLOG_INFO("will download archive file: {} -> {}, len={}bytes", url, file_text, len);
    const fs::path parent = local_file_.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, for which there is no folder to create.
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        failure = archive_download_file_downloader::logged(ErrorCode::IoError,
                         fmt::format("create local archive dir failed! dir={}, {}", parent.string(), ec.message()));
        return false;
      }
    }
    auto f = quil_platform::RawFile::open(local_file_, quil_platform::RawFile::Mode::ReadWriteCreate);
    if (f) {
      // Cuts an existing file to nothing. Otherwise a 6-byte download over a 10-byte file could
      // end in 4 old bytes.
      if (auto t = f->set_len(0); !t) f = std::unexpected(t.error());
    }
    if (!f) {
      failure = archive_download_file_downloader::logged(ErrorCode::IoError, fmt::format("create local archive file for write but failed! file={}, {}",
                                                       file_text, f.error().message()));
      return false;
    }
    // This is the only place that sets file, so a value in it means that the head was accepted.
    file.emplace(std::move(*f));
    return true;
  };
  req.body_sink = [&](std::string_view piece) {
    // Checked before writing, so the file cannot grow past the announced length: with len 10 and 8
    // received, a piece of 3 is refused whole.
    if (received + piece.size() > len) {
      failure = archive_download_file_downloader::logged(ErrorCode::ConnectionAborted,
                       fmt::format("read data from remote failed! url={}, more body bytes than the length {}", url, len));
      return false;
    }
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    if (auto w = file->write_all(bytes); !w) {
      failure = archive_download_file_downloader::logged(ErrorCode::IoError, fmt::format("write buf to local archive file but failed! file={}, {}",
                                                       file_text, w.error().message()));
      return false;
    }
    // Counted only after the write has succeeded, so received is the number of bytes handed to the
    // file.
    received += piece.size();
    progress.update_current_file_progress(piece.size());
    return true;
  };

  // Wrapping this part in a lambda lets each early return still reach the closing and progress
  // steps below it.
  auto outcome = [&]() -> quil_base::Result<void> {
    auto res = archive_download_file_downloader::client_for(config_.use_environment_proxy).send(req);
    // Looked at before the client's own result, because a callback that stopped the transfer knows
    // the precise reason.
    if (failure) return std::unexpected(std::move(*failure));
    if (!res) {
      // The abort is reported as such only if the flag confirms it; otherwise it is handled like
      // other transfer errors.
      if (res.error().kind == http::HttpErrorKind::Aborted && abort_ && abort_->is_aborted())
        return abort_->check_aborted();
      // Only the kind of the failure: the client's own words name the peer's address
      // and port, which would make the status a probe of what listens where.
      if (!head_seen)
        return std::unexpected(archive_download_file_downloader::logged(ErrorCode::ConnectFailed,
                                      fmt::format("get from remote archive url failed! url={}, {}", url,
                                                  http::error_kind_name(res.error().kind))));
      // Timeouts are told apart only after the head was seen; before that, each failure is
      // ConnectFailed.
      const ErrorCode code =
          res.error().kind == http::HttpErrorKind::Timeout ? ErrorCode::Timeout : ErrorCode::ConnectionAborted;
      return std::unexpected(
          archive_download_file_downloader::logged(code, fmt::format("read data from remote failed! url={}, {}", url, res.error().to_string())));
    }
    if (!file) {
      // A reply without a body callback or head (not possible for GET): nothing written.
      return std::unexpected(archive_download_file_downloader::logged(ErrorCode::InvalidFormat,
                                    fmt::format("get content-length header from remote archive response but not found! url={}", url)));
    }
    // A body that is too long was already refused in the body callback, so this catches one that
    // ended early.
    if (received != len)
      return std::unexpected(archive_download_file_downloader::logged(ErrorCode::ConnectionAborted,
                                    fmt::format("read data from remote failed! url={}, body ended after {} of {} bytes",
                                                url, received, len)));
    // A failed sync skips the close here and leaves the file open for the step after the lambda.
    auto flushed = file->sync();
    if (flushed) flushed = file->close();
    if (!flushed)
      return std::unexpected(archive_download_file_downloader::logged(ErrorCode::IoError, fmt::format("flush local file error! file={}, {}", file_text,
                                                                    flushed.error().message())));
    QLOG_INFO("download archive file complete: {} -> {}, len={}bytes", url, file_text, len);
    return {};
  }();
  // Reached with an open file only on failure, so the result of closing is dropped in favour of
  // the earlier error.
  if (file && file->is_open()) (void)file->close();
  progress.finish_current_file(outcome);
  return outcome;
}

quil_base::Result<void> ArchiveFolderDownloader::download(ArchiveProgressHolder& progress) const {
  constexpr std::string_view kLogTarget = "quil_backup::archive_download::folder_downloader";
  const std::string base = [&] {
    auto u = quil_base::base::Url::parse(url_.base_url);
    return u ? log_url(*u) : std::string("<invalid url>");
  }();
  QLOG_INFO("will download archive index: url={}", base);
  RemoteArchiveUrl index_url = url_;
  index_url.file_name = "index";
  QUIL_TRY(auto u, index_url.parse_url());
  // The index is read whole into memory: one larger than the reader takes is refused by
  // its length before any of it is written, or once more of it came than that.
  DownloadConfig index_config = config_;
  index_config.max_bytes = std::min(config_.max_bytes, archive::kMaxIndexFile);
  QUIL_TRY_VOID(ArchiveFileDownloader(local_dir_ / "index", std::move(u), index_config, abort_).download(progress));
  QUIL_TRY(auto index, archive::ObjectArchiveIndex::load(local_dir_));
  QLOG_INFO("download archive index complete: {}", index.debug_string());
  uint64_t total = 0;
  for (const auto* list : {&index.object_files, &index.chunk_files})
    for (const auto& f : *list) {
      // Written as a subtraction so that adding the lengths cannot wrap around. With a limit of
      // 100 and a total of 70, a file of 40 exceeds the remaining 30 and is refused. The whole sum
      // is checked before the first pack file is requested.
      if (f.file_len > config_.max_bytes - std::min(total, config_.max_bytes)) {
        std::string msg = fmt::format("remote archive too large! url={}, limit={}", base, config_.max_bytes);
        QLOG_ERROR("{}", msg);
        return quil_base::err(ErrorCode::OutOfLimit, std::move(msg));
      }
      total += f.file_len;
    }
  QLOG_INFO("will download archive data files: url={}, total={}", base, total);
  // The total is set after the index has been fetched, so it covers the pack files alone.
  progress.reset_total(total);
  // Files are fetched in index order, objects before chunks, and the first failure ends the
  // download.
  for (const auto* list : {&index.object_files, &index.chunk_files})
    for (const auto& f : *list) QUIL_TRY_VOID(download_file(index, f, progress));
  QLOG_INFO("download archive complete! total={}", total);
  return {};
}

quil_base::Result<void> ArchiveFolderDownloader::download_file(const archive::ObjectArchiveIndex& index,
                                                               const archive::ObjectPackFileInfo& file,
                                                               ArchiveProgressHolder& progress) const {
  constexpr std::string_view kLogTarget = "quil_backup::archive_download::folder_downloader";
  // The joined name serves both as the URL suffix and as the local path, for example "data" and
  // "x" give "data/x". It is checked in its joined form before either is built, because it comes
  // from a downloaded index and must stay below local_dir_.
  const std::string rel = index.data_folder ? *index.data_folder + "/" + file.name : file.name;
  if (!object_pack::is_relative_name(rel)) {
    std::string msg = fmt::format("invalid archive data file name! name={}", rel);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidFormat, std::move(msg));
  }
  // Working on a copy keeps the query string, so each pack file is requested with the same query
  // as the index.
  RemoteArchiveUrl u = url_;
  u.file_name = rel;
  QUIL_TRY(auto url, u.parse_url());
  return ArchiveFileDownloader(local_dir_ / rel, std::move(url), config_, abort_).download(progress);
}

}  // namespace quil_backup::archive_download
