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

// A second descriptor of the same socket (dup(2)), for a watcher that owns and closes its
// own while the first stays with its owner; -1 with `ec` set when none can be made.
int duplicate(int fd, std::error_code& ec);
// Closes a descriptor the caller owns (close(2)); its error is ignored, as the
// descriptor is gone either way.
void close_descriptor(int fd);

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

// What a segmented send did: `sent` datagrams went out; when it stopped early, the next
// message failed (`ec` says why) and took `lost` datagrams with it, which share its fate.
// `refused`: that message was a segmented one the system cannot send as such (a kernel
// without segmentation offload, a device without checksum offload, a segment larger than
// the route's MTU); sent again one datagram at a time, they may go out.
struct SegmentedSend {
  std::size_t sent = 0;
  std::size_t lost = 0;
  bool refused = false;
};

// Segments one segmented send carries at most, and its bytes at most (below the largest
// UDP payload of either IP version).
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65000;

// As send_many_to_nonblocking, but each run of datagrams of one length (the last of a run
// may be shorter) leaves as one message that the kernel, or the card, cuts into exactly
// those datagrams (UDP segmentation offload): one pass through the stack for the run
// instead of one per datagram. A run of one is an ordinary datagram.
SegmentedSend send_segmented_to_nonblocking(int fd, std::span<const OutDatagram> datagrams, const void* addr,
                                            std::size_t addr_len, std::error_code& ec);

// Sets a socket's receive buffer to `bytes`. A process that may override the system's
// cap on it (CAP_NET_ADMIN on Linux) gets the size asked for; any other gets what the
// cap allows, as with a plain request. Returns the size the kernel reports afterwards
// (which counts its own bookkeeping, about twice the size asked for on Linux), or 0
// when it cannot tell.
std::size_t set_receive_buffer(int fd, std::size_t bytes);

// Asks the kernel to hand runs of datagrams from one sender, of one length, as one
// receive (UDP receive coalescing); receive_many then says the length of each datagram
// of such a run in `segment`. False where the system cannot; receives are unchanged then.
// A coalesced receive can be as long as the largest IP datagram: slots must hold 65535
// bytes, or the run's tail is lost.
bool enable_receive_coalescing(int fd);

// One receive slot of a batch: the caller's buffer, and what a receive put there (the
// datagram's length, cut to `cap` when longer, and its sender's socket address). With
// receive coalescing, `segment` is not 0 when the slot holds a run of datagrams of that
// length (the last may be shorter), back to back.
struct InDatagram {
  void* data = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
  std::size_t segment = 0;
  alignas(8) std::uint8_t addr[128] = {};
  std::size_t addr_len = 0;
};

// Waits for one datagram, then takes those already queued behind it without waiting
// (recvmmsg), at most `slots.size()`. Returns how many slots were filled; 0 with `ec`
// set after a failed receive, 0 with `ec` clear when a shutdown woke the wait.
std::size_t receive_many(int fd, std::span<InDatagram> slots, std::error_code& ec);
// As receive_many, but returns at once: 0 with `ec` clear when nothing is queued.
std::size_t receive_queued(int fd, std::span<InDatagram> slots, std::error_code& ec);

// Receive errors after which a datagram socket still works: ICMP reports of an
// earlier send (refused, reset, unreachable), a signal, memory pressure.
bool is_transient_recv_error(const std::error_code& ec);
// The descriptor was closed under the loop.
bool is_bad_descriptor(const std::error_code& ec);
// Accept errors of one failed connection (aborted, or the network errors accept(2)
// passes on): retry at once.
bool is_accept_retry_error(const std::error_code& ec);

// Caps the retransmission time-out of a connected or listening TCP socket at `max_ms`
// milliseconds (the kernel's own cap is 120 s). On a lossy path the kernel doubles the
// time-out after each lost retransmission; the cap keeps a run of losses from leaving the
// connection silent for a minute or more, so its retransmissions go on at least every
// `max_ms`. The time after which the kernel gives up on unacknowledged data stays what
// it is without the cap (`kTcpGiveUpMs`, set as the socket's user time-out), where the
// kernel would otherwise shorten it with the cap. False, with `ec` set, where the kernel
// has no such setting (before Linux 6.15); the socket keeps the kernel's back-off then.
bool set_tcp_max_retransmit_timeout(int fd, unsigned max_ms, std::error_code& ec);
// The kernel's give-up time for its default back-off (15 retransmissions, from 200 ms
// doubling up to 120 s): ((2 << 9) - 1) * 200 ms + 6 * 120 s.
inline constexpr unsigned kTcpGiveUpMs = 924'600;
// The socket's user time-out in milliseconds (0: the kernel's model decides).
bool tcp_user_timeout(int fd, unsigned& ms, std::error_code& ec);
// The cap in force on the socket, in milliseconds, or none where the kernel cannot say.
bool tcp_max_retransmit_timeout(int fd, unsigned& max_ms, std::error_code& ec);
// How far the peer has taken what this connection sent: `acked`, the bytes its kernel
// has acknowledged so far (it grows while the peer's kernel takes our bytes, even when
// the peer's program has nothing to say; its start counts the handshake), and `queued`,
// the bytes written and not yet acknowledged (sent or still waiting to be).
struct TcpSendProgress {
  uint64_t acked = 0;
  uint64_t queued = 0;
};
// False, with `ec` set, where the kernel cannot say.
bool tcp_send_progress(int fd, TcpSendProgress& progress, std::error_code& ec);

}  // namespace quil_platform::socket
