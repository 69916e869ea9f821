// Heap allocations of a UDP interface's receive path: datagrams of a stream under a
// known key, from the socket to the box the host is handed, counted by the executable's
// own operator new and aligned_alloc (`quil_testing/counted_allocations.h`). Only the
// thread that hands boxes to the host is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "iface_support.h"
#include "quil_testing/counted_allocations.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/types/front_queue.h"
#include "quil_zav/types/kept_vectors.h"

namespace alloc_receive_test {
namespace {

namespace counted_allocations = quil_testing::counted_allocations;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::random_session_key;
using quil_zav::IncreaseId;
using quil_zav::interface::InterfaceConfig;
using quil_zav::interface::UdpInterface;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;

// Counts the boxes it is handed and keeps none: what a stream does with a box is not
// the receive path's cost. The first box marks the thread it came on as counted.
class CountingHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface>,
                                             const Endpoint&) override {
    quil_testing::counted_allocations::count_this_thread();
    if (box.packages().size() == 1 && box.packages()[0].is<SessionData>()) boxes.fetch_add(1);
    return {};
  }
  std::atomic<uint64_t> boxes{0};
};

// The datagrams of a stream's traffic, as a sender encodes them, and the allocations
// each may take.
struct Case {
  std::string name;
  std::function<void(SessionData&)> make;
  size_t per_datagram = 0;
};

Bytes datagram(const Case& c, const SessionKey& key, const quil_zav::protocol::DeviceId& to, uint64_t pos) {
  SessionData d;
  d.stream_pos = pos;
  d.session_id = IncreaseId(uint32_t(21));
  d.send_time = 123456789;
  c.make(d);
  PackageBox box(to, key);
  box.push(d);
  Bytes buf(2048);
  auto rest = quil_zav::interface::encode_udp_box(box, buf);
  EXPECT_TRUE(rest.has_value()) << rest.error().to_string();
  buf.resize(buf.size() - (rest ? rest->size() : 0));
  return buf;
}

// The receive modes: the interface's own thread, or the host's executor.
class UdpReceiveAllocations : public ::testing::TestWithParam<bool> {};

TEST_P(UdpReceiveAllocations, AStreamsDatagramsTakeNoAllocationOnceWarm) {
  Identity sender = Identity::make("alloc-sender", fixture_rsa(1024));
  Identity receiver = Identity::make("alloc-receiver", secp_key());
  const SessionKey key = random_session_key();
  receiver.keystore.add_key(key, sender.id);
  auto host = std::make_shared<CountingHost>(receiver);
  InterfaceConfig cfg;
  cfg.udp_receive_thread = GetParam();
  auto iface = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, cfg).value();
  iface->start(host);

  asio::io_context io;
  asio::ip::udp::socket out(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), iface->bound_port());

  const Bytes full(1292, 0x5A);
  const std::vector<Case> cases = {
      {"full data", [&](SessionData& d) { d.flags = 0x0080; d.payload.data = full; }},
      {"data with ack and selective ranges",
       [&](SessionData& d) {
         d.flags = 0x0080 | SessionData::kAck;
         d.ack_stream_pos = 77;
         d.sack = quil_zav::protocol::StreamRanges{{{100, 50}, {1000, 1292}}};
         d.payload.data = full;
       },
       // The list of selective ranges (up to 255 of them), which only acks after a loss
       // carry.
       1},
      {"bare ack", [](SessionData& d) { d.flags = SessionData::kAck; d.ack_stream_pos = 4096; }},
      {"fin with a short tail", [](SessionData& d) { d.flags = 0x0080 | SessionData::kFin; d.payload.data = Bytes(15, 1); }},
  };
  // Sent in bursts the socket's buffer holds, each one received whole before the next.
  constexpr size_t kBurst = 50;
  constexpr size_t kWarm = 4 * kBurst;
  constexpr size_t kCounted = 20 * kBurst;
  uint64_t handed = 0;
  auto send = [&](const Case& c, size_t n) {
    for (size_t sent = 0; sent < n; sent += kBurst) {
      for (size_t i = 0; i < kBurst; ++i) {
        const Bytes d = datagram(c, key, receiver.id, (handed + i) * 1292);
        out.send_to(asio::buffer(d), to);
      }
      handed += kBurst;
      ASSERT_TRUE(quil_testing::eventually([&] { return host->boxes.load() == handed; }))
          << host->boxes.load() << " of " << handed << " boxes";
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c, kWarm);
    counted_allocations::arm();
    send(c, kCounted);
    counted_allocations::disarm();
    // Now and then the receive thread allocates once for something that came with no
    // datagram (seen once over 1,000 datagrams, in the sanitized tree at twice the cores
    // in jobs). What a datagram costs shows in the count whole: one allocation more a
    // datagram is a thousand more.
    const uint64_t ours = counted_allocations::g_allocations, runtime = counted_allocations::g_runtime_allocations;
    EXPECT_GE(ours + runtime, c.per_datagram * kCounted);
    EXPECT_LE(ours + runtime, c.per_datagram * kCounted + kCounted / 100)
        << ours << " of the code's and " << runtime << " of the runtime over " << kCounted << " datagrams";
  }
  iface->stop();
  host->close();
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpReceiveAllocations, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnThread" : "HostExecutor"; });

// The per-thread spare vectors the send and receive paths take their short lists from:
// a vector given back comes out again with its room, so the list of the next flush or
// box costs no allocation; a vector taken while another is out is one of its own; what
// is too long, or beyond the count kept, is freed rather than kept.
struct KeptTag;
using Kept = quil_zav::types::KeptVectors<uint64_t, KeptTag, 2, 64>;

void kept_vectors_case() {
  counted_allocations::count_this_thread();
  {
    Kept::Lease outer(16);
    Kept::Lease inner(16);
    EXPECT_NE((*outer).data(), (*inner).data()) << "a nested take shares a vector";
    outer->assign(16, 1);
    inner->assign(16, 2);
    EXPECT_EQ(outer->size(), 16u);
  }
  counted_allocations::arm();
  for (int round = 0; round < 100; ++round) {
    Kept::Lease a;
    Kept::Lease b;
    EXPECT_TRUE(a->empty());
    EXPECT_GE(a->capacity(), 16u);
    EXPECT_GE(b->capacity(), 16u);
    a->assign(16, 3);
    b->push_back(4);
  }
  counted_allocations::disarm();
  EXPECT_EQ(counted_allocations::g_allocations.load(), 0u) << "the kept vectors were not reused";

  // Too long to keep: the next take is a new vector with the room it asks for.
  {
    Kept::Lease a;
    Kept::Lease b;
    a->assign(1000, 5);
  }
  {
    Kept::Lease a;
    Kept::Lease b;
    EXPECT_TRUE(a->capacity() < 1000 && b->capacity() < 1000) << "a vector past the longest kept was kept";
  }
  // Three given back, two kept: the third take allocates.
  {
    Kept::Lease a(8), b(8), c(8);
  }
  counted_allocations::arm();
  {
    Kept::Lease a, b, c(8);
  }
  counted_allocations::disarm();
  EXPECT_EQ(counted_allocations::g_allocations.load(), 1u);
}

// On a thread of its own: a thread once counted stays counted, and the main thread sends
// the other cases' datagrams.
TEST(KeptVectors, AListGivenBackIsTakenAgainWithItsRoomAndNoAllocation) { std::thread(kept_vectors_case).join(); }

// The pacer's queue of held packages: taken from the front and filled at the back at a
// steady depth, it keeps every element's order through the moves that give its taken
// slots back, and once its room has grown it allocates nothing.
void front_queue_case() {
  counted_allocations::count_this_thread();
  quil_zav::types::FrontQueue<std::pair<uint64_t, uint64_t>> q;
  uint64_t next_in = 0, next_out = 0;
  bool in_order = true;
  auto fill_to = [&](size_t depth) {
    while (q.size() < depth) {
      q.emplace_back(next_in, next_in * 3);
      ++next_in;
    }
  };
  auto take = [&](size_t n) {
    for (size_t i = 0; i < n && !q.empty(); ++i) {
      in_order = in_order && q.front().first == next_out && q.front().second == next_out * 3;
      q.pop_front();
      ++next_out;
    }
  };
  // Warm: the depths the rounds below reach.
  for (int round = 0; round < 50; ++round) {
    fill_to(100);
    take(37);
  }
  const size_t room = q.capacity();
  counted_allocations::arm();
  for (int round = 0; round < 200; ++round) {
    fill_to(100);
    take(37);
  }
  counted_allocations::disarm();
  EXPECT_EQ(counted_allocations::g_allocations.load(), 0u) << "the queue took room it had kept";
  EXPECT_EQ(q.capacity(), room);
  EXPECT_TRUE(in_order) << "an element left out of its order";
  ASSERT_EQ(q.size(), 63u);
  EXPECT_EQ(q[0].first, next_out);
  EXPECT_EQ(q.back().first, next_in - 1);
  uint64_t at = next_out;
  for (const auto& e : q) EXPECT_EQ(e.first, at++);
  // Drained whole, it starts again at the front of its room.
  take(q.size());
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(in_order);
  EXPECT_EQ(q.capacity(), room);
}

TEST(FrontQueue, AQueueAtASteadyDepthKeepsItsOrderAndTakesNoAllocation) { std::thread(front_queue_case).join(); }

}  // namespace
}  // namespace alloc_receive_test
