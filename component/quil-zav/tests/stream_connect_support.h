#pragma once
// Fixtures of the connect-side stream tests: two test stacks with a stream host over A
// and connecting streams from A to B; A's UDP tunnel to B brought up the way a builder
// does; a small accepting peer on B that answers TcpSynConnection boxes over B's real
// TCP listener (as the accept side would, or wrongly when told); and a loopback socket
// pair that stands for a connection B opened back to A. The byte helpers are those of
// stream_support.h, the UDP bring-up that of udp_link_support.h.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock_support.h"
#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_base/async/timer.h"
#include "stream_support.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace connect_stream_test {

using iface_test::Identity;
using quil_zav::TempSeq;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using tunnel_test::DynamicTunnel;
namespace qt = quil_zav::tunnel;
using quil_zav::protocol::TcpAckAckConnection;
using tunnel_test::StackHandle;
using tunnel_test::TestStack;
using tunnel_test::TunnelContainer;
using tunnel_test::TunnelGuard;
namespace qs = quil_zav::stream;
namespace qcs = quil_zav::tunnel::builder::connect_stream;

// The byte helpers of the stream suites and the one UDP bring-up.
using clock_test::advance_when_waited;
using quil_testing::kEventLimit;
using stream_test::bytes;
using stream_test::random_bytes;
using stream_test::receive_hash;
using stream_test::send_all;
using stream_test::sha256sum;
using tunnel_test::bring_up_udp;

using clock_test::drain;

// The clock of the suites that need real traffic and ticks at once: it moves only while
// the process is quiet.
using clock_test::SettledClock;

// Reads exactly `n` bytes (the coroutine owns its buffer, so an abandoned wait is safe).
asio::awaitable<std::vector<uint8_t>> read_exactly(qs::StreamGuard g, size_t n);

// On an established pair: the connecting side first reads the answer `answer` the
// other confirmed with, then `n` random bytes go each way at once. Empty when the SHA-256
// of what arrived equals sha256sum's of what was sent both ways; else what differed.
// With `step`, its manual clock moves on while the bytes travel, each move once what the
// last one set off has been handled (streams that tick on the project clock need it).
std::string exchange_both_ways(TestStack& x, const qs::StreamGuard& gx, TestStack& y, const qs::StreamGuard& gy,
                               size_t n, std::string_view answer, SettledClock* step = nullptr);

// `continue_connect` of an action on `s`'s executor (a `ProviderSpec` is not default-constructible,
// so the future carries it in an optional).
std::future<std::optional<quil_base::Result<qs::ProviderSpec>>> continue_async(
    TestStack& s, std::shared_ptr<qcs::StreamBuildAction> action);
quil_base::Result<qs::ProviderSpec> continue_now(TestStack& s, std::shared_ptr<qcs::StreamBuildAction> action);

// Stacks A and B, a stream host over A, and A's container for B held for the test.
// Dropping the pair ends every stream it made that is still connecting and lets the
// container go, so the tasks that wait on them end before the stacks close.
struct StreamPair {
  StackHandle a;
  StackHandle b;
  std::shared_ptr<qs::BasicStreamHost> host;
  std::optional<TunnelGuard> guard;
  uint32_t next_id = 1;
  std::vector<qs::StreamContainerPtr> streams;

  StreamPair() = default;
  StreamPair(StreamPair&&) = default;
  StreamPair& operator=(StreamPair&&) = default;
  ~StreamPair();

  static StreamPair open(TestStack::Options options = {}, qs::StreamConfig config = {},
                         std::shared_ptr<quil_zav::tunnel::builder::BuilderSnSeam> sn = nullptr);
  std::shared_ptr<TunnelContainer> container() const;
  // A stream of A to B's vport 80, Connecting with `question` (no connector chosen).
  qs::StreamContainerPtr connecting_stream(std::vector<uint8_t> question);
};

// B's stream seam: answers a TcpSynConnection that arrives as a connection's first box
// with the answer box `mode` names; records what it saw. Other packages are recorded
// by B's stream recorder as before.
class TcpAcceptPeer : public qt::StreamSeam, public std::enable_shared_from_this<TcpAcceptPeer> {
 public:
  enum class Mode { Ack, TwoPackages, WrongKind, OtherDevice, OtherSequence, UnsignedDevice, Refuse, Silent };
  struct Seen {
    TcpSynConnection syn;
    Mode mode;
  };

  static std::shared_ptr<TcpAcceptPeer> install(TestStack& b);
  explicit TcpAcceptPeer(TestStack& b);

  quil_base::Result<void> on_session_data(const std::shared_ptr<TunnelContainer>& c, const SessionData& pkg,
                                          const DynamicTunnel& via) override;
  quil_base::Result<void> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c, const TcpSynConnection& pkg,
                                                const DynamicTunnel& via) override;
  quil_base::Result<void> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
                                                std::shared_ptr<quil_zav::interface::AcceptInterface> iface) override;
  quil_base::Result<void> on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>& c, const TcpAckConnection& pkg,
                                                std::shared_ptr<quil_zav::interface::AcceptInterface> iface) override;
  std::optional<AcceptStream> accept_stream_builder(const DeviceId& remote, TempSeq sequence) override;

  size_t syns() const;
  std::optional<Seen> last() const;

  std::atomic<Mode> mode{Mode::Ack};
  std::vector<uint8_t> answer{'y', 'e', 's'};

 private:
  static asio::awaitable<void> answer_task(std::shared_ptr<TcpAcceptPeer> self, TcpSynConnection syn,
                                           std::shared_ptr<quil_zav::interface::AcceptInterface> iface, Mode m);

  TestStack& b_;
  Identity stranger_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<quil_zav::interface::AcceptInterface>> held_;
};

// A connected loopback socket pair on A's executor: `accepted` is A's end as an
// AcceptInterface whose remote device is `peer`; `peer_end` reads what A sends.
struct SocketLink {
  std::shared_ptr<quil_zav::interface::AcceptInterface> accepted;
  std::shared_ptr<quil_zav::interface::PackageInterface> peer_end;
  TestStack* owner = nullptr;

  static SocketLink open(TestStack& a, const TestStack& peer);
  // The TcpAckAckConnection A wrote on the connection (real time, at most 3 s).
  quil_base::Result<TcpAckAckConnection> read_ack_ack() const;
};

}  // namespace connect_stream_test
