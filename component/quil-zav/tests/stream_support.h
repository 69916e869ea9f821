#pragma once
// Test stacks with the stream layer: a TestStack (tunnel_support.h) plus a stream host
// over it, the real StreamManager installed as its stream seam, and the real tunnel
// builders (no SN or PN clients: `NoSnSeam`). Open two per test and join them with an
// active tunnel:
//
//   auto a = StreamStack::open("a"), b = StreamStack::open("b");
//   auto link = connect_tcp(a, b);          // a dials b: a's tunnel has b's port, b's has 0
//   auto l = b.streams->listen(80).value();
//   auto guard = a.connect(b, 80, bytes("hi"));
//
// The stacks close on the test thread when the StreamStack goes (streams first, then the
// stack), so no stream, listener or socket outlives its test.
//
// Also the byte helpers of the transfer tests: seeded random bytes, sha256sum's digest
// of them, and coroutines that write them all to a stream or read and hash what came.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock_support.h"
#include "quil_base/crypto/hash.h"
#include "quil_testing/eventually.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace stream_test {

namespace qt = tunnel_test::qt;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using tunnel_test::StackHandle;
using tunnel_test::TestStack;
using tunnel_test::TunnelGuard;
using tunnel_test::UdpLink;
using zav_test::Bytes;
using clock_test::advance_when_waited;
using clock_test::follow_deadlines_until_ready;
using quil_testing::kEventLimit;
using clock_test::SettledClock;
namespace qs = quil_zav::stream;
using qs::StreamConfig;
using qs::StreamContainer;
using qs::StreamContainerPtr;
using qs::StreamGuard;
using qs::StreamListenerGuard;
using qs::StreamManager;
using qs::StreamPhase;

Bytes bytes(std::string_view s);

// The builders' view of SN and PN clients for a stack that runs none: no call manager,
// no SN cache, no PNs; the local device is the stack's own.
class NoSnSeam : public qt::builder::BuilderSnSeam {
 public:
  explicit NoSnSeam(Device local) : local_(std::move(local)) {}
  std::shared_ptr<quil_zav::sn::client::call::CallManager> call_manager() const override;
  std::shared_ptr<quil_zav::sn::client::SnCache> sn_cache() const override;
  Device local_device() const override { return local_; }
  std::vector<DeviceId> active_pn_list() const override { return {}; }
  std::vector<DeviceId> passive_pn_list() const override { return {}; }

 private:
  Device local_;
};

class StreamStack {
 public:
  struct Options {
    TestStack::Options stack{};
    StreamConfig stream{};
    // The real tunnel builders as the stack's builder seam; false keeps the recorder.
    bool real_builders = true;
    // The first stream local id is seed + 1.
    uint32_t id_seed = 0;
  };

  static StreamStack open(std::string_view label);
  static StreamStack open(std::string_view label, Options options);

  StreamStack() = default;
  StreamStack(StreamStack&&) noexcept = default;
  StreamStack& operator=(StreamStack&&) noexcept = default;
  ~StreamStack() { close(); }

  // Closes every stream and listener, then the stack (io thread joined here).
  void close();

  TestStack* operator->() const { return stack.get(); }
  TestStack& operator*() const { return *stack; }

  // Runs on the stack's io thread what was queued there before this call, then what
  // that queued in turn, `rounds` deep (a woken task resumes through a post or two).
  void drain(int rounds = 4) const;

  // Runs `op` on the stack's io thread and waits for it (at most `limit` real time).
  template <class T>
  std::optional<T> await(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto fut = stack->spawn(std::move(op));
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  // Starts a connect to `port` of `peer` on the io thread.
  std::future<quil_base::Result<StreamGuard>> connect_async(const StreamStack& peer, uint16_t port,
                                                            Bytes question = {});

  StackHandle stack;
  std::shared_ptr<NoSnSeam> sn;
  std::shared_ptr<qs::BasicStreamHost> host;
  std::shared_ptr<StreamManager> streams;
};

// The active TCP tunnel `from` dialled to `to`, and the one `to` accepted for it.
struct TcpLink {
  std::shared_ptr<qt::TcpTunnel> dialled;
  std::shared_ptr<qt::TcpTunnel> accepted;
  TunnelGuard from_container;
  std::optional<TunnelGuard> to_container;
};

std::shared_ptr<qt::TcpTunnel> active_tcp_of(const TunnelGuard& c);

// `from` dials `to`'s TCP listener and waits until both containers are Active over it.
// The dialled tunnel has `to`'s port; the accepted one has remote port 0.
std::optional<TcpLink> connect_tcp(StreamStack& from, StreamStack& to);

// The active UDP tunnel `from` brought up to `to` (its first box resent until answered),
// once both containers are Active over it.
std::optional<UdpLink> connect_udp(StreamStack& from, StreamStack& to);

// The next stream of `listener`'s backlog, awaited on `stack`'s io thread.
std::optional<qs::PreAcceptedStream> next_incoming(StreamStack& stack, const StreamListenerGuard& listener,
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// Confirms an accepted stream with `answer`, on its stack's io thread; the result of
// the wait for establishment.
quil_base::Result<void> confirm(StreamStack& stack, const StreamGuard& guard, Bytes answer,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// `n` pseudo-random bytes of `seed`, the last partial word included.
Bytes random_bytes(size_t n, uint64_t seed);

// The SHA-256 of `b` (hex) as sha256sum computes it over a temporary file.
std::string sha256sum(const Bytes& b);

// Writes all of `data` to `g`: "ok", or what went wrong. The coroutine shares the
// bytes, so a wait the test abandons leaves nothing dangling.
asio::awaitable<std::string> send_all(StreamGuard g, std::shared_ptr<const Bytes> data);

// Reads `n` bytes and gives their SHA-256 (hex), or what went wrong.
asio::awaitable<std::string> receive_hash(StreamGuard g, size_t n);

// The first read of `g` (at most 64 bytes): the answer that came with establishment,
// or the read's error as text. The coroutine owns its buffer.
asio::awaitable<Bytes> read_answer(StreamGuard g);
// Writes back what each read returns until the stream ends: the reads echoed, -1 once a
// write fails.
asio::awaitable<int> echo_reads(StreamGuard g);

// The connecting end once `connecting` finished: its guard, after its first read gave
// `answer` (the reply the other end confirmed with); nullopt, with the test failed, when
// the connect failed or the answer differs.
std::optional<StreamGuard> connected_with_answer(StreamStack& from,
                                                 std::future<quil_base::Result<StreamGuard>>& connecting,
                                                 std::string_view answer);

// The two ends of an established stream.
struct Established {
  StreamGuard connector;
  StreamGuard acceptor;
};

// The package stream that carries `g`, or null when its provider is another kind.
std::shared_ptr<qs::package::PackageStream> package_of(const StreamGuard& g);

// What a package stream's writer and its peer's reader show, for a stall's message.
std::string progress(const qs::package::PackageStream& from, const qs::package::PackageStream& to);

// The stream group of an end that does what the rules promise and no more (see
// `tunnel_test::promised_only`): no keep-alive Ack on an idle stream, no
// acknowledgement riding on data, full segments acknowledged by the tick alone.
StreamConfig promised_only_streams();

}  // namespace stream_test
