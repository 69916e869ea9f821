/*
 * Moves the calling thread into a fresh network namespace with unshare, then sets up the
 * interfaces there: loopback by ioctl, and on request a veth pair through the ip command. Each
 * step runs only after the one before it succeeded. The first failure comes back as text.
 */
#include "quil_testing/named_data/own_netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quil_testing::named_data {

namespace named_data_own_netns {
namespace {

std::string loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // SIOCSIFFLAGS writes the whole flag set, so IFF_UP is added to the flags just read and the
    // others stay as they were.
    req.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return err;
}

}  // namespace
}  // namespace named_data_own_netns

std::string enter_own_netns(const std::string& lan_address) {
  if (::geteuid() != 0) return "needs root to enter a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  if (std::string err = named_data_own_netns::loopback_up(); !err.empty()) return err;
  if (lan_address.empty()) return {};
  // The pair lives and dies with the namespace, so its names never clash with another's.
  const std::string lan = "ip link add q38a type veth peer name q38b && ip addr add " + lan_address +
                          " dev q38a && ip link set q38a up && ip link set q38b up";
  // The commands are chained with &&, so a failure in one skips the rest and shows here as a
  // nonzero status.
  if (std::system(lan.c_str()) != 0) return "cannot give the namespace a LAN address (ip link add ... type veth)";
  return {};
}

}  // namespace quil_testing::named_data
