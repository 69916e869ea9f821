#pragma once
// A loopback port for a child process (a server under test, nginx) to bind after the test
// has chosen it. A port the kernel handed out for a bind to port 0 and the test freed
// again can be taken by any other process before the child binds it, since every bind to
// port 0 and every outgoing connection draws from the same ephemeral range. A reserved
// port lies below that range (read from /proc/sys/net/ipv4/ip_local_port_range), so none
// of those ever gets it; other tests that reserve one skip it while a lock file per port
// (under the temporary folder) is held, for as long as the reservation lives; and it was
// free for TCP and UDP on 127.0.0.1 when it was chosen.
#include <cstdint>
#include <string>

namespace quil_testing {

class ReservedPort {
 public:
  // Picks a port; port() is 0 (and failure() says why) when none could be had.
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }
  const std::string& failure() const { return failure_; }

 private:
  int lock_fd_ = -1;
  uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace quil_testing
