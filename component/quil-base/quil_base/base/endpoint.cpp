#include "quil_base/base/endpoint.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_base::base {
namespace {

constexpr std::string_view kLogTarget = "quil_base::base::endpoint";

}  // namespace

namespace base_endpoint {
namespace {

bool endpoint_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one, value at most `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!endpoint_digit(c)) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return std::nullopt;
  }
  return T(v);
}

Error invalid_endpoint() { return Error(ErrorCode::InvalidInput, "invalid endpoint string"); }

char area_letter(EndpointArea a) {
  switch (a) {
    case EndpointArea::Lan: return 'L';
    case EndpointArea::Default: return 'D';
    case EndpointArea::StaticWan: return 'W';
    case EndpointArea::MappedWan: return 'M';
  }
  return 'L';
}

std::string_view protocol_text(EndpointProtocol p) {
  switch (p) {
    case EndpointProtocol::Unk: return "unk";
    case EndpointProtocol::Tcp: return "tcp";
    case EndpointProtocol::Udp: return "udp";
  }
  return "unk";
}

}  // namespace
}  // namespace base_endpoint

// ---- SocketAddr ----

std::string SocketAddr::to_string() const {
  if (is_ipv4()) return fmt::format("{}:{}", ip_.to_string(), port_);
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_.to_string(), scope_id_, port_);
  return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    uint32_t scope = 0;
    if (const size_t pct = inside.find('%'); pct != std::string_view::npos) {
      auto s = base_endpoint::parse_decimal<uint32_t>(inside.substr(pct + 1), 0xFFFFFFFFull);
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    auto ip = codec::IpAddr::from_str(inside);
    auto port = base_endpoint::parse_decimal<uint16_t>(text.substr(close + 2), 65535);
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return SocketAddr(*ip, *port, 0, scope);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = codec::IpAddr::from_str(text.substr(0, colon));
  auto port = base_endpoint::parse_decimal<uint16_t>(text.substr(colon + 1), 65535);
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return SocketAddr(*ip, *port);
}

// ---- Endpoint ----

bool Endpoint::is_same_ip_addr(const Endpoint& o) const {
  SocketAddr a = addr_, b = o.addr_;
  a.set_port(0);
  b.set_port(0);
  return a == b;
}

std::weak_ordering operator<=>(const Endpoint& a, const Endpoint& b) {
  if (auto c = uint8_t(a.protocol_) <=> uint8_t(b.protocol_); c != 0) return c;
  const SocketAddr& x = a.addr_;
  const SocketAddr& y = b.addr_;
  if (auto c = x.is_ipv6() <=> y.is_ipv6(); c != 0) return c;
  const auto xo = x.ip_octets(), yo = y.ip_octets();
  if (int c = std::memcmp(xo.data(), yo.data(), xo.size()); c != 0)
    return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  if (auto c = x.port() <=> y.port(); c != 0) return c;
  if (auto c = x.flowinfo() <=> y.flowinfo(); c != 0) return c;
  return x.scope_id() <=> y.scope_id();
}

std::string Endpoint::to_string() const {
  return fmt::format("{}{}{}{}", base_endpoint::area_letter(area_), addr_.is_ipv6() ? '6' : '4', base_endpoint::protocol_text(protocol_),
                     addr_.to_string());
}

Result<Endpoint> Endpoint::from_str(std::string_view text) {
  if (text.size() < 5) return std::unexpected(base_endpoint::invalid_endpoint());
  for (size_t i = 0; i < 5; ++i)
    if (uint8_t(text[i]) >= 0x80) return std::unexpected(base_endpoint::invalid_endpoint());
  EndpointArea area;
  switch (text[0]) {
    case 'L': area = EndpointArea::Lan; break;
    case 'D': area = EndpointArea::Default; break;
    case 'W': area = EndpointArea::StaticWan; break;
    case 'M': area = EndpointArea::MappedWan; break;
    default: return std::unexpected(base_endpoint::invalid_endpoint());
  }
  EndpointProtocol protocol;
  const std::string_view proto = text.substr(2, 3);
  if (proto == "tcp") protocol = EndpointProtocol::Tcp;
  else if (proto == "udp") protocol = EndpointProtocol::Udp;
  else return std::unexpected(base_endpoint::invalid_endpoint());
  auto addr = SocketAddr::parse(text.substr(5));
  if (!addr) return std::unexpected(base_endpoint::invalid_endpoint());
  if (!((text[1] == '4' && addr->is_ipv4()) || (text[1] == '6' && addr->is_ipv6())))
    return std::unexpected(base_endpoint::invalid_endpoint());
  return Endpoint(area, protocol, *addr);
}

Result<codec::Region> Endpoint::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kV4RawSize) {
    std::string msg = fmt::format("not enough buffer for encode Endpoint, min bytes={}, got={}", kV4RawSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  if (addr_.is_ipv6() && buf.size() - 3 < 16) {
    std::string msg = fmt::format("not enough buffer for encode SocketAddrV6, except={}, got={}", 16, buf.size() - 3);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  uint8_t flags = 0;
  if (area_ == EndpointArea::Default) flags |= 0x01;
  else if (is_static_wan()) flags |= 0x40;
  if (protocol_ == EndpointProtocol::Tcp) flags |= 0x02;
  else if (protocol_ == EndpointProtocol::Udp) flags |= 0x04;
  flags |= addr_.is_ipv6() ? 0x10 : 0x08;
  buf[0] = flags;
  buf[1] = uint8_t(addr_.port() & 0xFF);
  buf[2] = uint8_t(addr_.port() >> 8);
  const auto ip = addr_.ip_octets();
  std::memcpy(buf.data() + 3, ip.data(), ip.size());
  return buf.subspan(3 + ip.size());
}

Result<codec::Decoded<Endpoint>> Endpoint::raw_decode(codec::Input buf) {
  if (buf.size() < kV4RawSize) {
    std::string msg = fmt::format("not enough buffer for decode Endpoint, min bytes={}, got={}", kV4RawSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  const uint8_t flags = buf[0];
  const uint16_t port = uint16_t(buf[1] | buf[2] << 8);
  const EndpointArea area = (flags & 0x40) ? EndpointArea::StaticWan
                            : (flags & 0x01) ? EndpointArea::Default
                                             : EndpointArea::Lan;
  const EndpointProtocol protocol = (flags & 0x02) ? EndpointProtocol::Tcp
                                    : (flags & 0x04) ? EndpointProtocol::Udp
                                                     : EndpointProtocol::Unk;
  // Each form builds its address in one piece and returns it directly.
  if (flags & 0x10) {
    if (buf.size() - 3 < 16) {
      std::string msg = fmt::format("not enough buffer for decode EndPoint6, except={}, got={}", 16, buf.size() - 3);
      QLOG_ERROR("{}", msg);
      return err(ErrorCode::OutOfLimit, std::move(msg));
    }
    codec::IpAddr::V6Bytes ip;
    std::memcpy(ip.data(), buf.data() + 3, 16);
    return codec::Decoded<Endpoint>{Endpoint(area, protocol, SocketAddr::v6(ip, port)), buf.subspan(19)};
  }
  codec::IpAddr::V4Bytes ip;
  std::memcpy(ip.data(), buf.data() + 3, 4);
  return codec::Decoded<Endpoint>{Endpoint(area, protocol, SocketAddr::v4(ip, port)), buf.subspan(7)};
}

}  // namespace quil_base::base
