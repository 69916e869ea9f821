#include "quil_platform/socket.h"

#include <sys/socket.h>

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

bool is_accept_backoff_error(const std::error_code& ec) {
  if (!is_system(ec)) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace quil_platform::socket
