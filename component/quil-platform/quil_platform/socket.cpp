#include "quil_platform/socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quil_platform::socket {
namespace {
bool is_system(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}
}  // namespace

void shutdown_both(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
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

std::size_t receive_many(int fd, std::span<InDatagram> slots, std::error_code& ec) {
  constexpr std::size_t kPerCall = 64;
  std::array<mmsghdr, kPerCall> msgs;
  std::array<iovec, kPerCall> iovs;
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
  }
  for (;;) {
    const int r = ::recvmmsg(fd, msgs.data(), unsigned(n), MSG_WAITFORONE, nullptr);
    if (r >= 0) {
      for (int i = 0; i < r; ++i) {
        slots[i].len = msgs[i].msg_len;
        slots[i].addr_len = msgs[i].msg_hdr.msg_namelen;
      }
      return std::size_t(r);
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, std::system_category());
    return 0;
  }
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

}  // namespace quil_platform::socket
