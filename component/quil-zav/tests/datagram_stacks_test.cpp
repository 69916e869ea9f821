// Datagrams between two in-process stacks on 127.0.0.1 over a real UDP tunnel: a
// 200 KB datagram crosses in pieces and arrives whole (checked with sha256sum), boxed
// and plaintext; a datagram sent before any tunnel exists waits in the container and
// arrives once a tunnel comes up.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_base/async/timer.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace datagram_stacks_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace datagram = quil_zav::datagram;
namespace tunnel = quil_zav::tunnel;
using zav_test::Bytes;
using namespace std::chrono_literals;
using quil_zav::datagram::DatagramOptions;
using quil_zav::datagram::DatagramTunnelGuard;
using quil_zav::datagram::ReceivedDatagram;

// The SHA-256 of `data` as sha256sum computes it.
std::string sha256sum(const Bytes& data, const std::string& tag) {
  const std::string path = testing::TempDir() + "dgram_" + tag + "_" + std::to_string(::getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  std::string text;
  if (FILE* p = ::popen(("sha256sum " + path).c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  std::remove(path.c_str());
  return text.substr(0, text.find(' '));
}

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  uint32_t x = 0x9e3779b9u ^ salt;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = uint8_t(x);
  }
  return b;
}

// Collects from `g` until `count` datagrams came or the real-time limit passed.
std::vector<ReceivedDatagram> collect(TestStack& s, const DatagramTunnelGuard& g, size_t count,
                                      std::chrono::milliseconds limit = 30000ms) {
  std::vector<ReceivedDatagram> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    auto f = s.spawn(quil_base::async::with_timeout(g.recv_v(), 200ms));
    auto r = f.get();
    if (r)
      for (auto& d : *r) got.push_back(std::move(d));
  }
  return got;
}

// A manager over the stack's tunnel layer, as the stack itself makes one.
std::shared_ptr<quil_zav::datagram::DatagramManager> own_manager(const std::shared_ptr<TestStack>& s) {
  auto m = quil_zav::datagram::DatagramManager::create(std::weak_ptr<quil_zav::tunnel::TunnelHost>(s));
  EXPECT_TRUE(m.has_value());
  return m ? *m : nullptr;
}

TEST(DatagramStacks, A200KBDatagramArrivesWholeBoxedAndPlaintext) {
  auto a = TestStack::open("dgs-a");
  auto b = TestStack::open("dgs-b");
  auto am = own_manager(a);
  auto ga = *am->bind(0);
  auto gb = *b->datagram_manager->bind(5000);
  ASSERT_TRUE(bring_up_udp(*a, *b));

  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "boxed");
    const Bytes data = pattern(200 * 1024, plaintext);
    DatagramOptions o;
    o.plaintext = plaintext;
    o.create_time = 42;
    ASSERT_TRUE(ga.send_to(data, o, b->id(), 5000).has_value());
    ASSERT_TRUE(o.sequence.has_value());

    auto got = collect(*b, gb, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), data.size());
    EXPECT_EQ(sha256sum(got[0].data, "got"), sha256sum(data, "sent"));
    EXPECT_EQ(got[0].source.remote, a->id());
    EXPECT_EQ(got[0].source.vport, ga.vport());
    EXPECT_EQ(got[0].options.sequence, o.sequence);
    EXPECT_EQ(got[0].options.create_time, 42u);
    EXPECT_EQ(got[0].options.plaintext, plaintext);
    EXPECT_EQ(b->datagram_manager->is_bound(5000), true);
  }

  // And back: B's side of the tunnel is active too (A's stack routes to its own
  // manager).
  auto ga_in = *a->datagram_manager->bind(7000);
  DatagramOptions o;
  const Bytes reply = pattern(300, 9);
  ASSERT_TRUE(gb.send_to(reply, o, a->id(), 7000).has_value());
  auto back = collect(*a, ga_in, 1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data, reply);
  EXPECT_EQ(back[0].source, (quil_zav::datagram::DatagramSource{b->id(), 5000}));
}

TEST(DatagramStacks, ASendBeforeAnyTunnelWaitsForTheBuildAndArrives) {
  auto a = TestStack::open("dgs-c");
  auto b = TestStack::open("dgs-d");
  auto am = own_manager(a);
  auto ga = *am->bind(6000);
  auto gb = *b->datagram_manager->bind(6001);
  a->device_cache()->add(b->id(), b->device());

  DatagramOptions o;
  const Bytes data = pattern(3000, 1);  // in pieces: each waits in the container
  auto r = ga.send_to(data, o, b->id(), 6001);
  ASSERT_TRUE(r.has_value());  // a datagram in pieces reports success
  DatagramOptions whole;
  auto w = ga.send_to(pattern(10, 2), whole, b->id(), 6001);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, quil_base::IoErrorKind::NotConnected);
  EXPECT_EQ(w.error().text, "pending on building tunnel");
  // The container was created and its connect builder installed once.
  ASSERT_TRUE(eventually([&] { return a->builder_recorder->connect_count() == 1; }));
  ASSERT_TRUE(a->manager->container_of(b->id()).has_value());

  // The builder's work, done by hand: the tunnel comes up and the queue goes out.
  ASSERT_TRUE(bring_up_udp(*a, *b));
  auto got = collect(*b, gb, 2);
  ASSERT_EQ(got.size(), 2u);
  const bool first_is_big = got[0].data.size() == data.size();
  EXPECT_EQ(got[first_is_big ? 0 : 1].data, data);
  EXPECT_EQ(got[first_is_big ? 1 : 0].data, pattern(10, 2));
}

TEST(DatagramStacks, ABuildForAnUnknownDeviceDropsTheDatagram) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Warn);
  auto a = TestStack::open("dgs-e");
  auto b = TestStack::open("dgs-f");
  auto am = own_manager(a);
  auto ga = *am->bind(6000);
  DatagramOptions o;
  auto w = ga.send_to(pattern(10, 2), o, b->id(), 6001);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(eventually([&] { return cap.capture().count("failed for device not in cache") == 1; }));
  EXPECT_FALSE(a->manager->container_of(b->id()).has_value());
  EXPECT_EQ(a->builder_recorder->connect_count(), 0u);
}

}  // namespace

}  // namespace datagram_stacks_test
