#include "quil_client/get_chunk.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_client/named_data_client.h"

namespace quil_client {

namespace {
constexpr std::string_view kLogTarget = "quil_client::named_data_client";
}  // namespace

using quil_chunk_client::ChunkClient;
using quil_chunk_client::ChunkClientContext;
using quil_chunk_client::ChunkGetRequest;
using quil_base::crypto::Sha256State;

// ---- the rules ----

namespace chunk_fetch {

std::string state_name(const State& s) {
  struct Namer {
    std::string operator()(const Local&) const { return "Local"; }
    std::string operator()(const Attempt& a) const { return fmt::format("Attempt({})", a.i); }
    std::string operator()(const Check& c) const { return c.local ? "Check(local)" : "Check(remote)"; }
    std::string operator()(const Write& w) const { return w.local ? "Write(local)" : "Write(remote)"; }
    std::string operator()(const StoreLocal&) const { return "StoreLocal"; }
    std::string operator()(const Done&) const { return "Done"; }
    std::string operator()(const Failed& f) const { return fmt::format("Failed({})", f.error.code().name()); }
  };
  return std::visit(Namer{}, s);
}

bool starts_with_tcp(ConnStrategy s) {
  const ConnStrategy e = effective_strategy(s);
  return e == ConnStrategy::TcpFirst || e == ConnStrategy::TcpOnly;
}

uint32_t tcp_attempt_limit(uint32_t n) { return std::min<uint32_t>((n + 1) / 2, 255); }

bool use_tcp_after_failure(ConnStrategy s, bool use_tcp, uint32_t i, uint32_t n) {
  if (effective_strategy(s) == ConnStrategy::TcpFirst && i + 1 > tcp_attempt_limit(n)) return false;
  return use_tcp;
}

}  // namespace chunk_fetch

// ---- the fetch ----

namespace client_get_chunk {
using namespace chunk_fetch;
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return (x | 0x20) == (y | 0x20);
  });
}

// How many chunks of a list are fetched beside the one being checked and written where
// the link lets fetches run side by side. Two fetches on their own connections (or TCP
// streams) keep the link busy while each hashes what it received and while the next
// request waits for its answer; the hashing of the two runs on two threads.
constexpr size_t kFetchAhead = 2;

// What the chunks of one get_chunks call share: the TCP connections to the holder's
// chunk port kept open between exchanges (HTTP/1 keep-alive, one per fetch on its way),
// and whether this machine's chunk manager refused a connection (then no later chunk of
// the call asks it again, nor offers it a copy). Fetches and the check of the chunk
// before them run at once, so the slots are behind a lock; a connection is in a slot
// only while no exchange uses it.
class FetchShared {
 public:
  explicit FetchShared(bool side_by_side) : side_by_side_(side_by_side) {}

  // Whether the fetches of this call may run side by side: over plain TCP and TCP
  // streams (each fetch on a connection of its own), not over package streams, which
  // share one UDP tunnel and pace themselves each: two at once compete and are slower
  // than one. Set by every fetch from the link it got; until then, what the caller
  // expects of the strategy.
  bool side_by_side() const { return side_by_side_.load(std::memory_order_relaxed); }
  void set_side_by_side(bool yes) { side_by_side_.store(yes, std::memory_order_relaxed); }

  // A kept connection to host:port, taken out of its slot; null when there is none.
  quil_async_h1::StreamPtr take(const std::string& host, uint16_t port) {
    std::lock_guard l(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->host != host || it->port != port) continue;
      auto conn = std::move(it->conn);
      idle_.erase(it);
      return conn;
    }
    return nullptr;
  }
  // A connection whose exchange ended cleanly goes back into a slot (one more than the
  // fetches that can be on their way is dropped, which closes it).
  void keep(const std::string& host, uint16_t port, quil_async_h1::StreamPtr conn) {
    std::lock_guard l(mu_);
    if (idle_.size() >= kFetchAhead) return;
    idle_.push_back(Idle{host, port, std::move(conn)});
  }
  bool local_absent() const { return local_absent_.load(std::memory_order_relaxed); }
  void set_local_absent() { local_absent_.store(true, std::memory_order_relaxed); }

  // The digest of the whole file the chunks make up, when the caller keeps one. The
  // chunks feed it in list order, each chunk's bytes hashed for the chunk and the file
  // in one pass: as they arrive in the chunk's turn (all chunks before it passed and
  // were fed), else at its check (`WholeFeed`). Set before the first fetch starts.
  NamedDataClient::WholeDigest* whole() const { return whole_; }
  void set_whole(NamedDataClient::WholeDigest* whole) {
    whole_ = whole;
    if (whole) before_ = whole->state;
  }

  // The file's digest and whose turn it is, behind the lock: the feeds of two chunks on
  // their way and the check of the chunk before them run at once.
  std::mutex& whole_mu() { return whole_mu_; }
  // Index in the list of the chunk that feeds the file's digest next.
  size_t turn() const { return turn_; }
  // The chunk of this turn passed its check, all of its bytes fed: the next one's turn.
  void pass_turn() {
    ++turn_;
    before_ = whole_->state;
  }
  // The chunk of this turn failed after feeding some of its bytes: the digest goes back
  // to where the turn started.
  void undo_turn() { whole_->state = before_; }

  // A buffer for the next body: one an earlier chunk of the call is done with when there
  // is one (its memory is filled again: no allocation, no page faults), else empty.
  std::vector<uint8_t> take_buffer() {
    std::lock_guard l(mu_);
    if (spare_.empty()) return {};
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give_buffer(std::vector<uint8_t> b) {
    if (b.capacity() == 0) return;
    std::lock_guard l(mu_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
  }

 private:
  // A list keeps one buffer per chunk on its way, one being checked and one the writer
  // holds; a buffer comes back before a later fetch needs it.
  static constexpr size_t kSpareBuffers = kFetchAhead + 1;
  struct Idle {
    std::string host;
    uint16_t port = 0;
    quil_async_h1::StreamPtr conn;
  };

  std::mutex mu_;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<Idle> idle_;
  std::atomic<bool> local_absent_{false};
  std::atomic<bool> side_by_side_;
  NamedDataClient::WholeDigest* whole_ = nullptr;
  std::mutex whole_mu_;
  size_t turn_ = 0;
  Sha256State before_;
};

// The digest of one read of a chunk, for the chunk alone.
class PlainFeed final : public quil_chunk_client::BodyHasher {
 public:
  void arrived(std::span<const uint8_t> body, size_t from) override { own_.update(body.subspan(from)); }
  quil_base::crypto::HashValue finish() override { return own_.finish(); }

 private:
  Sha256State own_;
};

// The digests of one read of chunk `index`: the chunk's own and the file's, always
// taken together in one pass over the bytes (see FetchShared::whole). In the chunk's
// turn each piece is hashed for both as it arrives; a chunk read ahead of its turn
// leaves its bytes for later and takes over as soon as its turn comes, first catching
// up on what it already read; whatever is left is hashed by `complete`, at the
// chunk's check. Shared with the read, which a time-out may leave behind: `revoke`
// makes it feed the file no more.
class WholeFeed final : public quil_chunk_client::BodyHasher {
 public:
  WholeFeed(std::shared_ptr<FetchShared> shared, size_t index) : shared_(std::move(shared)), index_(index) {}

  void arrived(std::span<const uint8_t> body, size_t /*from*/) override {
    std::lock_guard l(shared_->whole_mu());
    if (revoked_ || shared_->turn() != index_) return;
    update_both(own_, shared_->whole()->state, body.subspan(fed_));
    fed_ = body.size();
  }
  // Only `complete` tells the chunk's digest.
  quil_base::crypto::HashValue finish() override { return {}; }

  // After the read returned whole, in the chunk's turn (the checks of a list run one
  // at a time in list order): the bytes not hashed yet, for both, on the blocking pool;
  // the chunk's own digest.
  asio::awaitable<quil_base::crypto::HashValue> complete(std::span<const uint8_t> bytes) {
    size_t fed = 0;
    {
      std::lock_guard l(shared_->whole_mu());
      fed = fed_;
      fed_ = bytes.size();
    }
    if (fed < bytes.size()) {
      Sha256State* own = &own_;
      Sha256State* whole = &shared_->whole()->state;
      const auto rest = bytes.subspan(fed);
      auto hashing = quil_base::async::run_blocking([own, whole, rest] {
        update_both(*own, *whole, rest);
        return true;
      });
      co_await std::move(hashing);
    }
    co_return own_.finish();
  }
  // The read failed or its bytes failed their check: what it fed to the file's digest is
  // taken out again, and a read left behind feeds nothing more.
  void revoke() {
    std::lock_guard l(shared_->whole_mu());
    if (!revoked_ && fed_ > 0 && shared_->turn() == index_) shared_->undo_turn();
    revoked_ = true;
    fed_ = 0;
  }

 private:
  const std::shared_ptr<FetchShared> shared_;
  const size_t index_;
  Sha256State own_;
  size_t fed_ = 0;  // bytes of the body hashed (for both)
  bool revoked_ = false;
};

// The first half of a chunk's road: its bytes, to be checked, or the end of the call.
using Fetched = std::variant<Check, Failed>;

// One chunk of a get_chunk(s) call: its inputs, the per-chunk bookkeeping of the
// remote attempts, and one step per state. `fetch` runs up to the bytes (Check),
// `finish` from there on, so that a call can fetch the next chunk while this one is
// checked and written.
class ChunkFetch {
 public:
  // `index`: its place in the list; `last`: the last chunk of its list (the file's
  // digest is complete once it passed).
  ChunkFetch(NamedDataClient& client, const ChunkId& chunk_id, const DeviceId& holder, ByteSink& writer,
             const ObjectId& local_id, std::shared_ptr<FetchShared> shared, size_t index = 0, bool last = false)
      : client_(client),
        config_(client.config()),
        chunk_id_(chunk_id),
        holder_(holder),
        writer_(writer),
        local_id_(local_id),
        chunk_text_(chunk_id.to_string()),
        n_(config_.retry_count),
        strategy_(effective_strategy(config_.conn_strategy)),
        shared_(std::move(shared)),
        index_(index),
        last_(last) {}

  asio::awaitable<Result<void>> run() {
    auto fetching = fetch();
    auto got = co_await std::move(fetching);
    if (auto* f = std::get_if<chunk_fetch::Failed>(&got)) co_return std::unexpected(std::move(f->error));
    auto finishing = finish(std::move(std::get<Check>(got)));
    co_return co_await std::move(finishing);
  }

  // Local, then the attempts, up to the bytes to check.
  asio::awaitable<Fetched> fetch() {
    State s = Local{};
    for (;;) {
      if (auto* c = std::get_if<Check>(&s)) co_return std::move(*c);
      if (auto* f = std::get_if<Failed>(&s)) co_return std::move(*f);
      auto op = step(std::move(s));
      s = co_await std::move(op);
    }
  }

  // The check, the write and the local offer (and, when a local copy fails its check,
  // the attempts at the holder).
  asio::awaitable<Result<void>> finish(Check checked) {
    State s = std::move(checked);
    for (;;) {
      if (std::holds_alternative<Done>(s)) co_return Result<void>{};
      if (auto* f = std::get_if<Failed>(&s)) co_return std::unexpected(std::move(f->error));
      auto op = step(std::move(s));
      s = co_await std::move(op);
    }
  }

 private:
  asio::awaitable<State> step(State s) {
    switch (s.index()) {
      case 0: co_return co_await local();
      case 1: co_return co_await attempt(std::get<Attempt>(s).i);
      case 2: co_return co_await check(std::move(std::get<Check>(s)));
      case 3: co_return co_await write(std::move(std::get<Write>(s)));
      case 4: co_return co_await store_local(std::move(std::get<StoreLocal>(s)));
      default: co_return s;
    }
  }

  // The hasher of the next body read: the chunk's own digest and, when the caller keeps
  // one, the file's in this chunk's turn. The read before it feeds the file no more.
  std::shared_ptr<quil_chunk_client::BodyHasher> next_hasher() {
    if (feed_) feed_->revoke();
    feed_.reset();
    if (!shared_->whole()) return std::make_shared<PlainFeed>();
    feed_ = std::make_shared<WholeFeed>(shared_, index_);
    return feed_;
  }

  ChunkGetRequest request() const {
    return quil_chunk_client::chunk_get_request_new(holder_.object_id(), local_id_, chunk_id_, 0, 2);
  }
  ChunkClientContext local_context() const {
    return ChunkClientContext::make(local_id_, "127.0.0.1", config_.local_chunk_port);
  }

  // This machine's chunk manager. Its answer is read like a holder's (at most the
  // chunk's length, within `timeout`) and checked; any failure goes to the holder.
  asio::awaitable<State> local() {
    QLOG_DEBUG("will get chunk by id {}", chunk_text_);
    if (shared_->local_absent()) co_return first_attempt();
    QLOG_INFO("try get chunk {} from local", chunk_text_);
    auto asked = ChunkClient::get_chunk_reply(local_context(), request());
    auto reply = co_await std::move(asked);
    if (!reply) {
      // Nothing listens there: the call's later chunks do not ask again.
      if (reply.error().code() == ErrorCode::ConnectionRefused) shared_->set_local_absent();
      co_return first_attempt();
    }
    QLOG_DEBUG("get chunk {} from local success", chunk_text_);
    auto read = reply->read_body_hashed(chunk_id_.len(), config_.timeout, shared_->take_buffer(), next_hasher());
    auto body = co_await std::move(read);
    if (!body) {
      if (feed_) feed_->revoke();
      QLOG_DEBUG("read chunk {} from local failed: {}", chunk_text_, body.error().to_string());
      co_return first_attempt();
    }
    co_return Check{std::move(body->bytes), true, body->hash, body->hashed};
  }

  State first_attempt() {
    // Without attempts nothing could fetch the chunk; say so instead of failing with
    // an empty error.
    if (n_ == 0) return Failed{Error(ErrorCode::InvalidParam, "retry_count is 0")};
    use_tcp_ = starts_with_tcp(strategy_);
    last_error_ = Error::from_code(ErrorCode::Ok);
    return Attempt{0};
  }

  // The route of attempt `i`: Tcp when use_tcp is set and the holder has an endpoint
  // for it; a stream otherwise. Failed for what ends the whole call.
  asio::awaitable<std::variant<Route, Failed>> choose_route() {
    if (use_tcp_) {
      auto op = client_.get_desc(holder_.object_id(), std::nullopt);
      auto desc = co_await std::move(op);
      if (!desc) co_return Failed{std::move(desc.error())};
      if (auto ep = client_.tcp_route_endpoint(*desc)) {
        QLOG_INFO("named data client use tcp conn to {}", ep->addr().ip().to_string());
        co_return Route{TcpRoute{*ep}};
      }
      if (strategy_ == ConnStrategy::TcpOnly) {
        QLOG_INFO("named data client use tcp pnly, but not found any static tcp ipv4 addr. return failed");
        co_return Failed{Error(ErrorCode::NotSupport,
                               fmt::format("device {} not has static tcp ipv4 addr", holder_.to_string()))};
      }
      QLOG_INFO("named data client use tcp, but not found any static tcp ipv4 addr. roolback to zav");
    }
    co_return Route{StreamRoute{}};
  }

  asio::awaitable<State> attempt(uint32_t i) {
    if (i >= n_) {
      QLOG_ERROR("get chunk {} final failed after retry {} times", chunk_text_, n_);
      co_return Failed{std::move(last_error_)};
    }
    QLOG_INFO("try get chunk {}, retry {}/{}", chunk_text_, i, n_);
    auto chosen = choose_route();
    auto route = co_await std::move(chosen);
    if (auto* f = std::get_if<Failed>(&route)) co_return std::move(*f);

    std::optional<PooledStream> stream;
    std::optional<ChunkClientContext> ctx;
    std::string tcp_host;
    if (auto* tcp = std::get_if<TcpRoute>(&std::get<Route>(route))) {
      tcp_host = tcp->endpoint.addr().ip().to_string();
      // A connection kept from an earlier chunk; the request is sent again on a new one
      // when the holder closed it meanwhile.
      auto kept = shared_->take(tcp_host, config_.chunk_port);
      ctx = kept ? ChunkClientContext::new_with_connection(local_id_, tcp_host, config_.chunk_port, kept)
                 : ChunkClientContext::make(local_id_, tcp_host, config_.chunk_port);
      shared_->set_side_by_side(true);
    } else {
      auto got = get_stream(client_, holder_);
      auto s = co_await std::move(got);
      if (!s) co_return Failed{std::move(s.error())};
      // A TCP stream runs on a connection of its own; a package stream on the UDP tunnel.
      const auto& container = s->stream().stream();
      const auto provider = container ? container->provider() : nullptr;
      shared_->set_side_by_side(provider && provider->local_endpoint().is_tcp());
      stream = *s;
      ctx = ChunkClientContext::make_with_stream(local_id_, std::move(*s));
    }

    std::optional<Error> failure;
    std::vector<uint8_t> bytes;
    quil_base::crypto::HashValue hash;
    bool hashed = true;
    {
      auto asked = ChunkClient::get_chunk_reply(std::move(*ctx), request());
      ctx.reset();
      auto reply = co_await std::move(asked);
      if (!reply) {
        QLOG_ERROR("get chunk {} response err {}", chunk_text_, reply.error().to_string());
        failure = std::move(reply.error());
      } else {
        QLOG_INFO("begin read chunk {} data, len {}", chunk_text_, chunk_id_.len());
        // Hashed while it arrives, each piece right after it was copied in, for the
        // chunk and in its turn for the file (the check that follows only compares).
        auto read = reply->read_body_hashed(chunk_id_.len(), config_.timeout, shared_->take_buffer(), next_hasher());
        auto body = co_await std::move(read);
        if (!body) {
          if (feed_) feed_->revoke();
          if (body.error().code() == ErrorCode::Timeout)
            QLOG_ERROR("recv chunk {} timeout after {} secs.", chunk_text_,
                       std::chrono::duration_cast<std::chrono::seconds>(config_.timeout).count());
          else
            QLOG_ERROR("receive bytes error, {}", body.error().to_string());
          failure = std::move(body.error());
        } else {
          QLOG_INFO("end read chunk {} data, len {}", chunk_text_, chunk_id_.len());
          bytes = std::move(body->bytes);
          hash = body->hash;
          hashed = body->hashed;
          // The body was read to its end: the connection is at the next exchange and
          // goes back to the slot unless the holder said it closes it.
          const auto connection = reply->response.headers().first("connection");
          if (!tcp_host.empty() && reply->conn && !(connection && ascii_iequal(*connection, "close")))
            shared_->keep(tcp_host, config_.chunk_port, reply->conn);
        }
      }
      // The reply (and with it the stream's adapter) is released here.
    }

    if (!failure) {
      // Released without shutdown: the pool may hand the stream out again.
      stream.reset();
      co_return Check{std::move(bytes), false, hash, hashed};
    }
    if (stream) {
      if (auto r = stream->shutdown(quil_zav::utils::ShutdownHow::Both); !r)
        QLOG_ERROR("zav stream close error! {}", r.error().text);
      stream.reset();
    }
    last_error_ = std::move(*failure);
    use_tcp_ = use_tcp_after_failure(strategy_, use_tcp_, i, n_);
    co_return Attempt{i + 1};
  }

  asio::awaitable<State> check(Check c) {
    if (feed_) {
      // Chunks come here one at a time and in list order: it is this chunk's turn to
      // feed the file's digest. What the read did not hash yet is hashed now, for the
      // chunk and the file at once.
      auto completing = feed_->complete(c.bytes);
      c.hash = co_await std::move(completing);
      c.hashed = true;
    }
    if (!c.hashed) {
      // A body read without its digest (none is read so here): hashed on the blocking
      // pool.
      const std::span<const uint8_t> bytes(c.bytes);
      auto hashing = quil_base::async::run_blocking([bytes] {
        Sha256State piece;
        piece.update(bytes);
        return piece.finish();
      });
      c.hash = co_await std::move(hashing);
    }
    // The body read bounds the bytes' count by the chunk id's length, a u32.
    const ChunkId actual(c.hash, uint32_t(c.bytes.size()));
    if (actual == chunk_id_) {
      if (feed_) {
        // The chunk is in the file's digest: the next chunk's turn.
        feed_.reset();
        std::lock_guard l(shared_->whole_mu());
        shared_->pass_turn();
      }
      // The file's digest is complete: a file that is not what its File says is never
      // written whole.
      if (last_ && shared_->whole()) {
        Sha256State digest = shared_->whole()->state;
        const auto got = digest.finish();
        if (got != shared_->whole()->expected) {
          QLOG_ERROR("file chunks hash {}, its desc says {}; last chunk {} not written", got.to_string(),
                     shared_->whole()->expected.to_string(), chunk_text_);
          co_return Failed{Error(ErrorCode::Unmatch, "file hash mismatch")};
        }
      }
      co_return Write{std::move(c.bytes), c.local};
    }
    if (feed_) feed_->revoke();
    feed_.reset();
    const std::string actual_text = actual.to_string();
    if (c.local) {
      QLOG_WARN("local chunk {} does not match its id (actual {}), ask the holder", chunk_text_, actual_text);
      co_return first_attempt();
    }
    QLOG_ERROR("recalc chunkid failed! except {}, actual {}", chunk_text_, actual_text);
    co_return Failed{Error(ErrorCode::Unmatch, "chunkid dismatch")};
  }

  asio::awaitable<State> write(Write w) {
    QLOG_DEBUG("verify chunk {} success", chunk_text_);
    QLOG_DEBUG("save chunk {} to writer", chunk_text_);
    if (w.local || shared_->local_absent()) {
      // No copy goes to this machine's chunk manager afterwards: the bytes are handed
      // over, and the buffer the writer gives back serves a later chunk.
      auto op = writer_.write_owned(w.bytes);
      auto r = co_await std::move(op);
      if (!r) co_return Failed{std::move(r.error())};
      shared_->give_buffer(std::move(w.bytes));
      co_return Done{};
    }
    auto op = writer_.write_all(w.bytes);
    auto r = co_await std::move(op);
    if (!r) co_return Failed{std::move(r.error())};
    co_return StoreLocal{std::move(w.bytes)};
  }

  asio::awaitable<State> store_local(StoreLocal s) {
    if (shared_->local_absent()) co_return Done{};
    auto loading = client_.local_identity();
    auto identity = co_await std::move(loading);
    if (!identity) co_return Done{};
    auto device_id = quil_base::objects::object_impl::device_id(identity->first.desc);
    if (!device_id) co_return Done{};
    QLOG_INFO("save chunk {} to local", chunk_text_);
    auto seq = quil_chunk_client::chunk_set_seq_new(device_id->object_id(), chunk_id_, s.bytes);
    auto op = ChunkClient::set_chunk(local_context(), std::move(seq));
    auto r = co_await std::move(op);
    if (!r) QLOG_WARN("save chunk {} to local fail. err {}", chunk_text_, r.error().to_string());
    co_return Done{};
  }

  NamedDataClient& client_;
  const NamedDataClientConfig& config_;
  const ChunkId chunk_id_;
  const DeviceId holder_;
  ByteSink& writer_;
  const ObjectId local_id_;
  const std::string chunk_text_;
  const uint32_t n_;
  const ConnStrategy strategy_;
  const std::shared_ptr<FetchShared> shared_;
  const size_t index_;
  const bool last_;
  // The digests of the read whose bytes are being checked (null: no file digest).
  std::shared_ptr<WholeFeed> feed_;

  bool use_tcp_ = false;
  Error last_error_ = Error::from_code(ErrorCode::Ok);
};

// The fetch of the next chunk, run beside the check and write of the current one; its
// outcome is awaited once.
class FetchAhead {
 public:
  FetchAhead(asio::any_io_executor ex, std::shared_ptr<ChunkFetch> fetch) : fetch_(std::move(fetch)), done_(ex, 1) {}
  static std::shared_ptr<FetchAhead> start(asio::any_io_executor ex, std::shared_ptr<ChunkFetch> fetch) {
    auto self = std::make_shared<FetchAhead>(ex, std::move(fetch));
    asio::co_spawn(ex, run(self), asio::detached);
    return self;
  }
  asio::awaitable<Fetched> wait() {
    auto [ec, got] = co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Failed{Error::from_error_code(ec)};
    co_return std::move(got);
  }
  const std::shared_ptr<ChunkFetch>& fetch() const { return fetch_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<FetchAhead> self) {
    auto op = self->fetch_->fetch();
    auto got = co_await std::move(op);
    // The channel holds one outcome: the send completes at once.
    co_await self->done_.async_send(std::error_code{}, std::move(got), asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<ChunkFetch> fetch_;
  asio::experimental::concurrent_channel<void(std::error_code, Fetched)> done_;
};

}  // namespace
}  // namespace client_get_chunk

asio::awaitable<Result<void>> NamedDataClient::get_chunk(ChunkId chunk_id, DeviceId remote_device_id,
                                                         ByteSink& writer) {
  auto s = stack();
  if (!s) co_return quil_base::err(Error::from_code(ErrorCode::NotInit));
  client_get_chunk::ChunkFetch fetch(*this, chunk_id, remote_device_id, writer, s->local_device_id().object_id(),
                   std::make_shared<client_get_chunk::FetchShared>(false));
  s.reset();
  auto op = fetch.run();
  co_return co_await std::move(op);
}

// The chunks in list order into `writer`, each checked before it is written. While
// chunk i is checked and written, chunks i + 1 .. i + kFetchAhead are already on their
// way (each on a kept connection of its own over the TCP route, a TCP stream of its own
// otherwise; over package streams only chunk i + 1); a chunk is used only after the one
// before it was written, and a failure of chunk i ends the call without writing it or
// any later chunk.
asio::awaitable<Result<void>> NamedDataClient::get_chunks(std::vector<ChunkId> list, DeviceId remote_device_id,
                                                          ByteSink& writer) {
  return get_chunks(std::move(list), std::move(remote_device_id), writer, nullptr);
}

asio::awaitable<Result<void>> NamedDataClient::get_chunks(std::vector<ChunkId> list, DeviceId remote_device_id,
                                                          ByteSink& writer, WholeDigest* whole) {
  if (list.empty()) co_return Result<void>{};
  auto s = stack();
  if (!s) co_return quil_base::err(Error::from_code(ErrorCode::NotInit));
  const ObjectId local_id = s->local_device_id().object_id();
  s.reset();
  auto ex = co_await asio::this_coro::executor;
  // The TCP route lets fetches run side by side from the start; over streams the first
  // one tells what kind of stream the holder is reached by.
  auto shared = std::make_shared<client_get_chunk::FetchShared>(chunk_fetch::starts_with_tcp(config_.conn_strategy));
  shared->set_whole(whole);
  auto make = [&](size_t i) {
    return std::make_shared<client_get_chunk::ChunkFetch>(*this, list[i], remote_device_id, writer, local_id, shared, i,
                                                          i + 1 == list.size());
  };

  // The first chunks start at once, each on a connection (stream) of its own; later
  // fetches find the ones they kept. Over package streams one chunk is fetched at a time.
  std::deque<std::shared_ptr<client_get_chunk::FetchAhead>> ahead;
  size_t next = 0;
  auto top_up = [&] {
    const size_t depth = shared->side_by_side() ? client_get_chunk::kFetchAhead : 1;
    while (next < list.size() && ahead.size() < depth) ahead.push_back(client_get_chunk::FetchAhead::start(ex, make(next++)));
  };
  top_up();
  Result<void> outcome{};
  while (!ahead.empty()) {
    auto waiting = ahead.front()->wait();
    client_get_chunk::Fetched got = co_await std::move(waiting);
    std::shared_ptr<client_get_chunk::ChunkFetch> current = ahead.front()->fetch();
    ahead.pop_front();
    if (auto* f = std::get_if<chunk_fetch::Failed>(&got)) {
      outcome = std::unexpected(std::move(f->error));
      break;
    }
    top_up();
    auto finishing = current->finish(std::move(std::get<chunk_fetch::Check>(got)));
    auto done = co_await std::move(finishing);
    if (!done) {
      outcome = std::move(done);
      break;
    }
  }
  // Every fetch ahead is awaited: nothing of this call outlives it.
  for (auto& a : ahead) {
    auto waiting = a->wait();
    (void)co_await std::move(waiting);
  }
  co_return outcome;
}

}  // namespace quil_client
