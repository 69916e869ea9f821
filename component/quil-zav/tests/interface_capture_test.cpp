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
#include "quil_testing/command.h"
#include "quil_zav/interface/udp_box.h"

extern char** environ;

namespace {
using namespace iface_test;
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_zav::interface::UdpInterface;

struct Captured {
  uint16_t sport = 0, dport = 0;
  Bytes payload;
};

// tcpdump on lo for the given UDP ports, writing packets out as they arrive.
class Capture {
 public:
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "capturing on lo needs root";
    if (quil_testing::run("command -v tcpdump >/dev/null") != 0) return "tcpdump is not installed";
    if (quil_testing::run(std::string(QUIL_PYTHON) + " -c 'import scapy.all' 2>/dev/null") != 0)
      return "python3-scapy is not installed";
    return std::nullopt;
  }

  Capture(uint16_t p1, uint16_t p2)
      : dir_(std::filesystem::temp_directory_path() / ("iface_capture_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string filter = "udp and (port " + std::to_string(p1) + " or port " + std::to_string(p2) + ")";
    const std::string pcap = (dir_ / "lo.pcap").string(), log = (dir_ / "tcpdump.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"tcpdump", "-i", "lo", "-n", "--immediate-mode", "-U", "-w", pcap, filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "tcpdump", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it reports listening (bounded; it takes a few milliseconds).
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (log_text().find("listening on") != std::string::npos) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Capture() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string log_text() const {
    std::ifstream in(dir_ / "tcpdump.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (bounded) until the capture file holds `bytes` bytes: IPv4 UDP packets on lo
  // take a 16-byte record head, 14 + 20 + 8 header bytes and their payload each.
  bool wait_for_file(size_t bytes) const {
    for (int i = 0; i < 300; ++i) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(dir_ / "lo.pcap", ec);
      if (!ec && n >= bytes) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static size_t record_bytes(size_t payload) { return 16 + 14 + 20 + 8 + payload; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Every UDP packet of the capture as scapy parses it.
  std::vector<Captured> read() const {
    const std::string script = std::string(QUIL_PYTHON) +
                               " -c \"import sys\n"
                               "from scapy.all import rdpcap, UDP\n"
                               "for p in rdpcap(sys.argv[1]):\n"
                               "  if UDP in p:\n"
                               "    u=p[UDP]; b=bytes(u.payload)\n"
                               "    assert u.len == 8 + len(b)\n"
                               "    print(u.sport, u.dport, b.hex())\" " +
                               (dir_ / "lo.pcap").string();
    auto out = quil_testing::command_output(script);
    EXPECT_TRUE(out.has_value()) << "scapy failed to read the capture";
    std::vector<Captured> packets;
    if (!out) return packets;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      Captured c;
      std::string h;
      f >> c.sport >> c.dport >> h;
      c.payload = unhex(h);
      packets.push_back(std::move(c));
    }
    return packets;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Side {
  Identity id;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<UdpInterface> iface;
  explicit Side(Identity i) : id(std::move(i)) {
    host = std::make_shared<FakeHost>(id);
    iface = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    iface->start(host);
  }
  ~Side() { iface->stop(); }
  Endpoint reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(iface->bound_port())); }
};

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
