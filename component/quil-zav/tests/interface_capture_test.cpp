// UDP datagrams as they cross the loopback wire, captured by tcpdump and read by scapy:
// a box that opens a key carries the receiver's 256-byte RSA-2048 key block, the 8-byte
// mix hash and whole AES blocks; a box under a known key drops the key block; raw data
// is the marked mix hash and the bytes as given. Needs root (a capture on lo), tcpdump
// and python3-scapy; skipped otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "iface_support.h"
#include "lo_capture.h"
#include "quil_base/base/clock.h"
#include "udp_side.h"
#include "quil_testing/command.h"
#include "quil_zav/interface/udp_box.h"

namespace interface_capture_test {

extern char** environ;

namespace {
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
using iface_test::Identity;
using iface_test::LoCapture;
using iface_test::LoopbackSide;
using iface_test::syn_box;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionKey;
using zav_test::Bytes;
using zav_test::fixture_rsa;
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;

// tcpdump on lo for the UDP datagrams of two ports.
struct Capture : LoCapture {
  Capture(uint16_t p1, uint16_t p2)
      : LoCapture("udp and (port " + std::to_string(p1) + " or port " + std::to_string(p2) + ")") {}
  std::vector<LoCapture::Udp> read() const {
    auto packets = read_udp();
    EXPECT_FALSE(packets.empty()) << "scapy read nothing from the capture";
    return packets;
  }
};

using Side = LoopbackSide;

Bytes encoded(const PackageBox& box) {
  Bytes buf(quil_zav::interface::kBoxBufferSize);
  auto rest = quil_zav::interface::encode_udp_box(box, buf).value();
  buf.resize(buf.size() - rest.size());
  return buf;
}

Bytes mix_hash_bytes(const SessionKey& key) {
  const auto h = quil_zav::history::minute_mix_hash(key);
  return Bytes(h.as_array().begin(), h.as_array().end());
}

TEST(InterfaceCapture, DatagramsOnTheWireHaveTheBoxLayout) {
  if (auto why = Capture::unavailable()) GTEST_SKIP() << *why;
  // One minute for the whole exchange, so the mix hashes stay comparable.
  ScopedManualClock clock;
  Side a(Identity::make("capture-a", fixture_rsa(1024)));
  Side b(Identity::make("capture-b", fixture_rsa(2048)));
  Capture cap(a.iface->bound_port(), b.iface->bound_port());
  if (!cap.ready()) GTEST_SKIP() << "tcpdump could not capture on lo: " << cap.log_text();

  // a opens a key to b (Exchange + SynTunnel), b answers under it, a sends raw data.
  auto key = a.id.keystore.create_key(b.id.device, true).value();
  const auto opening = syn_box(a.id, b.id.id, key);
  size_t file_bytes = 24;  // the pcap file head
  auto sent = a.iface->send_box_to({}, opening, b.reach());
  ASSERT_TRUE(sent.has_value());
  file_bytes += Capture::record_bytes(*sent);
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == 1; }));
  const auto back = b.id.keystore.get_key_by_remote(a.id.id, true).value();
  ASSERT_FALSE(back.encrypted.is_unconfirmed());
  const auto answer = syn_box(b.id, a.id.id, back);
  sent = b.iface->send_box_to({}, answer, a.reach());
  ASSERT_TRUE(sent.has_value());
  file_bytes += Capture::record_bytes(*sent);
  ASSERT_TRUE(a.host->wait_for([&] { return a.host->udp_boxes.size() == 1; }));
  Bytes raw = {0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xA1, 0xA2};
  sent = a.iface->send_raw_data(key.key, raw, b.reach());
  ASSERT_TRUE(sent.has_value());
  file_bytes += Capture::record_bytes(*sent);
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == 1; }));
  EXPECT_TRUE(cap.wait_for_file(file_bytes)) << cap.log_text();
  cap.stop();

  const auto packets = cap.read();
  ASSERT_EQ(packets.size(), 3u) << cap.log_text();
  const auto hash = mix_hash_bytes(key.key);

  // The opening box: 256-byte key block + 8-byte mix hash + 16n body bytes.
  const auto& p0 = packets[0];
  EXPECT_EQ(p0.sport, a.iface->bound_port());
  EXPECT_EQ(p0.dport, b.iface->bound_port());
  ASSERT_GT(p0.payload.size(), 256u + 8u);
  EXPECT_EQ((p0.payload.size() - 256 - 8) % 16, 0u) << p0.payload.size();
  EXPECT_EQ(Bytes(p0.payload.begin(), p0.payload.begin() + 256), key.encrypted.bytes);
  EXPECT_EQ(Bytes(p0.payload.begin() + 256, p0.payload.begin() + 264), hash);
  EXPECT_EQ(p0.payload, encoded(opening));

  // The answer under the now known key: no key block, 8 + 16n.
  const auto& p1 = packets[1];
  EXPECT_EQ(p1.sport, b.iface->bound_port());
  ASSERT_GT(p1.payload.size(), 8u);
  EXPECT_EQ((p1.payload.size() - 8) % 16, 0u) << p1.payload.size();
  EXPECT_EQ(Bytes(p1.payload.begin(), p1.payload.begin() + 8), hash);
  EXPECT_EQ(p1.payload, encoded(answer));

  // Raw data: the mix hash with bit 7 of its first byte set, then the bytes unpadded.
  const auto& p2 = packets[2];
  ASSERT_EQ(p2.payload.size(), raw.size());
  Bytes marked = hash;
  marked[0] |= 0x80;
  EXPECT_EQ(Bytes(p2.payload.begin(), p2.payload.begin() + 8), marked);
  EXPECT_EQ(Bytes(p2.payload.begin() + 8, p2.payload.end()), Bytes({0xA0, 0xA1, 0xA2}));
}

}  // namespace

}  // namespace interface_capture_test
