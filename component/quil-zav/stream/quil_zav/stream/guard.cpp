#include "quil_zav/stream/guard.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "quil_base/log/log.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::stream {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::container";

}  // namespace

namespace stream_guard {
namespace {

// A provider step that is still registered with the provider: the waiter of the waker
// it holds. One per direction of a guard's holder.
struct Outstanding {
  std::mutex mu;
  std::optional<types::Waiter> waiter;

  std::optional<types::Waiter> get() {
    std::lock_guard l(mu);
    return waiter;
  }
  void set(std::optional<types::Waiter> w) {
    std::lock_guard l(mu);
    waiter = std::move(w);
  }
};

// Runs a poll step until it is ready: each pending step gets a fresh waker whose call
// (or whose loss: a waker the provider did not keep wakes when dropped) polls again.
// When the caller's wait is cancelled (a time-out around the operation), the provider
// still holds the step: `outstanding` keeps its waiter, and the next operation first
// waits for the provider to let go of it instead of starting a second step that the
// provider would refuse.
template <class T, class Step>
asio::awaitable<IoResult<T>> poll_until(Step step, Outstanding* outstanding = nullptr) {
  for (;;) {
    if (outstanding) {
      if (auto former = outstanding->get()) {
        auto op = former->wait();
        co_await std::move(op);
        outstanding->set(std::nullopt);
      }
    }
    auto [signal, waiter] = types::WaiterSignal::make();
    std::optional<IoResult<T>> ready;
    {
      auto shared = std::make_shared<types::WaiterSignal>(std::move(signal));
      Waker waker = [shared] { shared->signal(); };
      ready = step(waker);
    }
    if (ready) co_return std::move(*ready);
    if (outstanding) outstanding->set(waiter);
    auto op = waiter.wait();
    co_await std::move(op);
    if (outstanding) outstanding->set(std::nullopt);
  }
}
}  // namespace
}  // namespace stream_guard

std::error_code to_error_code(const IoFailure& f) {
  int e = EIO;
  switch (f.kind) {
    case IoErrorKind::NotFound: e = ENOENT; break;
    case IoErrorKind::PermissionDenied: e = EACCES; break;
    case IoErrorKind::ConnectionRefused: e = ECONNREFUSED; break;
    case IoErrorKind::ConnectionReset: e = ECONNRESET; break;
    case IoErrorKind::ConnectionAborted: e = ECONNABORTED; break;
    case IoErrorKind::NotConnected: e = ENOTCONN; break;
    case IoErrorKind::AddrInUse: e = EADDRINUSE; break;
    case IoErrorKind::AddrNotAvailable: e = EADDRNOTAVAIL; break;
    case IoErrorKind::BrokenPipe: e = EPIPE; break;
    case IoErrorKind::AlreadyExists: e = EEXIST; break;
    case IoErrorKind::WouldBlock: e = EWOULDBLOCK; break;
    case IoErrorKind::InvalidInput: e = EINVAL; break;
    case IoErrorKind::InvalidData: e = EBADMSG; break;
    case IoErrorKind::TimedOut: e = ETIMEDOUT; break;
    case IoErrorKind::Interrupted: e = EINTR; break;
    case IoErrorKind::WriteZero:
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::Other:
    case IoErrorKind::Uncategorized: e = EIO; break;
  }
  return std::error_code(e, std::generic_category());
}

// The holder every clone of a guard shares; its end is the release.
struct StreamGuard::Holder {
  StreamContainerPtr stream;
  asio::any_io_executor executor;
  std::string text;
  stream_guard::Outstanding read;
  stream_guard::Outstanding write;
  stream_guard::Outstanding flush;
  ~Holder() {
    if (stream) stream->on_guard_released();
  }
};

StreamGuard StreamGuard::from(StreamContainerPtr stream) {
  auto h = std::make_shared<Holder>();
  if (auto host = stream->stack()) h->executor = host->executor();
  h->text = "StreamGuard {stream:" + stream->to_string() + "}";
  h->stream = std::move(stream);
  return StreamGuard(std::move(h));
}

const StreamContainerPtr& StreamGuard::stream() const {
  static const StreamContainerPtr none;
  return holder_ ? holder_->stream : none;
}

std::string StreamGuard::to_string() const { return holder_ ? holder_->text : "StreamGuard {stream:none}"; }

StreamGuard::executor_type StreamGuard::get_executor() const {
  return holder_ ? holder_->executor : executor_type{};
}

// ---- poll forms ----

Poll<size_t> StreamGuard::poll_read(const Waker& waker, std::span<uint8_t> buf) const {
  auto keep = holder_;
  return keep->stream->poll_read(waker, buf);
}

Poll<size_t> StreamGuard::poll_write(const Waker& waker, std::span<const uint8_t> buf) const {
  auto keep = holder_;
  auto r = keep->stream->poll_write(waker, buf, keep->text);
  if (r && !r->has_value()) QLOG_ERROR("stream guard poll_write error: {}", stream::to_string(r->error()));
  return r;
}

Poll<void> StreamGuard::poll_flush(const Waker& waker) const {
  auto keep = holder_;
  auto r = keep->stream->poll_flush(waker, keep->text);
  if (r && !r->has_value()) QLOG_ERROR("{} poll_flush error: {}", keep->text, stream::to_string(r->error()));
  return r;
}

IoResult<void> StreamGuard::shutdown(ShutdownHow how) const {
  if (!holder_) return io_fail(IoErrorKind::NotConnected, "no stream");
  return holder_->stream->shutdown(how);
}

// ---- coroutine forms ----

asio::awaitable<IoResult<size_t>> StreamGuard::read_some_op(StreamGuard g, std::span<uint8_t> buf) {
  if (!g.holder_) co_return io_fail(IoErrorKind::NotConnected, "no stream");
  auto stream = g.holder_->stream;
  if (buf.empty()) co_return IoResult<size_t>(0);
  for (;;) {
    if (size_t n = stream->read_answer(buf); n > 0) co_return IoResult<size_t>(n);
    switch (stream->phase()) {
      case StreamPhase::Initial:
      case StreamPhase::Connecting:
      case StreamPhase::Accepting: {
        auto wait = stream->wait_establish();
        (void)co_await std::move(wait);
        continue;
      }
      case StreamPhase::Closing:
      case StreamPhase::Closed: co_return stream->read_after_close();
      case StreamPhase::Establish: break;
    }
    // Ask what is there first, then read no more than that: a provider that coalesces
    // reads completes such a read at once. Both in one step, so that bytes already
    // there cost one poll.
    bool probe_failed = false;
    auto step = [&](const Waker& w) -> Poll<size_t> {
      auto readable = stream->readable(w);
      if (!readable) return std::nullopt;
      if (!*readable) {
        probe_failed = true;
        return readable;
      }
      // 0: the remote closed; the read reports the end (or what arrived last).
      auto want = **readable == 0 ? buf : buf.first(std::min<size_t>(buf.size(), **readable));
      return stream->poll_read(w, want);
    };
    auto reading = stream_guard::poll_until<size_t>(step, &g.holder_->read);
    auto r = co_await std::move(reading);
    // A failed probe: closed meanwhile is the end of the stream, or the break's failure.
    if (!r && probe_failed && stream->phase() == StreamPhase::Closed) co_return stream->read_after_close();
    co_return r;
  }
}

asio::awaitable<IoResult<size_t>> StreamGuard::write_some_op(StreamGuard g, std::span<const uint8_t> buf) {
  if (!g.holder_) co_return io_fail(IoErrorKind::NotConnected, "no stream");
  auto op = stream_guard::poll_until<size_t>([&](const Waker& w) { return g.poll_write(w, buf); }, &g.holder_->write);
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<void>> StreamGuard::write_all_op(StreamGuard g, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto op = write_some_op(g, buf);
    QUIL_CO_TRY(auto n, co_await std::move(op));
    if (n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    buf = buf.subspan(std::min(n, buf.size()));
  }
  co_return IoResult<void>{};
}

std::vector<std::span<const uint8_t>> gather_writes(std::span<const std::span<const uint8_t>> parts, size_t limit,
                                                    std::vector<uint8_t>& gathered) {
  // Room for every small part up front, so that the spans into `gathered` stay valid.
  size_t small = 0;
  for (const auto p : parts)
    if (p.size() < limit) small += p.size();
  gathered.clear();
  gathered.reserve(small);
  std::vector<std::span<const uint8_t>> writes;
  // The open run of small parts: its first part, how many and their bytes.
  size_t first = 0, count = 0, bytes = 0;
  auto close_run = [&] {
    if (count == 1) {
      writes.push_back(parts[first]);  // a part of its own is written where it lies
    } else if (count > 1) {
      const size_t at = gathered.size();
      for (size_t k = first; k < parts.size() && gathered.size() - at < bytes; ++k)
        gathered.insert(gathered.end(), parts[k].begin(), parts[k].end());
      writes.emplace_back(gathered.data() + at, bytes);
    }
    count = bytes = 0;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t n = parts[i].size();
    if (n == 0) continue;
    if (n >= limit) {
      close_run();
      writes.push_back(parts[i]);
      continue;
    }
    if (count > 0 && bytes + n > limit) close_run();
    if (count == 0) first = i;
    ++count;
    bytes += n;
  }
  close_run();
  return writes;
}

asio::awaitable<IoResult<void>> StreamGuard::write_all_vectored_op(StreamGuard g,
                                                                   std::span<const std::span<const uint8_t>> parts) {
  std::vector<uint8_t> gathered;
  const auto writes = gather_writes(parts, kGatherBytes, gathered);
  for (const auto w : writes) {
    auto op = write_all_op(g, w);
    auto r = co_await std::move(op);
    if (!r) co_return r;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> StreamGuard::flush_op(StreamGuard g) {
  if (!g.holder_) co_return io_fail(IoErrorKind::NotConnected, "no stream");
  auto op = stream_guard::poll_until<void>([&](const Waker& w) { return g.poll_flush(w); }, &g.holder_->flush);
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<size_t>> StreamGuard::readable_op(StreamGuard g) {
  if (!g.holder_) co_return io_fail(IoErrorKind::NotConnected, "no stream");
  auto stream = g.holder_->stream;
  auto op = stream_guard::poll_until<size_t>([&](const Waker& w) { return stream->readable(w); }, &g.holder_->read);
  co_return co_await std::move(op);
}

}  // namespace quil_zav::stream
