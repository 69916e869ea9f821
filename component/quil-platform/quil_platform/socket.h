#pragma once
// The few socket calls the transport makes beside its socket library: waking a thread
// blocked in a socket call, sending a datagram that must never block, and telling the
// errors a receive or accept loop lives through from those that end it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace quil_platform::socket {

// shutdown(fd, SHUT_RDWR): a thread blocked in recvfrom returns 0, one blocked in
// accept fails. Errors (a socket that is not connected) are ignored.
void shutdown_both(int fd);

// One datagram to the given socket address (a sockaddr of `addr_len` bytes), without
// blocking: a full send buffer is the error operation_would_block. Returns the bytes
// sent.
std::size_t send_to_nonblocking(int fd, const void* data, std::size_t len, const void* addr, std::size_t addr_len,
                                std::error_code& ec);

// One datagram of a batch: `len` bytes at `data`.
struct OutDatagram {
  const void* data = nullptr;
  std::size_t len = 0;
};

// The datagrams, in order, to one socket address, without blocking and with few system
// calls (sendmmsg, up to 64 datagrams a call). Stops at the first datagram that cannot
// be sent (`ec` says why, operation_would_block for a full send buffer); returns how
// many went out before it, all of them with `ec` clear.
std::size_t send_many_to_nonblocking(int fd, std::span<const OutDatagram> datagrams, const void* addr,
                                     std::size_t addr_len, std::error_code& ec);

// One receive slot of a batch: the caller's buffer, and what a receive put there (the
// datagram's length, cut to `cap` when longer, and its sender's socket address).
struct InDatagram {
  void* data = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
  alignas(8) std::uint8_t addr[128] = {};
  std::size_t addr_len = 0;
};

// Waits for one datagram, then takes those already queued behind it without waiting
// (recvmmsg), at most `slots.size()`. Returns how many slots were filled; 0 with `ec`
// set after a failed receive, 0 with `ec` clear when a shutdown woke the wait.
std::size_t receive_many(int fd, std::span<InDatagram> slots, std::error_code& ec);

// Receive errors after which a datagram socket still works: ICMP reports of an
// earlier send (refused, reset, unreachable), a signal, memory pressure.
bool is_transient_recv_error(const std::error_code& ec);
// The descriptor was closed under the loop.
bool is_bad_descriptor(const std::error_code& ec);
// Accept errors of one failed connection (aborted, or the network errors accept(2)
// passes on): retry at once.
bool is_accept_retry_error(const std::error_code& ec);

}  // namespace quil_platform::socket
