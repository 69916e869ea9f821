/*
 * Checks adapter classification on hand-filled structs and the system enumeration against real
 * interfaces. For known interfaces, one test builds a network namespace with the `ip` tool and
 * starts this same binary again inside it, filtered to the NetIfNamespaceChild tests.
 * QUIL_NETNS_CHILD tells those tests where they are; in an ordinary run they skip. The names and
 * addresses set up by the parent are repeated as literals in the child tests, so both sides must
 * change together. Failures in the child reach the parent through its exit status and its printed
 * output.
 */
#include "quil_platform/net_if.h"
#include "quil_testing/command.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quil_platform/platform.h"

namespace net_if_test {

namespace ni = quil_platform::net_if;

namespace {

// Runs a command through the shell; returns its exit status and its output (with stderr).
int run(const std::string& cmd, std::string* out = nullptr) { return quil_testing::run(cmd, out, true); }

// A network namespace made for one test, deleted with it.
class Netns {
 public:
  // Namespace names are shared by the whole system, so the pid separates test processes and the
  // counter separates objects within one: pid 4242 makes quiltest-4242-0, then quiltest-4242-1. If
  // the command fails, ok_ stays false and why_ holds its output for the skip message.
  Netns() {
    static std::atomic<int> counter{0};
    name_ = "quiltest-" + std::to_string(quil_platform::current_pid()) + "-" + std::to_string(counter++);
    ok_ = run("ip netns add " + name_, &why_) == 0;
  }
  ~Netns() {
    // A name whose creation failed is not this object's to delete.
    if (ok_) run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  // Runs `ip <args>` inside the namespace.
  bool ip(const std::string& args) {
    // On failure why_ takes the arguments and output of the failing command. A later success does
    // not clear it, so why() has meaning only right after a false result.
    std::string out;
    if (run("ip -n " + name_ + " " + args, &out) != 0) {
      why_ = "ip " + args + ": " + out;
      return false;
    }
    return true;
  }
  // Runs the named tests of this binary inside the namespace; their output lands in `out`.
  int run_child(const std::string& filter, std::string* out) {
    // The shell splits the command built below, so the binary's path and the filter must hold no
    // blanks. Without a path the result is -1, which the caller sees as a failed run with no
    // output.
    auto exe = quil_platform::current_exe();
    if (!exe) return -1;
    return run("ip netns exec " + name_ + " env QUIL_NETNS_CHILD=1 " + exe->string() + " --gtest_filter=" + filter, out);
  }

 private:
  std::string name_;
  std::string why_;
  bool ok_ = false;
};

std::array<uint8_t, 16> v4(const char* text) {
  std::array<uint8_t, 16> out{};
  inet_pton(AF_INET, text, out.data());
  return out;
}
std::array<uint8_t, 16> v6(const char* text) {
  std::array<uint8_t, 16> out{};
  inet_pton(AF_INET6, text, out.data());
  return out;
}

// The pointer goes into the caller's list and is valid only while that list lives unchanged. A
// missing name gives nullptr, which callers assert on before use.
const ni::NetAdapter* find(const std::vector<ni::NetAdapter>& list, const std::string& name) {
  for (auto& a : list)
    if (a.name == name) return &a;
  return nullptr;
}

// Gives the first line without its newline, or an empty string when the attribute cannot be read.
// `ip netns exec` mounts a sysfs for the namespace, so in the child this shows the namespace's own
// interfaces.
std::string sys_text(const std::string& name, const char* attr) {
  std::ifstream in("/sys/class/net/" + name + "/" + attr);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

TEST(NetIf, ClassifiesStateAndLinkKinds) {
  struct Case {
    const char* what;
    uint32_t flags;
    uint16_t hw;
    ni::OperState state;
    bool up, loopback, tunnel;
  };
  // Up needs the admin flag, and then either state Up or state Unknown with the running flag:
  // "admin down" has state Up but lacks kFlagUp, so it is not up. Loopback follows from the
  // hardware type or the flag alone; one row covers each.
  const Case cases[] = {
      {"ethernet up", ni::kFlagUp | ni::kFlagRunning, ni::kHwEther, ni::OperState::Up, true, false, false},
      {"admin down", ni::kFlagRunning, ni::kHwEther, ni::OperState::Up, false, false, false},
      {"no carrier", ni::kFlagUp, ni::kHwEther, ni::OperState::LowerLayerDown, false, false, false},
      {"state unknown, running", ni::kFlagUp | ni::kFlagRunning, ni::kHwLoopback, ni::OperState::Unknown, true, true, false},
      {"state unknown, not running", ni::kFlagUp, ni::kHwNone, ni::OperState::Unknown, false, false, true},
      {"dormant", ni::kFlagUp | ni::kFlagRunning, ni::kHwEther, ni::OperState::Dormant, false, false, false},
      {"sit", ni::kFlagUp | ni::kFlagRunning, ni::kHwSit, ni::OperState::Unknown, true, false, true},
      {"gre", ni::kFlagUp | ni::kFlagRunning, ni::kHwIpGre, ni::OperState::Unknown, true, false, true},
      {"loopback flag only", ni::kFlagUp | ni::kFlagLoopback, 0, ni::OperState::Unknown, false, true, false},
  };
  for (const auto& c : cases) {
    ni::NetAdapter a;
    a.flags = c.flags;
    a.hw_type = c.hw;
    a.oper_state = c.state;
    EXPECT_EQ(a.is_oper_up(), c.up) << c.what;
    EXPECT_EQ(a.is_loopback(), c.loopback) << c.what;
    EXPECT_EQ(a.is_tunnel(), c.tunnel) << c.what;
  }
  EXPECT_EQ(ni::oper_state_from_text("lowerlayerdown"), ni::OperState::LowerLayerDown);
  EXPECT_EQ(ni::oper_state_from_text("bogus"), ni::OperState::Unknown);
}

TEST(NetIf, InstalledSourceReplacesTheSystemEnumerationUntilRestored) {
  ni::NetAdapter fake;
  fake.name = "fake0";
  {
    // The lambda holds `fake` by reference, so `fake` is declared outside the block and outlives
    // the guard. The block's end destroys the guard, which is what the second half of the test
    // relies on.
    ni::ScopedAdapterSource guard([&] { return quil_platform::PResult<std::vector<ni::NetAdapter>>({fake}); });
    auto got = ni::adapters();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, "fake0");
  }
  auto real = ni::adapters();
  ASSERT_TRUE(real);
  EXPECT_EQ(find(*real, "fake0"), nullptr);
}

// A network card sits under its bus in sysfs; every virtual interface under
// /sys/devices/virtual.
TEST(NetIf, PhysicalMeansNotAVirtualDevice) {
  auto list = ni::system_adapters();
  ASSERT_TRUE(list) << list.error().message();
  for (const auto& a : *list) {
    std::error_code ec;
    auto where = std::filesystem::canonical("/sys/class/net/" + a.name, ec);
    // An interface can vanish between the enumeration and this lookup, which says nothing about
    // the flag.
    if (ec) continue;
    EXPECT_EQ(a.physical, where.string().find("/devices/virtual/") == std::string::npos) << a.name << " " << where;
  }
}

// The enumeration inside a namespace whose interfaces the test made: an up veth pair
// with addresses of both families, a veth pair left down, a tun device, and loopback.
TEST(NetIf, EnumeratesInterfacesOfANamespace) {
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns.why();
  if (!ns.ip("link set lo up") || !ns.ip("link add v0 type veth peer name v1") ||
      !ns.ip("link add vd0 type veth peer name vd1"))
    GTEST_SKIP() << "cannot make veth interfaces: " << ns.why();
  ASSERT_TRUE(ns.ip("addr add 192.0.2.10/24 dev v0")) << ns.why();
  // With nodad the address skips duplicate detection and is usable at once, so the child does not
  // meet it in a tentative state.
  ASSERT_TRUE(ns.ip("-6 addr add 2001:db8::10/64 dev v0 nodad")) << ns.why();
  ASSERT_TRUE(ns.ip("-6 addr add fe80::10/64 dev v0 nodad")) << ns.why();
  ASSERT_TRUE(ns.ip("addr add 198.51.100.7/32 dev v1")) << ns.why();
  ASSERT_TRUE(ns.ip("addr add 192.0.2.99/24 dev vd0")) << ns.why();
  ASSERT_TRUE(ns.ip("link set v0 up")) << ns.why();
  // A veth end has carrier only while its peer is up as well, so v0 counts as up only after both
  // commands.
  ASSERT_TRUE(ns.ip("link set v1 up")) << ns.why();
  bool have_tun = ns.ip("tuntap add tun0 mode tun");
  std::string out;
  // Patterns after '-' in a gtest filter exclude: "NetIfNamespaceChild.*:-*Tun*" runs the child
  // tests except those with Tun in their name. A system without tun devices thus loses only that
  // check.
  int rc = ns.run_child(std::string("NetIfNamespaceChild.*") + (have_tun ? "" : ":-*Tun*"), &out);
  EXPECT_EQ(rc, 0) << out;
  // A skipped test, or a filter that matches nothing, also exits with 0. Only the OK line proves
  // that the test ran and passed.
  EXPECT_NE(out.find("[       OK ] NetIfNamespaceChild.SeesTheInterfacesAsMade"), std::string::npos) << out;
  if (have_tun) {
    EXPECT_NE(out.find("[       OK ] NetIfNamespaceChild.TunDeviceIsATunnel"), std::string::npos) << out;
  }
}

TEST(NetIfNamespaceChild, SeesTheInterfacesAsMade) {
  if (!std::getenv("QUIL_NETNS_CHILD")) GTEST_SKIP() << "runs inside the namespace of EnumeratesInterfacesOfANamespace";
  auto list = ni::system_adapters();
  ASSERT_TRUE(list) << list.error().message();

  const auto* lo = find(*list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->is_loopback());
  EXPECT_TRUE(lo->is_oper_up());
  EXPECT_FALSE(lo->is_tunnel());
  EXPECT_FALSE(lo->physical);

  const auto* a = find(*list, "v0");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->is_oper_up());
  EXPECT_FALSE(a->is_loopback());
  EXPECT_FALSE(a->is_tunnel());
  EXPECT_EQ(a->hw_type, ni::kHwEther);
  EXPECT_EQ(a->description, "veth");
  // No device behind a veth: its address is made up when it is created.
  EXPECT_FALSE(a->physical);
  EXPECT_EQ(std::to_string(a->index), sys_text("v0", "ifindex"));
  ASSERT_EQ(a->hw_addr.size(), 6u);
  // Six pairs of digits, five colons and the terminating zero make 18.
  char mac[18];
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a->hw_addr[0], a->hw_addr[1], a->hw_addr[2],
           a->hw_addr[3], a->hw_addr[4], a->hw_addr[5]);
  EXPECT_EQ(mac, sys_text("v0", "address"));

  // IPv4 first, then IPv6; the netmask of each address is its own.
  ASSERT_GE(a->addresses.size(), 3u);
  EXPECT_EQ(a->addresses[0].family, ni::IpFamily::V4);
  EXPECT_EQ(a->addresses[0].ip, v4("192.0.2.10"));
  ASSERT_TRUE(a->addresses[0].netmask);
  EXPECT_EQ(*a->addresses[0].netmask, v4("255.255.255.0"));
  EXPECT_EQ(a->addresses[0].scope_id, 0u);
  bool global = false, link_local = false;
  // One IPv4 address was set, so the rest must be IPv6. The kernel may add a link-local address of
  // its own, hence the minimum count above and the search by value instead of by position.
  for (size_t i = 1; i < a->addresses.size(); ++i) {
    const auto& ad = a->addresses[i];
    EXPECT_EQ(ad.family, ni::IpFamily::V6);
    if (ad.ip == v6("2001:db8::10")) {
      global = true;
      EXPECT_EQ(ad.scope_id, 0u);
      ASSERT_TRUE(ad.netmask);
      EXPECT_EQ(*ad.netmask, v6("ffff:ffff:ffff:ffff::"));
    }
    if (ad.ip == v6("fe80::10")) {
      link_local = true;
      // A link-local address has meaning only together with its interface, so its scope is the
      // index of v0, while the global address has 0.
      EXPECT_EQ(ad.scope_id, a->index);
    }
  }
  EXPECT_TRUE(global);
  EXPECT_TRUE(link_local);

  const auto* b = find(*list, "v1");
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(b->addresses.empty());
  EXPECT_EQ(b->addresses[0].ip, v4("198.51.100.7"));
  EXPECT_EQ(*b->addresses[0].netmask, v4("255.255.255.255"));

  const auto* down = find(*list, "vd0");
  ASSERT_NE(down, nullptr);
  EXPECT_FALSE(down->is_oper_up());

  // Interface index order.
  for (size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].index, (*list)[i].index);
}

TEST(NetIfNamespaceChild, TunDeviceIsATunnel) {
  if (!std::getenv("QUIL_NETNS_CHILD")) GTEST_SKIP() << "runs inside the namespace of EnumeratesInterfacesOfANamespace";
  auto list = ni::system_adapters();
  ASSERT_TRUE(list);
  const auto* t = find(*list, "tun0");
  ASSERT_NE(t, nullptr);
  // A tun device carries bare IP packets without a link-layer header, and this hardware type is
  // what makes it a tunnel.
  EXPECT_EQ(t->hw_type, ni::kHwNone);
  EXPECT_TRUE(t->is_tunnel());
  EXPECT_EQ(t->description, "tun");
}

}  // namespace net_if_test
