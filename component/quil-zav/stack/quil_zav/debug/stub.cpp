#include "quil_zav/debug/stub.h"

#include <cstdio>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quil_base/base/overloaded.h"
#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/stack/stack.h"
#include "quil_base/async/timer.h"

namespace quil_zav::debug {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::debug::stub";
using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace debug_stub {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

// How long the accept loop pauses after a failed accept (a full descriptor table would
// otherwise make it spin).
constexpr std::chrono::milliseconds kAcceptRetry{10};
constexpr std::chrono::milliseconds kChunkRetry{200};
constexpr size_t kChunkReadBuf = 2048;

std::mt19937& rng() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

}  // namespace
}  // namespace debug_stub

// One accepted connection. Every socket operation runs on the connection's strand;
// writers take the one write token in turn, so each piece goes out whole and in order.
class DebugConnection final : public ConsoleConn, public std::enable_shared_from_this<DebugConnection> {
 public:
  explicit DebugConnection(asio::ip::tcp::socket sock)
      : sock_(std::move(sock)), token_(sock_.get_executor(), 1) {
    token_.try_send(std::error_code{}, true);
  }

  // The connection's strand.
  asio::any_io_executor executor() { return sock_.get_executor(); }
  asio::ip::tcp::socket& socket() { return sock_; }

  asio::awaitable<void> write(std::string_view piece) override {
    if (piece.empty()) co_return;
    auto op = asio::co_spawn(sock_.get_executor(), write_whole(shared_from_this(), std::string(piece)),
                             asio::use_awaitable);
    co_await std::move(op);
  }

  // On the strand.
  void close() {
    std::error_code ec;
    sock_.close(ec);
    token_.close();
  }

 private:
  static asio::awaitable<void> write_whole(std::shared_ptr<DebugConnection> self, std::string piece) {
    auto [closed, token] = co_await self->token_.async_receive(debug_stub::use_tuple);
    if (closed || !token) co_return;
    // A write error is ignored: the command runs on.
    auto [ec, n] = co_await asio::async_write(self->sock_, asio::buffer(piece), debug_stub::use_tuple);
    (void)ec;
    (void)n;
    self->token_.try_send(std::error_code{}, true);
  }

  asio::ip::tcp::socket sock_;
  // One token: whoever holds it writes.
  asio::experimental::channel<asio::any_io_executor, void(std::error_code, bool)> token_;
};

namespace debug_stub {
namespace {

// The command text: everything until the client closes its sending side (or a read
// error), at most kMaxCommandLen bytes. `too_long` when more arrived.
struct ReadText {
  std::string text;
  bool too_long = false;
};

asio::awaitable<ReadText> read_all(std::shared_ptr<DebugConnection> conn) {
  ReadText out;
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      if (out.text.size() + n > kMaxCommandLen) {
        out.too_long = true;
        co_return out;
      }
      out.text.append(buf.data(), n);
    }
    if (ec) co_return out;
  }
}

// How much of a refused input is read away after the reply, and for how long.
constexpr size_t kDrainLimit = size_t(4) << 20;
constexpr std::chrono::seconds kDrainTime{2};

asio::awaitable<void> discard(std::shared_ptr<DebugConnection> conn, size_t limit) {
  std::vector<char> buf(16384);
  size_t total = 0;
  while (total < limit) {
    auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(buf), use_tuple);
    total += n;
    if (ec) co_return;
  }
}

// Holds one of the console's connection slots for a connection task.
class Slot {
 public:
  explicit Slot(std::atomic<size_t>& n) : n_(n) {}
  ~Slot() { --n_; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<size_t>& n_;
};

}  // namespace
}  // namespace debug_stub

DebugStub::DebugStub(std::weak_ptr<stack::ZavStack> stack, const stack::StackDebugConfig& config, debug_stub::Strand strand)
    : stack_(std::move(stack)),
      chunk_store_(config.chunk_store),
      files_(config.files),
      strand_(std::move(strand)),
      acceptor_(std::in_place, *strand_) {}

DebugStub::~DebugStub() { release(); }

void DebugStub::release() {
  stopped_ = true;
  std::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  acceptor_.reset();
  strand_.reset();
}

quil_base::Result<std::shared_ptr<DebugStub>> DebugStub::open(std::weak_ptr<stack::ZavStack> stack,
                                                              const stack::StackDebugConfig& config) {
  auto s = stack.lock();
  if (!s) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  if (!stack::is_loopback_ipv4(config.host))
    return quil_base::err(ErrorCode::InvalidParam, "debug.host must be a loopback address (127.0.0.0/8)");
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(config.host, ec);
  if (ec) return quil_base::err(ErrorCode::InvalidParam, "debug.host must be an IPv4 address in dotted form");
  auto stub = std::shared_ptr<DebugStub>(new DebugStub(stack, config, asio::make_strand(s->executor())));
  const asio::ip::tcp::endpoint at(addr, config.port);
  auto& a = *stub->acceptor_;
  if (a.open(at.protocol(), ec); ec) return std::unexpected(Error::from_error_code(ec));
  // A console closed with connections in TIME_WAIT can be bound again at once.
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(Error::from_error_code(ec));
  if (a.bind(at, ec); ec) return std::unexpected(Error::from_error_code(ec));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(Error::from_error_code(ec));
  stub->port_ = a.local_endpoint(ec).port();
  QLOG_INFO("debug console listening on {}:{}", config.host, stub->port_);
  return stub;
}

void DebugStub::start() {
  if (stopped_.load() || !strand_) {
    QLOG_DEBUG("debug console stopped before it started");
    return;
  }
  if (started_.exchange(true)) return;
  asio::co_spawn(*strand_, serve(shared_from_this()), asio::detached);
}

void DebugStub::stop() {
  if (stopped_.exchange(true) || !strand_) return;
  asio::post(*strand_, [self = shared_from_this()] {
    std::error_code ec;
    if (self->acceptor_) self->acceptor_->close(ec);
  });
  std::vector<std::weak_ptr<DebugConnection>> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  for (auto& w : conns)
    if (auto c = w.lock()) asio::post(c->executor(), [c] { c->close(); });
}

void DebugStub::track(const std::shared_ptr<DebugConnection>& conn) {
  std::lock_guard l(mu_);
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(conn);
}

asio::awaitable<void> DebugStub::serve(std::shared_ptr<DebugStub> self) {
  auto ex = self->strand_->get_inner_executor();
  auto& acceptor = *self->acceptor_;
  while (!self->stopped_.load()) {
    // Each connection gets a strand of its own.
    auto [ec, sock] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(ex)), debug_stub::use_tuple);
    if (self->stopped_.load() || !acceptor.is_open()) co_return;
    if (ec) {
      QLOG_DEBUG("debug console accept failed: {}", ec.message());
      auto pause = quil_base::async::sleep_for(debug_stub::kAcceptRetry);
      co_await std::move(pause);
      continue;
    }
    if (self->active_.load() >= kMaxConnections) {
      QLOG_WARN("debug console: {} connections already, closing a new one", kMaxConnections);
      std::error_code ignored;
      sock.close(ignored);
      continue;
    }
    ++self->active_;
    auto conn = std::make_shared<DebugConnection>(std::move(sock));
    self->track(conn);
    asio::co_spawn(conn->executor(), read_command(self, conn), asio::detached);
  }
}

asio::awaitable<void> DebugStub::read_command(std::shared_ptr<DebugStub> self, std::shared_ptr<DebugConnection> conn) {
  debug_stub::Slot slot(self->active_);
  try {
    std::error_code ec;
    const auto peer = conn->socket().remote_endpoint(ec);
    // The deadline counts from here.
    auto reading = quil_base::async::with_timeout(debug_stub::read_all(conn), kReadTimeout);
    QLOG_DEBUG("debug console reading a command from {}:{}", peer.address().to_string(), peer.port());
    auto got = co_await std::move(reading);
    if (!got) {
      QLOG_ERROR("read cmd timeout!");
      co_return;
    }
    if (got->too_long) {
      co_await conn->write("command too long\r\n");
      // Closing with unread input would reset the connection and could lose the reply:
      // end our side and read what is still coming (bounded) first.
      std::error_code ignored;
      conn->socket().shutdown(asio::socket_base::shutdown_send, ignored);
      auto draining = quil_base::async::with_timeout(debug_stub::discard(conn, debug_stub::kDrainLimit), debug_stub::kDrainTime);
      co_await std::move(draining);
      co_return;
    }
    // Input that is not UTF-8 is taken as the empty text.
    std::string text = quil_base::codec::is_utf8(got->text) ? std::move(got->text) : std::string();
    auto handling = self->handle_command(std::move(text), conn);
    co_await std::move(handling);
  } catch (const std::exception& e) {
    QLOG_ERROR("debug console connection failed: {}", e.what());
  }
  // Dropping the connection closes it.
}

asio::awaitable<void> DebugStub::handle_command(std::string text, ConsoleConnPtr conn) {
  {
    const std::string line = "command:" + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  auto s = stack::ZavStack::from_weak(stack_);
  if (!s) {
    co_await conn->write("stack closed\r\n");
    co_return;
  }
  auto stack = std::move(*s);
  auto parsing = parse_command(std::move(text), stack, files_);
  auto parsed = co_await std::move(parsing);
  if (auto* refused = std::get_if<Refusal>(&parsed)) {
    co_await conn->write(refused->text);
    co_return;
  }
  HandlerContext cx{stack, chunk_store_, files_, conn};
  auto run = std::visit(quil_base::base::Overloaded{
                            [&](cmd::Test& c) { return handle_test(cx, c); },
                            [&](cmd::Ping& c) { return handle_ping(cx, std::move(c)); },
                            [&](cmd::Nc& c) { return handle_nc(cx, std::move(c)); },
                            [&](cmd::GetChunk& c) { return handle_get_chunk(cx, std::move(c)); },
                            [&](cmd::GetFile& c) { return handle_get_file(cx, std::move(c)); },
                            [&](cmd::PutChunk& c) { return handle_put_chunk(cx, std::move(c)); },
                            [&](cmd::PutFile& c) { return handle_put_file(cx, std::move(c)); },
                            [&](cmd::SnConnStatus& c) { return handle_sn_conn_status(cx, c); },
                            [&](cmd::BenchDatagram& c) { return handle_bench_datagram(cx, std::move(c)); },
                        },
                        std::get<DebugCommand>(parsed));
  Reply reply;
  try {
    reply = co_await std::move(run);
  } catch (const std::exception& e) {
    QLOG_ERROR("debug command failed: {}", e.what());
  }
  if (reply) co_await conn->write(*reply);
}

std::vector<uint8_t> random_data(size_t len) {
  std::vector<uint8_t> out(len);
  uint8_t value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (i % 10 == 0) value = uint8_t(debug_stub::rng()() & 0xff);
    out[i] = value;
  }
  return out;
}

std::vector<uint8_t> random_text(size_t len) {
  std::vector<uint8_t> out(len);
  for (auto& b : out) b = uint8_t('a' + (debug_stub::rng()() & 0xff) % 26);
  return out;
}

asio::awaitable<quil_base::Result<uint64_t>> get_chunk_wait_finish(std::shared_ptr<stack::ZavStack> stack,
                                                                  ChunkId chunk) {
  for (;;) {
    auto ndn = stack ? stack->ndn() : nullptr;
    if (!ndn || stack->stopping()) co_return quil_base::err(ErrorCode::ErrorState, "stack closed");
    auto store = ndn->chunk_manager()->store();
    auto getting = store->get(chunk);
    auto reader = co_await std::move(getting);
    if (!reader) {
      auto pause = stack->sleep_or_stop(debug_stub::kChunkRetry);
      if (!co_await std::move(pause)) co_return quil_base::err(ErrorCode::ErrorState, "stack closed");
      continue;
    }
    std::vector<uint8_t> buf(debug_stub::kChunkReadBuf);
    uint64_t total = 0;
    for (;;) {
      auto reading = (*reader)->read(std::span<uint8_t>(buf));
      QUIL_CO_TRY(auto n, co_await std::move(reading));
      if (n == 0) break;
      total += n;
    }
    co_return total;
  }
}

}  // namespace quil_zav::debug
