#include "hox_daemon/util/async_util.h"

#include <asio/executor_work_guard.hpp>

namespace hox_daemon::util {

asio::io_context& io() {
  // Never destroyed: abandoned tasks may still hold its executor at exit.
  static auto* ctx = new asio::io_context(1);
  // Keeps run_one() waiting for work instead of stopping the context.
  static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
  (void)guard;
  return *ctx;
}

}  // namespace hox_daemon::util
