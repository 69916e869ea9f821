#include "quil_platform/poll.h"

#include <poll.h>

#include <cerrno>

namespace quil_platform {

bool ready_to_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, 0);
  while (rc < 0 && errno == EINTR);
  return rc != 0 && (rc < 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0);
}

}  // namespace quil_platform
