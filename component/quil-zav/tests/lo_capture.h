#pragma once
// A capture on lo for tests that check what crossed the loopback wire: tcpdump writes
// the packets a filter selects as they arrive; scapy (an independent parser) reads them
// back as UDP datagrams with their capture time. Needs root, tcpdump and python3-scapy:
// `LoCapture::unavailable()` says which is missing, for GTEST_SKIP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iface_support.h"
#include "quil_testing/command.h"

extern char** environ;

namespace iface_test {

class LoCapture {
 public:
  struct Udp {
    double time = 0;  // seconds since the epoch, the capture's clock
    uint16_t sport = 0, dport = 0;
    Bytes payload;
  };

  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "capturing on lo needs root";
    if (quil_testing::run("command -v tcpdump >/dev/null") != 0) return "tcpdump is not installed";
    if (quil_testing::run(std::string(QUIL_PYTHON) + " -c 'import scapy.all' 2>/dev/null") != 0)
      return "python3-scapy is not installed";
    return std::nullopt;
  }

  // Starts tcpdump with the pcap `filter` and waits (bounded) until it listens.
  explicit LoCapture(const std::string& filter)
      : dir_(std::filesystem::temp_directory_path() /
             ("lo_capture_" + std::to_string(::getpid()) + "_" + std::to_string(serial()++))) {
    std::filesystem::create_directories(dir_);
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LoCapture() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  LoCapture(const LoCapture&) = delete;
  LoCapture& operator=(const LoCapture&) = delete;

  bool ready() const { return ready_; }
  std::string log_text() const {
    std::ifstream in(dir_ / "tcpdump.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Ends the capture, a moment after the last send so it is written (SIGINT flushes).
  void stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Every UDP datagram of the capture, in capture order, as scapy parses it (its UDP
  // length field must match the payload).
  std::vector<Udp> read_udp() const {
    const std::string script = std::string(QUIL_PYTHON) +
                               " -c \"import sys\n"
                               "from scapy.all import rdpcap, UDP\n"
                               "for p in rdpcap(sys.argv[1]):\n"
                               "  if UDP in p:\n"
                               "    u=p[UDP]; b=bytes(u.payload)\n"
                               "    assert u.len == 8 + len(b)\n"
                               "    print('%.6f' % float(p.time), u.sport, u.dport, b.hex())\" " +
                               (dir_ / "lo.pcap").string();
    std::vector<Udp> packets;
    auto out = quil_testing::command_output(script);
    if (!out) return packets;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      Udp d;
      std::string h;
      f >> d.time >> d.sport >> d.dport >> h;
      d.payload = unhex(h);
      packets.push_back(std::move(d));
    }
    return packets;
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Waits (bounded) until the capture file holds `bytes` bytes.
  bool wait_for_file(size_t bytes) const {
    for (int i = 0; i < 300; ++i) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(dir_ / "lo.pcap", ec);
      if (!ec && n >= bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The file bytes of one IPv4 UDP datagram on lo: a 16-byte record head, 14 + 20 + 8
  // header bytes and the payload.
  static size_t record_bytes(size_t payload) { return 16 + 14 + 20 + 8 + payload; }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace iface_test
