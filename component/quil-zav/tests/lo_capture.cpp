/*
 * Runs tcpdump on the loopback interface as a child process and gives back the UDP packets it
 * wrote to a pcap file. Construction makes a private directory, binds a marker socket, starts the
 * child and waits until its log says it listens. To know that earlier traffic has reached the
 * file, `sync` sends an empty datagram to the marker port and polls the file until that marker
 * shows up. `stop` syncs before it ends the child, so call it before `read_udp` when the complete
 * capture is needed.
 */
#include "lo_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quil_testing/command.h"
#include "quil_testing/eventually.h"

namespace iface_test {
using zav_test::unhex;

// Gives the first requirement that fails as a printable reason, or nullopt when all are met.
std::optional<std::string> LoCapture::unavailable() {
  if (::geteuid() != 0) return "capturing on lo needs root";
  if (quil_testing::run("command -v tcpdump >/dev/null") != 0) return "tcpdump is not installed";
  if (quil_testing::run(std::string(QUIL_PYTHON) + " -c 'import scapy.all' 2>/dev/null") != 0)
    return "python3-scapy is not installed";
  return std::nullopt;
}

LoCapture::LoCapture(const std::string& user_filter)
    : dir_(std::filesystem::temp_directory_path() /
           ("lo_capture_" + std::to_string(::getpid()) + "_" + std::to_string(serial()++))) {
  std::filesystem::create_directories(dir_);
  const std::string pcap = (dir_ / "lo.pcap").string(), log = (dir_ / "tcpdump.log").string();
  // Port 0 lets the kernel pick a free port, which `getsockname` reads back. The socket stays open
  // until destruction, so the port remains taken while the filter names it.
  marker_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (marker_fd_ >= 0 && ::bind(marker_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(marker_fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0)
    marker_port_ = ntohs(at.sin_port);
  std::string filter = user_filter;
  // The parentheses keep the caller's own `and`/`or` operators from binding to the marker clause.
  if (marker_port_ != 0) filter = "(" + user_filter + ") or (udp dst port " + std::to_string(marker_port_) + ")";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A 64 MiB capture buffer: on a loaded machine tcpdump can be off the CPU for a while,
  // and the default 2 MiB ring then drops what lo carried meanwhile.
  std::vector<std::string> args = {"tcpdump", "-i", "lo", "-n",  "--immediate-mode", "-U", "-B",
                                   "65536",   "-w", pcap, filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "tcpdump", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Listening, or gone.
  (void)quil_testing::eventually([&] {
    // A failed spawn ends the wait at once. It must be tested before `waitpid`, where a pid of -1
    // would mean any child.
    if (pid_ <= 0) return true;
    if (log_text().find("listening on") != std::string::npos) return ready_ = true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  });
}

LoCapture::~LoCapture() {
  stop();
  if (marker_fd_ >= 0) ::close(marker_fd_);
  std::filesystem::remove_all(dir_);
}

std::string LoCapture::log_text() const {
  std::ifstream in(dir_ / "tcpdump.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool LoCapture::is_marker(uint16_t dport) const { return marker_port_ != 0 && dport == marker_port_; }

// False means nothing is known about what the file holds.
bool LoCapture::sync() {
  if (pid_ <= 0 || !ready_ || marker_port_ == 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(marker_port_);
  if (::sendto(marker_fd_, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  // The file keeps earlier markers, so the wait is for the running total: the third sync needs
  // three.
  const size_t want = ++markers_sent_;
  return quil_testing::eventually([&] { return markers_in_file() >= want; });
}

void LoCapture::stop() {
  if (pid_ <= 0) return;
  (void)sync();
  ::kill(pid_, SIGINT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a second call, such as the destructor's after an explicit stop, return early.
  pid_ = -1;
}

std::vector<LoCapture::Udp> LoCapture::read_udp() const {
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
    // An empty payload prints no hex, so the last extraction fails and leaves `h` empty.
    f >> d.time >> d.sport >> d.dport >> h;
    d.payload = unhex(h);
    if (!is_marker(d.dport)) packets.push_back(std::move(d));
  }
  return packets;
}

bool LoCapture::wait_for_file(size_t bytes) const {
  return quil_testing::eventually([&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir_ / "lo.pcap", ec);
    return !ec && n >= bytes;
  });
}

// Record header, Ethernet, IPv4 without options, and UDP: a 100-byte payload takes 158 bytes. The
// 24-byte file header is not included.
size_t LoCapture::record_bytes(size_t payload) { return 16 + 14 + 20 + 8 + payload; }

size_t LoCapture::markers_in_file() const {
  std::ifstream in(dir_ / "lo.pcap", std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), {});
  if (d.size() < 24) return 0;
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, d.data() + o, 4);
    return v;
  };
  // A match in native byte order means the other header fields can be read without swapping.
  const uint32_t magic = u32(0);
  if (magic != 0xa1b2c3d4u && magic != 0xa1b23c4du) return 0;  // written on this host
  size_t link = 0;
  switch (u32(20)) {
    case 0:
      link = 4;
      break;
    case 1:
      link = 14;
      break;
    case 113:
      link = 16;
      break;
    case 276:
      link = 20;
      break;
    default:
      return 0;
  }
  size_t n = 0;
  for (size_t o = 24; o + 16 <= d.size();) {
    const uint32_t caplen = u32(o + 8);
    const size_t at = o + 16;
    // The last record may still be partly written; a later poll reads the file afresh and counts
    // it.
    if (at + caplen > d.size()) break;
    // Advance before the checks below, or a `continue` would loop on the same record.
    o = at + caplen;
    if (caplen < link + 20 + 8) continue;
    const auto* ip = reinterpret_cast<const uint8_t*>(d.data() + at + link);
    if ((ip[0] >> 4) != 4 || ip[9] != 17) continue;
    // The low nibble counts 4-byte words, so 5 means 20 bytes; options make it longer, hence the
    // second length check.
    const size_t hl = size_t(ip[0] & 15) * 4;
    if (link + hl + 8 > caplen) continue;
    // Network order, high byte first: 0x1f, 0x90 gives 8080.
    const uint16_t dport = uint16_t(ip[hl + 2] << 8 | ip[hl + 3]);
    if (dport == marker_port_) ++n;
  }
  return n;
}

int& LoCapture::serial() {
  static int n = 0;
  return n;
}

}  // namespace iface_test
