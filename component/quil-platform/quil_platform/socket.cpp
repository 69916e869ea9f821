#include "quil_platform/socket.h"

#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's own tcp_info, with the acknowledged-bytes count
#include <netinet/udp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quil_platform::socket {
namespace {
bool is_system(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

// Older C libraries lack the names; the values are the kernel's.
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif
#ifndef UDP_GRO
constexpr int UDP_GRO = 104;
#endif
#ifndef TCP_RTO_MAX_MS
constexpr int TCP_RTO_MAX_MS = 44;
#endif

// Errors of a segmented message that mean the system cannot send it as one (no
// segmentation in the kernel, no checksum offload on the device, a segment beyond the
// route's MTU), not that its datagrams cannot go.
bool segmentation_refused(int e) { return e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP; }
}  // namespace

void shutdown_both(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

int duplicate(int fd, std::error_code& ec) {
  const int copy = ::dup(fd);
  if (copy < 0) {
    ec.assign(errno, std::system_category());
    return -1;
  }
  ec.clear();
  return copy;
}

void close_descriptor(int fd) {
  if (fd >= 0) (void)::close(fd);
}

std::size_t send_to_nonblocking(int fd, const void* data, std::size_t len, const void* addr, std::size_t addr_len,
                                std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, static_cast<const sockaddr*>(addr),
                               socklen_t(addr_len));
    if (n >= 0) {
      ec.clear();
      return std::size_t(n);
    }
    if (errno == EINTR) continue;
    const int e = errno == EAGAIN ? EWOULDBLOCK : errno;
    ec = std::error_code(e, std::system_category());
    return 0;
  }
}

std::size_t send_many_to_nonblocking(int fd, std::span<const OutDatagram> datagrams, const void* addr,
                                     std::size_t addr_len, std::error_code& ec) {
  constexpr std::size_t kPerCall = 64;
  std::array<mmsghdr, kPerCall> msgs;
  std::array<iovec, kPerCall> iovs;
  std::size_t done = 0;
  ec.clear();
  while (done < datagrams.size()) {
    const std::size_t n = std::min(kPerCall, datagrams.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[done + i];
      iovs[i].iov_base = const_cast<void*>(d.data);
      iovs[i].iov_len = d.len;
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<void*>(addr);
      msgs[i].msg_hdr.msg_namelen = socklen_t(addr_len);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      done += std::size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // 0 sent without an error does not happen for a datagram socket; taken as blocked.
    const int e = r == 0 || errno == EAGAIN ? EWOULDBLOCK : errno;
    ec = std::error_code(e, std::system_category());
    break;
  }
  return done;
}

SegmentedSend send_segmented_to_nonblocking(int fd, std::span<const OutDatagram> datagrams, const void* addr,
                                            std::size_t addr_len, std::error_code& ec) {
  // Messages one call hands over at most; each holds one run.
  constexpr std::size_t kPerCall = 64;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint16_t));
  std::array<mmsghdr, kPerCall> msgs;
  // Datagrams in each message.
  std::array<std::size_t, kPerCall> runs;
  // The datagrams' iovecs, one per datagram of the call's runs.
  std::array<iovec, kPerCall * 4> iovs;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kPerCall> controls;
  SegmentedSend out;
  ec.clear();
  while (out.sent < datagrams.size()) {
    // Cut the rest into runs: equal lengths, the last of a run possibly shorter.
    std::size_t n = 0, used = 0, next = out.sent;
    while (next < datagrams.size() && n < kPerCall) {
      const std::size_t seg = datagrams[next].len;
      std::size_t count = 1, bytes = seg;
      if (seg > 0 && seg <= kMaxSegmentedBytes) {
        while (next + count < datagrams.size() && count < kMaxSegments && used + count < iovs.size()) {
          const std::size_t len = datagrams[next + count].len;
          if (len == 0 || len > seg || bytes + len > kMaxSegmentedBytes) break;
          ++count;
          bytes += len;
          if (len < seg) break;
        }
      }
      if (used + count > iovs.size()) break;
      runs[n] = count;
      auto& m = msgs[n];
      m = mmsghdr{};
      m.msg_hdr.msg_name = const_cast<void*>(addr);
      m.msg_hdr.msg_namelen = socklen_t(addr_len);
      m.msg_hdr.msg_iov = &iovs[used];
      m.msg_hdr.msg_iovlen = count;
      for (std::size_t j = 0; j < count; ++j) {
        iovs[used + j].iov_base = const_cast<void*>(datagrams[next + j].data);
        iovs[used + j].iov_len = datagrams[next + j].len;
      }
      if (count > 1) {
        m.msg_hdr.msg_control = controls[n].data();
        m.msg_hdr.msg_controllen = kControl;
        cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = std::uint16_t(seg);
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
      }
      used += count;
      next += count;
      ++n;
    }
    const int r = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      for (int i = 0; i < r; ++i) out.sent += runs[std::size_t(i)];
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    const int e = r == 0 || errno == EAGAIN ? EWOULDBLOCK : errno;
    ec = std::error_code(e, std::system_category());
    out.lost = runs[0];
    out.refused = runs[0] > 1 && segmentation_refused(e);
    break;
  }
  return out;
}

std::size_t set_receive_buffer(int fd, std::size_t bytes) {
  const int want = int(std::min<std::size_t>(bytes, std::size_t(INT_MAX / 2)));
  // The forced form passes net.core.rmem_max where the process may; a refusal (EPERM)
  // leaves the plain request, which the kernel caps.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got < 0) return 0;
  return std::size_t(got);
}

bool enable_receive_coalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

namespace {
std::size_t receive_with(int fd, std::span<InDatagram> slots, int flags, std::error_code& ec) {
  constexpr std::size_t kPerCall = 64;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  std::array<mmsghdr, kPerCall> msgs;
  std::array<iovec, kPerCall> iovs;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kPerCall> controls;
  const std::size_t n = std::min(kPerCall, slots.size());
  ec.clear();
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i].iov_base = slots[i].data;
    iovs[i].iov_len = slots[i].cap;
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = slots[i].addr;
    msgs[i].msg_hdr.msg_namelen = socklen_t(sizeof slots[i].addr);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i].data();
    msgs[i].msg_hdr.msg_controllen = kControl;
  }
  for (;;) {
    const int r = ::recvmmsg(fd, msgs.data(), unsigned(n), flags, nullptr);
    if (r >= 0) {
      for (int i = 0; i < r; ++i) {
        slots[i].len = msgs[i].msg_len;
        slots[i].addr_len = msgs[i].msg_hdr.msg_namelen;
        slots[i].segment = 0;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          if (seg > 0 && std::size_t(seg) < slots[i].len) slots[i].segment = std::size_t(seg);
        }
      }
      return std::size_t(r);
    }
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    ec = std::error_code(errno, std::system_category());
    return 0;
  }
}
}  // namespace

std::size_t receive_many(int fd, std::span<InDatagram> slots, std::error_code& ec) {
  return receive_with(fd, slots, MSG_WAITFORONE, ec);
}

std::size_t receive_queued(int fd, std::span<InDatagram> slots, std::error_code& ec) {
  return receive_with(fd, slots, MSG_DONTWAIT, ec);
}

bool is_transient_recv_error(const std::error_code& ec) {
  if (!is_system(ec)) return false;
  switch (ec.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool is_bad_descriptor(const std::error_code& ec) { return is_system(ec) && (ec.value() == EBADF || ec.value() == ENOTSOCK); }

bool is_accept_retry_error(const std::error_code& ec) {
  if (!is_system(ec)) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

namespace socket_cpp {

bool set_int_option(int fd, int level, int name, int value, std::error_code& ec) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    ec = std::error_code(errno, std::system_category());
    return false;
  }
  ec.clear();
  return true;
}

bool get_int_option(int fd, int level, int name, unsigned& value, std::error_code& ec) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) {
    ec = std::error_code(errno, std::system_category());
    return false;
  }
  ec.clear();
  value = unsigned(v);
  return true;
}

}  // namespace socket_cpp

bool set_tcp_max_retransmit_timeout(int fd, unsigned max_ms, std::error_code& ec) {
  if (!socket_cpp::set_int_option(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, int(max_ms), ec)) return false;
  // The kernel gives up on a connection once its retransmissions have gone on for as long
  // as its model of tcp_retries2 back-offs takes, and the model follows the cap: with 5 s
  // it is about 61 s, counted from the first retransmission of a recovery that a lossy
  // path may never leave while bytes still flow. An explicit user time-out of the
  // uncapped model's length keeps that limit where it is without the cap.
  return socket_cpp::set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, int(kTcpGiveUpMs), ec);
}

bool tcp_user_timeout(int fd, unsigned& ms, std::error_code& ec) {
  return socket_cpp::get_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, ms, ec);
}

bool tcp_max_retransmit_timeout(int fd, unsigned& max_ms, std::error_code& ec) {
  return socket_cpp::get_int_option(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, max_ms, ec);
}

bool tcp_send_progress(int fd, TcpSendProgress& progress, std::error_code& ec) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    ec = std::error_code(errno, std::system_category());
    return false;
  }
  // Kernels older than the counter return a shorter record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    ec = std::make_error_code(std::errc::operation_not_supported);
    return false;
  }
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
    ec = std::error_code(errno, std::system_category());
    return false;
  }
  ec.clear();
  progress.acked = info.tcpi_bytes_acked;
  progress.queued = uint64_t(std::max(queued, 0));
  return true;
}

}  // namespace quil_platform::socket
