// The named-data installer tests run in a network namespace of their own, entered here
// before any thread exists: the fixed ports of the named-data peers (1310, 5310, 5312)
// then belong to this process and its children alone. Without root the cases skip.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netns_guard.h"

namespace hox_installer::test {

std::string& netns_skip_reason() {
  static std::string reason;
  return reason;
}

namespace {

// Sets the loopback device up inside the new namespace.
std::string loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    req.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return err;
}

std::string enter_own_netns() {
  if (::geteuid() != 0) return "needs root to enter a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  if (std::string err = loopback_up(); !err.empty()) return err;
  // The named-data client binds its endpoints on the machine's LAN addresses, which
  // leave out loopback: one veth end with a private address gives it one.
  const char* lan =
      "ip link add q38a type veth peer name q38b && ip addr add 10.38.0.1/24 dev q38a && "
      "ip link set q38a up && ip link set q38b up";
  if (std::system(lan) != 0) return "cannot give the namespace a LAN address (ip link add ... type veth)";
  return {};
}

}  // namespace
}  // namespace hox_installer::test

int main(int argc, char** argv) {
  hox_installer::test::netns_skip_reason() = hox_installer::test::enter_own_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
