#include "hox_installer/bind_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quil_base/log/log.h"

namespace hox_installer {
namespace {

constexpr std::string_view kLogTarget = "hox_installer::control";

}  // namespace

namespace installer_bind_code {
namespace {

constexpr std::string_view kIpListKey = "${ip_list}";
constexpr std::string_view kTokenKey = "${access_token}";
constexpr int kQuietZone = 4;

void replace_first(std::string& s, std::string_view key, std::string_view value) {
  size_t p = s.find(key);
  if (p != std::string::npos) s.replace(p, key.size(), value);
}

std::string ip_list(std::span<const quil_base::base::SocketAddr> addrs) {
  std::string out = "[";
  bool first = true;
  for (const auto& q : quote_addrs(addrs)) {
    if (!first) out += ",";
    out += q;
    first = false;
  }
  return out + "]";
}

// The token as the inside of a JSON string literal.
std::string json_string_content(std::string_view s) {
  std::string quoted = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace
}  // namespace installer_bind_code

std::vector<std::string> quote_addrs(std::span<const quil_base::base::SocketAddr> addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back("\"" + a.to_string() + "\"");
  return out;
}

std::string bind_code_without_token(std::span<const quil_base::base::SocketAddr> addrs) {
  std::string code(kBindCodeTemplate);
  installer_bind_code::replace_first(code, installer_bind_code::kIpListKey, installer_bind_code::ip_list(addrs));
  return code;
}

std::string bind_code(std::span<const quil_base::base::SocketAddr> addrs, std::string_view access_token) {
  std::string code = bind_code_without_token(addrs);
  installer_bind_code::replace_first(code, installer_bind_code::kTokenKey, installer_bind_code::json_string_content(access_token));
  return code;
}

quil_base::Result<std::string> render_qr_text(std::string_view data) {
  std::string text(data);
  if (text.find('\0') != std::string::npos)
    return quil_base::err(quil_base::ErrorCode::InvalidInput, "qr code data contains a NUL character");
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                     &QRcode_free);
  if (!qr) {
    int e = errno;
    return quil_base::err(quil_base::ErrorCode::InvalidInput,
                          fmt::format("cannot make a qr code of {} bytes at level L: {}", text.size(),
                                      e == ERANGE ? "too large for any version" : std::strerror(e)));
  }
  const int w = qr->width;
  const int size = w + 2 * installer_bind_code::kQuietZone;
  auto dark = [&](int x, int y) {
    x -= installer_bind_code::kQuietZone;
    y -= installer_bind_code::kQuietZone;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    return (qr->data[size_t(y) * size_t(w) + size_t(x)] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y) out += '\n';
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y), bottom = y + 1 < size && dark(x, y + 1);
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
  }
  return out;
}

void show_bind_code(std::ostream& out, std::span<const quil_base::base::SocketAddr> addrs,
                    std::string_view access_token) {
  std::string code = bind_code(addrs, access_token);
  QLOG_INFO("bind code: {}, len={}", bind_code_without_token(addrs), code.size());
  out << code << "\n";
  auto qr = render_qr_text(code);
  if (!qr) {
    QLOG_ERROR("show bind code as qr code failed: {}", qr.error().msg());
    out << "the bind code is too large for a qr code, enter it by hand" << "\n";
  } else {
    out << *qr << "\n";
  }
  out.flush();
}

bool check_bind(std::ostream& out, const std::optional<BoundNodeInfo>& bound) {
  if (!bound) return false;
  out << "device: " << bound->device_id << "\n";
  out << "zone's owner: " << bound->owner_id << "\n";
  out.flush();
  return true;
}

}  // namespace hox_installer
