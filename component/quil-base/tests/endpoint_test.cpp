#include "quil_base/base/endpoint.h"
#include "quil_testing/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"

namespace endpoint_test {

using namespace quil_base;
using namespace quil_base::base;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

Endpoint ep(std::string_view text) {
  auto r = Endpoint::from_str(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Endpoint();
}

std::vector<uint8_t> encode(const Endpoint& e) {
  std::vector<uint8_t> buf(*e.raw_measure());
  auto rest = e.raw_encode(buf);
  EXPECT_TRUE(rest && rest->empty());
  return buf;
}

constexpr auto& run = quil_testing::command_output;

}  // namespace

TEST(Endpoint, TextFormRoundTrips) {
  for (std::string_view t : {"L4udp192.168.1.2:8050", "W6tcp[2001:db8::1]:8050", "D4tcp0.0.0.0:0",
                             "M4udp1.2.3.4:80", "L6udp[::]:65535", "D6tcp[fe80::1%3]:443"}) {
    EXPECT_EQ(ep(t).to_string(), t);
    EXPECT_EQ(ep(t).debug_string(), t);
  }
  const Endpoint e = ep("W6tcp[2001:db8::1]:8050");
  EXPECT_EQ(e.area(), EndpointArea::StaticWan);
  EXPECT_EQ(e.protocol(), EndpointProtocol::Tcp);
  EXPECT_TRUE(e.addr().is_ipv6());
  EXPECT_EQ(e.port(), 8050);
  EXPECT_EQ(ep("D6tcp[fe80::1%3]:443").addr().scope_id(), 3u);
  EXPECT_EQ(Endpoint().to_string(), "L4unk0.0.0.0:0");
  EXPECT_EQ(fmt::format("{}", e), "W6tcp[2001:db8::1]:8050");
}

TEST(Endpoint, BadTextsAreRejected) {
  const std::string non_ascii = "L4\xC3\xA9p1.2.3.4:80";
  for (std::string_view t : {"", "L", "L4", "L4u", "L4ud", "D4unk0.0.0.0:0", "L6tcp1.2.3.4:80", "L4tcp[::1]:80",
                             "X4tcp1.2.3.4:80", "L4tcx1.2.3.4:80", "L5tcp1.2.3.4:80", "L4tcp1.2.3.4",
                             "L4tcp1.2.3.4:65536", "L4tcp1.2.3:80", "L4tcp01.2.3.4:80", "L4tcp1.2.3.256:80",
                             "L6tcp[1::2::3]:80", "L6tcp[::1]", "L6tcp[12345::]:80", "L4tcp 1.2.3.4:80"}) {
    auto r = Endpoint::from_str(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << t;
    EXPECT_EQ(r.error().msg(), "invalid endpoint string") << t;
    EXPECT_FALSE(r.error().origin().has_value());
  }
  EXPECT_FALSE(Endpoint::from_str(non_ascii));
}

TEST(Endpoint, BinaryFormVectors) {
  struct Case { const char* text; const char* hex; EndpointArea decoded_area; };
  const Case cases[] = {
      {"L4tcp1.2.3.4:8080", "0a901f01020304", EndpointArea::Lan},
      {"M4udp1.2.3.4:80", "4c500001020304", EndpointArea::StaticWan},  // MappedWan reads back as StaticWan
      {"W4udp1.2.3.4:80", "4c500001020304", EndpointArea::StaticWan},
      {"D4tcp10.0.0.1:1", "0b01000a000001", EndpointArea::Default},
      {"D6udp[2001:db8::1]:258", "15020120010db8000000000000000000000001", EndpointArea::Default},
  };
  for (const auto& c : cases) {
    const Endpoint e = ep(c.text);
    const auto bytes = encode(e);
    EXPECT_EQ(base::hex_encode(bytes), c.hex) << c.text;
    auto d = Endpoint::raw_decode(bytes);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->first, e) << c.text;
    EXPECT_EQ(d->first.area(), c.decoded_area) << c.text;
    EXPECT_TRUE(d->second.empty());
  }
  // Unk protocol: neither protocol bit.
  EXPECT_EQ(base::hex_encode(encode(Endpoint())), "08000000000000");
}

TEST(Endpoint, DecodeFlagRules) {
  // Neither family bit: read as IPv4. Both area bits: 0x40 wins. Both protocol bits: Tcp wins.
  const std::vector<uint8_t> in = {0x47, 0x50, 0x00, 9, 8, 7, 6, 0xFF};
  auto d = Endpoint::raw_decode(in);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->first.addr().is_ipv4());
  EXPECT_EQ(d->first.area(), EndpointArea::StaticWan);
  EXPECT_EQ(d->first.protocol(), EndpointProtocol::Tcp);
  EXPECT_EQ(d->first.to_string(), "W4tcp9.8.7.6:80");
  EXPECT_EQ(d->second.size(), 1u);

  // The scope id is not written, so it does not survive the binary form.
  const Endpoint scoped = ep("L6udp[fe80::1%7]:9");
  auto back = Endpoint::raw_decode(encode(scoped));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.addr().scope_id(), 0u);
  EXPECT_NE(back->first, scoped);
}

TEST(Endpoint, ShortBuffers) {
  struct Case { bool encode; const char* text; size_t len; const char* msg; };
  const Case cases[] = {
      {true, "L4tcp1.2.3.4:80", 6, "not enough buffer for encode Endpoint, min bytes=7, got=6"},
      {true, "L6tcp[::1]:80", 18, "not enough buffer for encode SocketAddrV6, except=16, got=15"},
      {false, "L4tcp1.2.3.4:80", 6, "not enough buffer for decode Endpoint, min bytes=7, got=6"},
      {false, "L6tcp[::1]:80", 18, "not enough buffer for decode EndPoint6, except=16, got=15"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    const Endpoint e = ep(c.text);
    std::vector<uint8_t> buf;
    Error error = Error::from_code(ErrorCode::Ok);
    if (c.encode) {
      buf.resize(c.len);
      error = e.raw_encode(buf).error();
    } else {
      buf = encode(e);
      buf.resize(c.len);
      error = Endpoint::raw_decode(buf).error();
    }
    EXPECT_EQ(error.code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(error.msg(), c.msg);
    EXPECT_EQ(cap.capture().count(c.msg, Level::Error), 1u);
  }
}

TEST(Endpoint, EqualityAndOrderingAgree) {
  // Area takes no part.
  EXPECT_EQ(ep("L4tcp1.2.3.4:80"), ep("W4tcp1.2.3.4:80"));
  EXPECT_EQ(ep("L4tcp1.2.3.4:80") <=> ep("W4tcp1.2.3.4:80"), std::weak_ordering::equivalent);
  // Protocol first, whatever the address.
  EXPECT_LT(ep("L6tcp[ffff::]:65535"), ep("L4udp0.0.0.0:0"));
  EXPECT_LT(Endpoint::from_protocol_addr(EndpointProtocol::Unk, SocketAddr::v4({9, 9, 9, 9}, 9)),
            Endpoint::from_protocol_addr(EndpointProtocol::Tcp, SocketAddr()));
  // Every IPv4 before every IPv6.
  EXPECT_LT(ep("L4udp255.255.255.255:65535"), ep("L6udp[::]:0"));
  // Addresses as numbers, then port.
  EXPECT_LT(ep("L4udp1.2.3.4:9000"), ep("L4udp1.2.3.5:1"));
  EXPECT_LT(ep("L6udp[1::ffff]:9"), ep("L6udp[2::]:1"));
  EXPECT_LT(ep("L4udp1.2.3.4:1"), ep("L4udp1.2.3.4:2"));

  // Endpoints that differ only in flow info or scope id are unequal, so a set keeps both.
  Endpoint a = ep("L6udp[fe80::1]:9");
  Endpoint b = a;
  b.mut_addr().set_scope_id(2);
  Endpoint c = a;
  c.mut_addr().set_flowinfo(5);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a <=> b, std::weak_ordering::equivalent);
  EXPECT_NE(a <=> c, std::weak_ordering::equivalent);
  std::set<Endpoint> s = {a, b, c, ep("W6udp[fe80::1]:9")};
  EXPECT_EQ(s.size(), 3u);
}

TEST(Endpoint, ConstructorsAndQueries) {
  const Endpoint v6 = ep("W6udp[2001:db8::5]:77");
  EXPECT_EQ(Endpoint::default_tcp(v6).to_string(), "L6tcp[::]:0");
  EXPECT_EQ(Endpoint::default_udp(ep("M4tcp1.1.1.1:1")).to_string(), "L4udp0.0.0.0:0");
  EXPECT_EQ(Endpoint::default_like(v6).to_string(), "L6udp[::]:0");
  EXPECT_EQ(Endpoint::default_like(Endpoint()).to_string(), "L4unk0.0.0.0:0");
  EXPECT_EQ(Endpoint::from_protocol_addr(EndpointProtocol::Udp, SocketAddr::v4({1, 2, 3, 4}, 5)).to_string(),
            "L4udp1.2.3.4:5");

  EXPECT_TRUE(v6.is_udp());
  EXPECT_FALSE(v6.is_tcp());
  EXPECT_TRUE(v6.is_static_wan());
  EXPECT_FALSE(v6.is_mapped_wan());
  EXPECT_TRUE(ep("M4udp1.2.3.4:1").is_static_wan());
  EXPECT_TRUE(ep("M4udp1.2.3.4:1").is_mapped_wan());
  EXPECT_TRUE(ep("D4udp1.2.3.4:1").is_default_area());
  EXPECT_FALSE(ep("D4udp1.2.3.4:1").is_static_wan());

  EXPECT_TRUE(ep("L4udp1.2.3.4:1").is_same_ip_version(ep("W4tcp9.9.9.9:2")));
  EXPECT_FALSE(ep("L4udp1.2.3.4:1").is_same_ip_version(v6));
  EXPECT_TRUE(ep("L4udp1.2.3.4:1").is_same_ip_addr(ep("W4tcp1.2.3.4:2")));
  EXPECT_FALSE(ep("L4udp1.2.3.4:1").is_same_ip_addr(ep("L4udp1.2.3.5:1")));
  Endpoint scoped = ep("L6udp[fe80::1%4]:1");
  EXPECT_FALSE(scoped.is_same_ip_addr(ep("L6udp[fe80::1]:1")));
  EXPECT_TRUE(scoped.is_same_ip_addr(ep("L6tcp[fe80::1%4]:2")));

  Endpoint m = Endpoint();
  m.set_protocol(EndpointProtocol::Tcp);
  m.set_port(99);
  EXPECT_EQ(m.to_string(), "L4tcp0.0.0.0:99");
}

TEST(Endpoint, Ipv6TextAgreesWithPython) {
  if (!std::filesystem::exists(QUIL_PYTHON)) GTEST_SKIP() << "no " << QUIL_PYTHON;
  // IPv4-mapped addresses are left out: python 3.11 prints them in hex groups.
  const char* hexes[] = {
      "00000000000000000000000000000000", "00000000000000000000000000000001", "20010db8000000000000000000000001",
      "20010db8000100000001000000000001", "00010000000100000000000000000000", "fe800000000000000000000000000001",
      "00010002000300040005000600070008", "00000001000000000000000100000000", "ffffffffffffffffffffffffffffffff",
      "00000000000000000000000001020304", "000a0000000000b00000000000000000",
  };
  std::string args;
  for (const char* h : hexes) args += std::string(" ") + h;
  const std::string script =
      "import sys, ipaddress\n"
      "for h in sys.argv[1:]:\n"
      "    a = ipaddress.IPv6Address(bytes.fromhex(h))\n"
      "    print(str(a) + \" \" + a.exploded)\n";
  auto out = run(std::string(QUIL_PYTHON) + " -c '" + script + "'" + args);
  ASSERT_TRUE(out) << "python failed";
  std::istringstream lines(*out);
  for (const char* h : hexes) {
    std::string compressed, exploded;
    lines >> compressed >> exploded;
    codec::IpAddr::V6Bytes ip;
    auto bytes = base::hex_decode(h);
    std::copy(bytes->begin(), bytes->end(), ip.begin());
    const Endpoint e = Endpoint::from_protocol_addr(EndpointProtocol::Udp, codec::IpAddr::v6(ip), 7);
    EXPECT_EQ(e.to_string(), "L6udp[" + compressed + "]:7") << h;
    // Both python forms parse back to the same endpoint.
    for (const auto& text : {compressed, exploded}) EXPECT_EQ(ep("L6udp[" + text + "]:7"), e) << text;
  }
  codec::IpAddr::V6Bytes mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 1; mapped[13] = 2; mapped[14] = 3; mapped[15] = 4;
  const Endpoint m = Endpoint::from_protocol_addr(EndpointProtocol::Tcp, codec::IpAddr::v6(mapped), 1);
  EXPECT_EQ(m.to_string(), "L6tcp[::ffff:1.2.3.4]:1");
  EXPECT_EQ(ep("L6tcp[0:0:0:0:0:ffff:1.2.3.4]:1"), m);
  for (const char* bad : {"L6tcp[]:1", "L6tcp[:]:1", "L6tcp[:::]:1", "L6tcp[1:2:3:4:5:6:7:8:9]:1",
                          "L6tcp[1::2:3:4:5:6:7:8]:1", "L6tcp[:1::]:1", "L6tcp[g::]:1", "L6tcp[1.2.3.4]:1",
                          "L6tcp[::1%x]:1", "L6tcp[::1]:", "L6tcp[::1]1"})
    EXPECT_FALSE(Endpoint::from_str(bad)) << bad;
}

}  // namespace endpoint_test
