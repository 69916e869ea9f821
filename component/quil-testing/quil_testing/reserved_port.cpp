#include "quil_testing/reserved_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace quil_testing {

namespace reserved_port {

// The lowest port of the kernel's ephemeral range (32768 when it cannot be read).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 2048) return low;
  return 32768;
}

// Whether a socket of `type` can bind 127.0.0.1:`port` now, without address reuse (so a
// port a closed connection still holds in TIME_WAIT counts as taken).
bool bindable(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace reserved_port

ReservedPort::ReservedPort() {
  const int high = reserved_port::ephemeral_low() - 1;
  const int low = std::max(1024, high - 8191);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quil-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::mt19937 rng{std::random_device{}()};
  const int span = high - low + 1;
  const int start = std::uniform_int_distribution<int>(0, span - 1)(rng);
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<uint16_t>(low + (start + i) % span);
    const std::string lock = (dir / (std::to_string(port) + ".lock")).string();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure_ = "cannot open " + lock + ": " + std::strerror(errno);
      return;
    }
    // Another test holds this port: try the next one.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (reserved_port::bindable(SOCK_STREAM, port) && reserved_port::bindable(SOCK_DGRAM, port)) {
      lock_fd_ = fd;
      port_ = port;
      return;
    }
    ::close(fd);
  }
  failure_ = "no free port below the ephemeral range (" + std::to_string(low) + "-" + std::to_string(high) + ")";
}

ReservedPort::~ReservedPort() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace quil_testing
