#include "hox_installer/control.h"

#include <fmt/format.h>

#include "hox_installer/not_built.h"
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

}  // namespace

std::string ControlTcpHost::to_string() const {
  return fmt::format("{}({})", kind == Kind::Strict ? "Strict" : "Default", ip.to_string());
}

std::string_view addr_type_name(ControlAddrType t) {
  switch (t) {
    case ControlAddrType::V4: return "V4";
    case ControlAddrType::V6: return "V6";
    case ControlAddrType::All: return "All";
  }
  return "All";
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
  QLOG_INFO("hox activate control: host={}, port={}, type={}",
            optional_text(bind->host ? std::optional<std::string>(bind->host->to_string()) : std::nullopt),
            optional_text(bind->port ? std::optional<std::string>(std::to_string(*bind->port)) : std::nullopt),
            addr_type_name(bind->addr_type));
  // The bound-state check, the service start and the poll for the binding all go
  // through the bind controller.
  (void)not_built(kLogTarget, "run HOX bind service", "the bind and activation service");
  return -1;
}

}  // namespace hox_installer::control
