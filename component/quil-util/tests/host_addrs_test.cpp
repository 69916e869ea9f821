#include <gtest/gtest.h>
#include "quil_testing/command.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quil_base/base/endpoint.h"
#include "quil_base/log/log.h"
#include "quil_platform/net_if.h"
#include "quil_platform/platform.h"
#include "quil_util/net/get_if_addrs.h"
#include "quil_util/net/net_util.h"

namespace host_addrs_test {

namespace ni = quil_platform::net_if;
using quil_base::ErrorCode;
using quil_base::base::SocketAddr;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using namespace quil_util::net;

namespace {

std::array<uint8_t, 16> v4(const char* text) {
  auto b = IpAddr::from_str(text);
  EXPECT_TRUE(b && b->is_v4()) << text;
  return b->v6_octets();  // an IPv4 address sits in the first 4 bytes
}
std::array<uint8_t, 16> v6(const char* text) {
  auto b = IpAddr::from_str(text);
  EXPECT_TRUE(b && b->is_v6()) << text;
  return b->v6_octets();
}
Ipv4Addr ip4(const char* text) { return IpAddr::from_str(text)->v4_octets(); }

ni::IfAddress a4(const char* ip, const char* mask) {
  ni::IfAddress a;
  a.family = ni::IpFamily::V4;
  a.ip = v4(ip);
  if (mask) a.netmask = v4(mask);
  return a;
}
ni::IfAddress a6(const char* ip, uint32_t scope) {
  ni::IfAddress a;
  a.family = ni::IpFamily::V6;
  a.ip = v6(ip);
  a.netmask = v6("ffff:ffff:ffff:ffff::");
  a.scope_id = scope;
  return a;
}

ni::NetAdapter adapter(std::string name, std::string desc, std::vector<ni::IfAddress> addrs, uint32_t index) {
  ni::NetAdapter a;
  a.name = std::move(name);
  a.description = std::move(desc);
  a.index = index;
  a.flags = ni::kFlagUp | ni::kFlagRunning;
  a.hw_type = ni::kHwEther;
  a.oper_state = ni::OperState::Up;
  a.hw_addr = {2, 0, 0, 0, 0, uint8_t(index)};
  a.addresses = std::move(addrs);
  return a;
}

// A host with one of every kind of adapter the filters know.
std::vector<ni::NetAdapter> sample_host() {
  std::vector<ni::NetAdapter> l;
  l.push_back(adapter("eth0", "Intel Ethernet",
                      {a4("172.16.0.5", "255.240.0.0"), a4("172.31.255.1", "255.255.255.0"), a4("172.15.0.1", nullptr),
                       a4("172.32.0.1", "255.0.0.0"), a4("192.168.1.2", "255.255.255.0"), a4("10.1.2.3", "255.0.0.0"),
                       a4("100.64.0.1", "255.192.0.0"), a4("169.254.10.20", "255.255.0.0"), a4("127.0.0.1", "255.0.0.0"),
                       a4("192.0.2.5", "255.255.255.0"), a4("198.51.100.1", "255.255.255.0"),
                       a4("203.0.113.9", "255.255.255.0"), a4("0.0.0.0", nullptr), a4("255.255.255.255", nullptr),
                       a6("2001:db8::1", 0), a6("fe80::1", 2)},
                      2));
  l.push_back(adapter("vmnet8", "VMware Virtual Ethernet Adapter for VMnet8",
                      {a4("192.168.50.1", "255.255.255.0"), a6("fe80::50", 3)}, 3));
  l.push_back(adapter("vEthernet", "Hyper-V Virtual Ethernet Adapter #2",
                      {a4("172.20.0.1", "255.255.240.0"), a6("fe80::20", 7)}, 7));
  l.push_back(adapter("docker0", "bridge", {a4("172.17.0.1", "255.255.0.0"), a6("fe80::17", 8)}, 8));
  auto lo = adapter("lo", "", {a4("127.0.0.1", "255.0.0.0"), a6("::1", 0)}, 1);
  lo.hw_type = ni::kHwLoopback;
  lo.flags |= ni::kFlagLoopback;
  lo.oper_state = ni::OperState::Unknown;
  l.push_back(lo);
  auto tun = adapter("wg0", "wireguard", {a4("10.8.0.1", "255.255.255.0"), a6("2001:db8:8::1", 0)}, 9);
  tun.hw_type = ni::kHwNone;
  l.push_back(tun);
  auto down = adapter("eth1", "Intel Ethernet", {a4("10.9.9.9", "255.0.0.0"), a6("2001:db8:9::9", 0)}, 10);
  down.oper_state = ni::OperState::Down;
  down.flags = ni::kFlagUp;
  l.push_back(down);
  return l;
}

ni::AdapterSource fixed(std::vector<ni::NetAdapter> l) {
  return [l] { return quil_platform::PResult<std::vector<ni::NetAdapter>>(l); };
}

std::vector<std::string> texts(const std::vector<SocketAddr>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.to_string());
  return out;
}

// Runs a command through the shell; returns its exit status and its output (with stderr).
int run(const std::string& cmd, std::string* out = nullptr) { return quil_testing::run(cmd, out, true); }

}  // namespace

TEST(HostAddrs, AddressClasses) {
  struct Case {
    const char* ip;
    bool priv;
  };
  const Case cases[] = {{"172.16.0.5", true},  {"172.31.255.1", true}, {"172.15.0.1", false}, {"172.32.0.1", false},
                        {"192.168.1.2", true}, {"10.1.2.3", true},     {"100.64.0.1", false}, {"192.169.0.1", false},
                        {"11.0.0.1", false}};
  for (auto c : cases) EXPECT_EQ(is_private_v4(ip4(c.ip)), c.priv) << c.ip;
  EXPECT_TRUE(is_documentation_v4(ip4("203.0.113.255")));
  EXPECT_FALSE(is_documentation_v4(ip4("203.0.114.1")));
  EXPECT_FALSE(is_documentation_v4(ip4("192.0.3.1")));
  EXPECT_TRUE(is_link_local_v4(ip4("169.254.0.1")));
  EXPECT_FALSE(is_link_local_v4(ip4("169.253.0.1")));
  EXPECT_TRUE(is_loopback_v4(ip4("127.255.0.1")));
}

TEST(HostAddrs, EnumerationKeepsOnlyUsableAddresses) {
  ni::ScopedAdapterSource src(fixed(sample_host()));
  ScopedCapture cap;
  auto list = get_if_addrs();
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (auto& i : *list) got.push_back(i.name + " " + i.ip().to_string());
  const std::vector<std::string> want = {
      "eth0 172.16.0.5", "eth0 172.31.255.1", "eth0 172.15.0.1", "eth0 172.32.0.1",   "eth0 192.168.1.2",
      "eth0 10.1.2.3",   "eth0 100.64.0.1",   "eth0 2001:db8::1", "eth0 fe80::1",
      "vEthernet 172.20.0.1", "vEthernet fe80::20"};
  EXPECT_EQ(got, want);

  // VMware: one line per address; Docker: one line per address; the class filter: one per address.
  EXPECT_EQ(cap.capture().count("will ignore as VMware addr: VMware Virtual Ethernet Adapter for VMnet8", Level::Info), 2u);
  EXPECT_EQ(cap.capture().count("will ignore as Docker Virtual Ethernet Adapter: docker0", Level::Info), 2u);
  for (const char* ip : {"169.254.10.20", "127.0.0.1", "192.0.2.5", "198.51.100.1", "203.0.113.9", "0.0.0.0",
                         "255.255.255.255"})
    EXPECT_EQ(cap.capture().count(std::string("will ignore ip addr: desc=Intel Ethernet, addr=") + ip, Level::Info), 1u)
        << ip;
  // Down, loopback and tunnel adapters go without a word.
  EXPECT_EQ(cap.capture().count("10.9.9.9"), 0u);
  EXPECT_EQ(cap.capture().count("10.8.0.1"), 0u);

  // Netmask and broadcast of the address's own prefix; none without a netmask.
  const auto& r = (*list)[4];
  ASSERT_TRUE(r.is_ipv4());
  EXPECT_EQ(std::get<Ifv4Addr>(r.addr).netmask, ip4("255.255.255.0"));
  EXPECT_EQ(std::get<Ifv4Addr>(r.addr).broadcast, ip4("192.168.1.255"));
  EXPECT_EQ(r.debug_string(),
            "Interface { name: \"eth0\", addr: V4(Ifv4Addr { ip: 192.168.1.2, netmask: 255.255.255.0, broadcast: "
            "Some(192.168.1.255) }), description: \"Intel Ethernet\", ifa_flags: 65, scope_id: 0 }");
  EXPECT_EQ(std::get<Ifv4Addr>((*list)[0].addr).broadcast, ip4("172.31.255.255"));
  EXPECT_EQ(std::get<Ifv4Addr>((*list)[2].addr).netmask, ip4("0.0.0.0"));
  EXPECT_FALSE(std::get<Ifv4Addr>((*list)[2].addr).broadcast);
  const auto& ll = (*list)[8];
  EXPECT_EQ(ll.scope_id, 2u);
  EXPECT_EQ(ll.debug_string(),
            "Interface { name: \"eth0\", addr: V6(Ifv6Addr { ip: fe80::1, netmask: ffff:ffff:ffff:ffff::, broadcast: "
            "None }), description: \"Intel Ethernet\", ifa_flags: 65, scope_id: 2 }");

  auto ips = get_all_ips();
  ASSERT_TRUE(ips);
  ASSERT_EQ(ips->size(), want.size());
  EXPECT_EQ((*ips)[9].to_string(), "172.20.0.1");  // Hyper-V addresses are in the plain list
}

TEST(HostAddrs, ScanSortsIntoTheFourLists) {
  ni::ScopedAdapterSource src(fixed(sample_host()));
  ScopedCapture cap;
  auto hosts = scan_system_hosts();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(texts(hosts->ip_v4), (std::vector<std::string>{"172.16.0.5:0", "172.31.255.1:0", "172.15.0.1:0",
                                                            "172.32.0.1:0", "192.168.1.2:0", "10.1.2.3:0",
                                                            "100.64.0.1:0"}));
  EXPECT_EQ(texts(hosts->private_ip_v4),
            (std::vector<std::string>{"172.16.0.5:0", "172.31.255.1:0", "192.168.1.2:0", "10.1.2.3:0"}));
  EXPECT_EQ(texts(hosts->public_ip_v4), (std::vector<std::string>{"172.15.0.1:0", "172.32.0.1:0", "100.64.0.1:0"}));
  EXPECT_EQ(texts(hosts->ip_v6), (std::vector<std::string>{"[2001:db8::1]:0", "[fe80::1%2]:0", "[fe80::20%7]:0"}));
  EXPECT_EQ(hosts->ip_v6[2].scope_id(), 7u);
  EXPECT_EQ(hosts->ip_v6[2].flowinfo(), 0u);
  EXPECT_EQ(cap.capture().count("will ignore as Hyper-V Virtual Ethernet Adapter addr: 172.20.0.1", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("got ip: 192.168.1.2 Intel Ethernet", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("got iface=Interface { name: \"eth0\"", Level::Info), 9u);
}

TEST(HostAddrs, ScanDropsInvalidAddressesThatReachIt) {
  // 0.0.0.0 and 169.254.x.x never pass the enumeration; the lists check them again.
  ni::ScopedAdapterSource src(fixed({adapter("eth0", "x", {a4("10.0.0.1", "255.0.0.0")}, 2)}));
  auto hosts = scan_system_hosts();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(texts(hosts->private_ip_v4), (std::vector<std::string>{"10.0.0.1:0"}));

  ni::ScopedAdapterSource only_v6(fixed({adapter("eth0", "x", {a6("2001:db8::5", 0)}, 2)}));
  auto v6only = scan_system_hosts();
  ASSERT_TRUE(v6only);  // no usable IPv4 address is not an error
  EXPECT_TRUE(v6only->ip_v4.empty());
  EXPECT_TRUE(v6only->private_ip_v4.empty());
  EXPECT_TRUE(v6only->public_ip_v4.empty());
  EXPECT_EQ(v6only->ip_v6.size(), 1u);
}

TEST(HostAddrs, EnumerationFailureIsReturnedAndNotKept) {
  SystemHostsSlot slot;
  {
    ni::ScopedAdapterSource src(
        [] { return quil_platform::PResult<std::vector<ni::NetAdapter>>(std::unexpected(std::make_error_code(std::errc::permission_denied))); });
    ScopedCapture cap;
    EXPECT_FALSE(get_if_addrs());
    auto ips = get_all_ips();
    ASSERT_FALSE(ips);
    EXPECT_EQ(ips.error().code(), ErrorCode::PermissionDenied);
    auto hosts = slot.get();
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().code(), ErrorCode::Unknown);
    EXPECT_EQ(hosts.error().msg(), "get_if_addrs error! err=Permission denied (os error 13)");
    EXPECT_EQ(cap.capture().count(hosts.error().msg(), Level::Error), 1u);
    EXPECT_FALSE(slot.is_set());
  }
  ni::ScopedAdapterSource src(fixed(sample_host()));
  auto hosts = slot.get();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->ip_v4.size(), 7u);
}

TEST(HostAddrs, ListsAreSetOnceAndKept) {
  SystemHostsSlot slot;
  std::optional<SystemHostInfo> first;
  {
    ni::ScopedAdapterSource src(fixed(sample_host()));
    auto h = slot.get();
    ASSERT_TRUE(h);
    first = *h;
  }
  // The host's addresses change: the kept lists do not.
  ni::ScopedAdapterSource src(fixed({adapter("eth9", "x", {a4("10.7.7.7", "255.0.0.0")}, 4)}));
  auto again = slot.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ScopedCapture cap;
  SystemHostInfo other;
  other.ip_v4.push_back(SocketAddr::v4(ip4("10.7.7.7"), 0));
  EXPECT_FALSE(slot.bind(other));
  EXPECT_EQ(cap.capture().count("bind_system_hosts must be call only once or on startup before stack init!", Level::Error),
            1u);
  EXPECT_EQ(*slot.get(), *first);
}

TEST(HostAddrs, ProcessWideListsAreSetOnce) {
  std::optional<SystemHostInfo> first;
  {
    ni::ScopedAdapterSource src(fixed(sample_host()));
    auto h = get_system_hosts();
    ASSERT_TRUE(h);
    first = *h;
  }
  ni::ScopedAdapterSource src(fixed({}));
  ScopedCapture cap;
  bind_system_hosts(SystemHostInfo{});
  EXPECT_EQ(cap.capture().count("bind_system_hosts must be call only once or on startup before stack init!", Level::Error),
            1u);
  auto h = get_system_hosts();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, *first);
}

// The Linux enumeration inside a namespace made by the test: documentation addresses
// on veth pairs, a Docker-named pair, a pair left down, and loopback.
TEST(HostAddrs, HostListsInANetworkNamespace) {
  static std::atomic<int> counter{0};
  std::string ns = "quiltest-" + std::to_string(quil_platform::current_pid()) + "-h" + std::to_string(counter++);
  std::string why;
  if (run("ip netns add " + ns, &why) != 0) GTEST_SKIP() << "cannot make a network namespace: " << why;
  struct Cleanup {
    std::string ns;
    ~Cleanup() { run("ip netns del " + ns); }
  } cleanup{ns};
  auto ip = [&](const std::string& args) { return run("ip -n " + ns + " " + args, &why) == 0; };
  if (!ip("link add v0 type veth peer name v1") || !ip("link add docker0 type veth peer name dpeer") ||
      !ip("link add vd0 type veth peer name vd1") || !ip("link add vmnet8 type veth peer name vmpeer"))
    GTEST_SKIP() << "cannot make veth interfaces: " << why;
  // No automatic link-local addresses: the test names every address there is.
  for (const char* cmd : {"link set v0 addrgenmode none", "link set v1 addrgenmode none",
                          "link set docker0 addrgenmode none", "link set dpeer addrgenmode none",
                          "link set vd0 addrgenmode none", "link set vmnet8 addrgenmode none",
                          "link set vmpeer addrgenmode none", "-6 addr add 2001:db8:8::1/64 dev vmnet8 nodad",
                          "link set vmnet8 up", "link set vmpeer up", "link set lo up", "addr add 192.0.2.10/24 dev v0", "-6 addr add 2001:db8::10/64 dev v0 nodad",
                          "-6 addr add fe80::10/64 dev v0 nodad", "addr add 198.51.100.7/24 dev v1",
                          "-6 addr add 2001:db8:d::1/64 dev docker0 nodad", "addr add 198.51.100.9/24 dev docker0",
                          "-6 addr add 2001:db8:dd::1/64 dev vd0 nodad", "link set v0 up", "link set v1 up",
                          "link set docker0 up", "link set dpeer up"})
    ASSERT_TRUE(ip(cmd)) << why;
  auto exe = quil_platform::current_exe();
  ASSERT_TRUE(exe);
  std::string out;
  int rc = run("ip netns exec " + ns + " env QUIL_NETNS_CHILD=" + ns + " " + exe->string() +
                   " --gtest_filter=HostAddrsNamespaceChild.*",
               &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[       OK ] HostAddrsNamespaceChild.ListsFollowTheFilters"), std::string::npos) << out;
}

TEST(HostAddrsNamespaceChild, ListsFollowTheFilters) {
  const char* ns = std::getenv("QUIL_NETNS_CHILD");
  if (!ns) GTEST_SKIP() << "runs inside the namespace of HostListsInANetworkNamespace";
  std::ifstream idx("/sys/class/net/v0/ifindex");
  uint32_t v0_index = 0;
  idx >> v0_index;
  ASSERT_GT(v0_index, 0u);

  ScopedCapture cap;
  auto hosts = get_system_hosts();
  ASSERT_TRUE(hosts) << hosts.error().to_string();
  // Only documentation IPv4 addresses and loopback: no usable IPv4 address at all.
  EXPECT_TRUE(hosts->ip_v4.empty());
  EXPECT_TRUE(hosts->private_ip_v4.empty());
  EXPECT_TRUE(hosts->public_ip_v4.empty());
  auto v6 = texts(hosts->ip_v6);
  std::sort(v6.begin(), v6.end());
  // v0's two addresses; none of docker0, vmnet8 (VMware's adapter name), vd0 (down)
  // or loopback.
  ASSERT_EQ(v6.size(), 2u) << ::testing::PrintToString(v6);
  EXPECT_EQ(v6[0], "[2001:db8::10]:0");
  EXPECT_EQ(v6[1], "[fe80::10%" + std::to_string(v0_index) + "]:0");
  EXPECT_EQ(cap.capture().count("will ignore ip addr: desc=veth, addr=192.0.2.10", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("will ignore ip addr: desc=veth, addr=198.51.100.7", Level::Info), 1u);
  EXPECT_GE(cap.capture().count("will ignore as Docker Virtual Ethernet Adapter: docker0", Level::Info), 2u);
  EXPECT_EQ(cap.capture().count("will ignore as VMware addr: VMware Virtual Ethernet Adapter for VMnet8", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("127.0.0.1"), 0u);

  auto ips = get_all_ips();
  ASSERT_TRUE(ips);
  std::vector<std::string> all;
  for (auto& i : *ips) all.push_back(i.to_string());
  EXPECT_EQ(std::count(all.begin(), all.end(), "2001:db8::10"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "::1"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "2001:db8:d::1"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "2001:db8:dd::1"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "2001:db8:8::1"), 0);

  // An address added now is seen by a new scan but not by the kept lists.
  ASSERT_EQ(run("ip -6 addr add 2001:db8::99/64 dev v0 nodad"), 0);
  auto rescan = scan_system_hosts();
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->ip_v6.size(), 3u);
  auto kept = get_system_hosts();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *hosts);
}

}  // namespace host_addrs_test
