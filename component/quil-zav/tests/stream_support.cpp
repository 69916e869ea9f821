/*
 * Builds and drives the in-process stacks that stream tests run on. A stack is opened with its
 * stream host and manager wired together, two stacks are linked by a tunnel, and a stream is then
 * connected, taken from a listener and confirmed. The coroutines move data over such a stream and
 * report failures as text or a number in their result, so a test can compare the outcome in one
 * step. Waiting helpers turn a missed limit into an empty optional or an error. Teardown goes in
 * the reverse direction, streams before the tunnel stack.
 */
#include "stream_support.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace stream_test {
using quil_testing::kEventLimit;
using tunnel_test::ProxyType;
using quil_testing::eventually;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::shared_ptr<quil_zav::sn::client::call::CallManager> NoSnSeam::call_manager() const { return nullptr; }

std::shared_ptr<quil_zav::sn::client::SnCache> NoSnSeam::sn_cache() const { return nullptr; }

StreamStack StreamStack::open(std::string_view label) { return open(label, Options()); }

// The host needs the stack, and the manager needs the host, so they are created in that order;
// each gets only a weak pointer to the one before. The manager is then handed back to both host
// and stack. The members of the returned object are what keep all of them alive.
StreamStack StreamStack::open(std::string_view label, Options options) {
  StreamStack s;
  s.stack = TestStack::open(label, options.stack);
  s.sn = std::make_shared<NoSnSeam>(s.stack->device());
  s.host = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(s.stack.shared()), options.stream, s.sn,
                                       options.id_seed);
  s.streams = StreamManager::create(std::weak_ptr<qs::StreamHost>(s.host));
  s.host->set_stream_manager(s.streams);
  s.stack->set_streams(s.streams);
  if (options.real_builders)
    s.stack->set_builders(qt::builder::make_builder_seam(std::weak_ptr<qt::TunnelHost>(s.stack.shared()), s.sn));
  return s;
}

// Streams close first, while the stack their host reaches through a weak pointer still exists. The
// stack handle is emptied last, which makes a second call return at once.
void StreamStack::close() {
  if (!stack) return;
  if (streams) streams->close();
  stack->set_streams(nullptr);
  stack->close();
  if (host) host->clear_stream_manager();
  streams.reset();
  host.reset();
  stack = StackHandle();
}

void StreamStack::drain(int rounds) const {
  if (stack) clock_test::drain(*stack, rounds);
}

// Starts the connect on this stack's own executor and returns without waiting. The peer's params
// are read now, at the call, so the peer must be open at this point.
std::future<quil_base::Result<StreamGuard>> StreamStack::connect_async(const StreamStack& peer, uint16_t port,
                                                                       Bytes question) {
  return stack->spawn(streams->connect(port, std::move(question), peer->params()));
}

std::shared_ptr<qt::TcpTunnel> active_tcp_of(const TunnelGuard& c) {
  for (auto& t : c->tunnels())
    if (auto tcp = qt::clone_as<qt::TcpTunnel>(t); tcp && tcp->state_kind() == qt::TcpTunnelStateKind::Active)
      return tcp;
  return nullptr;
}

// Returns only when both ends are usable: the dialled tunnel and its container first, then the
// accepted tunnel and its container. The link holds the container guards. A connect() that returns
// false gives nullopt without recording a test failure, so callers check the result.
std::optional<TcpLink> connect_tcp(StreamStack& from, StreamStack& to) {
  TcpLink link{nullptr, nullptr, from->container_for(*to), std::nullopt};
  auto created = link.from_container->create_tunnel_as<qt::TcpTunnel>(from->tcp_pair_to(*to), ProxyType::none());
  if (!created) {
    ADD_FAILURE() << created.error().to_string();
    return std::nullopt;
  }
  link.dialled = created->first;
  if (!link.dialled->connect()) return std::nullopt;
  if (!eventually([&] { return link.dialled->state_kind() == qt::TcpTunnelStateKind::Active; }, kEventLimit) ||
      !eventually([&] { return link.from_container->state().is_active(); }, kEventLimit)) {
    ADD_FAILURE() << "dialled tunnel not active";
    return std::nullopt;
  }
  if (!eventually(
          [&] {
            // Looked up again on each poll, because the accepting side has no container for the
            // dialler until the dial has reached it.
            link.to_container = to->manager->container_of(from->id());
            return link.to_container && (link.accepted = active_tcp_of(*link.to_container)) &&
                   (*link.to_container)->state().is_active();
          },
          kEventLimit)) {
    ADD_FAILURE() << "accepted tunnel not active";
    return std::nullopt;
  }
  return link;
}

std::optional<UdpLink> connect_udp(StreamStack& from, StreamStack& to) { return bring_up_udp(*from, *to); }

std::optional<qs::PreAcceptedStream> next_incoming(StreamStack& stack, const StreamListenerGuard& listener,
                                                   std::chrono::milliseconds limit) {
  auto r = stack.await(listener->next_pre_accepted(), limit);
  // Empty both when the limit passed and when the listener ended.
  if (!r) return std::nullopt;
  return std::move(*r);
}

quil_base::Result<void> confirm(StreamStack& stack, const StreamGuard& guard, Bytes answer,
                                std::chrono::milliseconds limit) {
  auto r = stack.await(guard.stream()->confirm(std::move(answer)), limit);
  if (!r) return quil_base::err(quil_base::ErrorCode::Timeout, "confirm did not finish");
  return *r;
}

// The same seed gives the same bytes, so a test can repeat its data. Each draw fills 8 bytes and
// the last copy is cut to fit: for n = 13 the second draw supplies 5.
Bytes random_bytes(size_t n, uint64_t seed) {
  Bytes b(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return b;
}

// Hashes with the system tool, giving receive_hash's digest something separate to be compared
// with. Failures return "mkstemp failed" or an empty string, neither of which equals a digest.
std::string sha256sum(const Bytes& b) {
  char path[] = "/tmp/stream_sha_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  FILE* f = fdopen(fd, "wb");
  fwrite(b.data(), 1, b.size(), f);
  // Closing flushes the buffered bytes; sha256sum would otherwise read an incomplete file.
  fclose(f);
  std::string out;
  if (FILE* p = popen((std::string("sha256sum ") + path).c_str(), "r")) {
    char line[256];
    // A SHA-256 digest is 32 bytes, so 64 hex digits; the file name after it is cut off.
    if (fgets(line, sizeof line, p)) out = std::string(line).substr(0, 64);
    pclose(p);
  }
  std::remove(path);
  return out;
}

// The span does not own its bytes, so the shared pointer held by the coroutine keeps them alive
// until the write ends.
asio::awaitable<std::string> send_all(StreamGuard g, std::shared_ptr<const Bytes> data) {
  auto op = g.write_all(std::span<const uint8_t>(*data));
  auto r = co_await std::move(op);
  if (!r) co_return "write: " + qs::to_string(r.error());
  co_return "ok";
}

asio::awaitable<std::string> receive_hash(StreamGuard g, size_t n) {
  quil_base::crypto::Sha256Hasher hasher;
  Bytes buf(size_t(256) << 10);
  size_t got = 0;
  while (got < n) {
    // Capped at what is still missing, so bytes after the first n stay in the stream. For 64 MiB
    // the 256 KiB buffer means at least 256 reads.
    auto op = g.read_some(std::span<uint8_t>(buf.data(), std::min(buf.size(), n - got)));
    auto r = co_await std::move(op);
    if (!r) co_return "read: " + qs::to_string(r.error());
    if (*r == 0) co_return "eof after " + std::to_string(got);
    hasher.update(std::span<const uint8_t>(buf.data(), *r));
    got += *r;
  }
  co_return hasher.finish().to_string();
}

// Counts echoed reads, not bytes or messages: 100 bytes need at least two reads of this 64-byte
// buffer. A read error ends the count just as the stream's end does; only a failed write gives -1.
asio::awaitable<int> echo_reads(StreamGuard g) {
  uint8_t buf[64];
  int n = 0;
  for (;;) {
    auto rd = g.read_some(std::span<uint8_t>(buf, sizeof buf));
    auto r = co_await std::move(rd);
    if (!r || *r == 0) co_return n;
    auto wr = g.write_all(std::span<const uint8_t>(buf, *r));
    auto w = co_await std::move(wr);
    if (!w) co_return -1;
    ++n;
  }
}

// Does a single read, so at most 64 bytes come back. An error is returned as text, which then
// fails the caller's comparison, and the stream's end gives an empty result.
asio::awaitable<Bytes> read_answer(StreamGuard g) {
  Bytes buf(64);
  auto op = g.read_some(std::span<uint8_t>(buf));
  auto r = co_await std::move(op);
  if (!r) co_return bytes("read: " + qs::to_string(r.error()));
  buf.resize(*r);
  co_return buf;
}

std::optional<StreamGuard> connected_with_answer(StreamStack& from,
                                                 std::future<quil_base::Result<StreamGuard>>& connecting,
                                                 std::string_view answer) {
  // Blocks without moving any clock and uses up the future, so tests on a manual clock wait for it
  // beforehand.
  auto guard = connecting.get();
  if (!guard) {
    ADD_FAILURE() << guard.error().to_string();
    return std::nullopt;
  }
  // This takes the answer off the stream, so the caller's next read starts at the payload.
  auto first = from.await(read_answer(*guard), std::chrono::milliseconds(30000));
  if (!first) {
    ADD_FAILURE() << "no answer to read";
    return std::nullopt;
  }
  EXPECT_EQ(*first, bytes(answer));
  if (*first != bytes(answer)) return std::nullopt;
  return std::move(*guard);
}

// Null when the stream runs over another kind of provider, such as TCP.
std::shared_ptr<qs::package::PackageStream> package_of(const StreamGuard& g) {
  return std::dynamic_pointer_cast<qs::package::PackageStream>(g.stream()->provider());
}

// Covers one direction: the sender's writer state beside what the receiver's reader has got.
std::string progress(const qs::package::PackageStream& from, const qs::package::PackageStream& to) {
  const auto& w = from.writer();
  return "confirmed:" + std::to_string(w.confirmed()) + " on_air:" + std::to_string(w.on_air()) +
         " cwnd:" + std::to_string(w.cwnd()) + " pending:" + std::to_string(w.pending()) +
         " srtt_us:" + std::to_string(w.srtt().count()) + " rto_us:" + std::to_string(w.rto().count()) +
         " peer_end:" + std::to_string(to.reader()->contiguous_end()) +
         " peer_readable:" + std::to_string(to.reader()->readable());
}

// Fields not set here keep StreamConfig's defaults, so a changed default reaches these streams
// too.
StreamConfig promised_only_streams() {
  StreamConfig c;
  c.keep_alive_interval = std::chrono::milliseconds(0);
  c.ack_with_data = false;
  c.delayed_ack = std::chrono::milliseconds(0);
  c.ack_every = 0;
  c.sn_call_wait = std::chrono::milliseconds(2000);
  return c;
}

}  // namespace stream_test
