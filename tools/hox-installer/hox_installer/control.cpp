#include "hox_installer/control.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "hox_control/controller.h"
#include "hox_installer/bind_code.h"
#include "hox_installer/runtime.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"

namespace hox_installer::control {
namespace {

constexpr std::string_view kLogTarget = "hox_installer::control";
using quil_base::ErrorCode;

std::optional<quil_base::codec::IpAddr> parse_ip(const std::string& text) { return quil_base::codec::IpAddr::from_str(text); }

std::string optional_text(const std::optional<std::string>& v) {
  return v ? quil_base::base::some(*v) : std::string(quil_base::base::kNone);
}

constexpr uint16_t kDefaultBindPort = 1325;

std::optional<BoundNodeInfo> bound_info(hox_control::BindState& state) {
  auto ids = state.bound_ids();
  if (!ids) return std::nullopt;
  return BoundNodeInfo{ids->first, ids->second};
}

// The io_context of the bind service, run by two threads while the mode runs.
// The bind service's own threads: as many as the runtime's worker setting gives
// (QUIL_ASYNC_WORKER_THREADS, else the processor count). A single thread runs its
// context without the locking that several threads sharing one need.
class ServiceRuntime {
 public:
  explicit ServiceRuntime(unsigned threads)
      : io_(threads <= 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT), work_(io_.get_executor()) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServiceRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::chrono::milliseconds restore_status_grace() {
  const char* v = std::getenv("QUIL_RESTORE_STATUS_GRACE_SECS");
  if (v) {
    // Never shorter than the default: an app polling slowly still gets its answer.
    if (auto secs = quil_base::base::parse_int<uint32_t>(v))
      return std::max<std::chrono::milliseconds>(std::chrono::seconds(*secs), kDefaultRestoreStatusGrace);
  }
  return kDefaultRestoreStatusGrace;
}

quil_base::Result<BindOptions> read_bind_options(const cli::InstallerOptions& options) {
  BindOptions out;
  if (options.port) {
    auto p = quil_base::base::parse_int<uint16_t>(*options.port);
    if (!p) {
      return quil_base::err(ErrorCode::InvalidParam, fmt::format("invalid port: {}, {}", *options.port,
                                                                 quil_base::base::parse_int_message(p.error())));
    }
    out.port = *p;
  }
  std::optional<quil_base::codec::IpAddr> host;
  if (options.host) {
    host = parse_ip(*options.host);
    if (!host) {
      return quil_base::err(ErrorCode::InvalidParam,
                            fmt::format("invalid host: {}, invalid IP address syntax", *options.host));
    }
  }
  std::optional<quil_base::codec::IpAddr> strict;
  if (options.strict_host) {
    strict = parse_ip(*options.strict_host);
    if (!strict) {
      return quil_base::err(ErrorCode::InvalidParam,
                            fmt::format("invalid strict-host: {}, invalid IP address syntax", *options.strict_host));
    }
  }
  if (strict) {
    out.host = ControlTcpHost{ControlTcpHost::Kind::Strict, *strict};
  } else if (host) {
    out.host = ControlTcpHost{ControlTcpHost::Kind::Default, *host};
  }
  out.addr_type = options.ipv4_only ? ControlAddrType::V4 : options.ipv6_only ? ControlAddrType::V6 : ControlAddrType::All;
  return out;
}

int run_bind_service(const cli::InstallerOptions& options) {
  auto bind = read_bind_options(options);
  if (!bind) {
    quil_debug::print_line(bind.error().msg());
    return -1;
  }
  const std::string port_text =
      optional_text(bind->port ? std::optional<std::string>(std::to_string(*bind->port)) : std::nullopt);
  const std::string host_text =
      optional_text(bind->host ? std::optional<std::string>(bind->host->to_string()) : std::nullopt);
  QLOG_INFO("hox activate control: host={}, port={}, type={}", host_text, port_text, addr_type_name(bind->addr_type));

  ServiceRuntime rt(runtime::worker_count_from_env());
  auto controller = hox_control::HoxController::instance(rt.io().get_executor());
  auto& state = *controller->bind_state();
  if (check_bind(std::cout, bound_info(state))) {
    std::cout << "HOX bind already!\n"
              << "run HOX bind service success!" << std::endl;
    return 0;
  }

  std::cout << "will run hox activate control service... \nport: " << port_text << ", \nhost: " << host_text
            << ", \ntype: " << addr_type_name(bind->addr_type) << "\n";

  hox_control::HoxControlParam param;
  param.tcp_port = bind->port.value_or(kDefaultBindPort);
  param.tcp_host = bind->host;
  param.service_kind = 3;
  param.addr_type = bind->addr_type;
  param.require_access_token = true;

  hox_control::ControlInterface iface = controller->init(param);
  auto started = asio::co_spawn(rt.io(), controller->start(iface), asio::use_future).get();
  if (!started) {
    std::cout << "run HOX bind service failed! " << started.error().to_string() << std::endl;
    return -1;
  }
  const std::string token = iface.access_token.value_or(std::string());
  std::cout << "hox activate control service launched\n"
            << "access_token: " << token << "\n"
            << "bind connect addr: " << hox_control::addrs_debug(iface.addrs) << "\n";
  show_bind_code(std::cout, iface.addrs, token);

  // The owner's app binds the node through the service; the state turns once. A
  // restore runs on this process's threads: the mode ends only once no restore runs,
  // so that a restore that brings the node's identity is never cut off by the bind it
  // brings (nor a half-written identity taken for one).
  const auto grace = restore_status_grace();
  for (;;) {
    while (!state.is_bind() || controller->restore_running()) std::this_thread::sleep_for(std::chrono::seconds(1));
    // The app that asked for a restore learns how it ended: the service stays until the
    // final status was read, or the grace time has passed.
    if (!controller->wait_restore_status_read(grace))
      QLOG_WARN("the final status of the restore was not read within {}s, the bind service ends now",
                std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    if (!controller->restore_running()) break;
  }
  check_bind(std::cout, bound_info(state));
  QLOG_INFO("hox bind success!");
  std::cout << "HOX bind success!\n"
            << "run HOX bind service success!" << std::endl;
  return 0;
}

}  // namespace hox_installer::control
