// The device identity: generation, the rename-aside rule and the MAC address.
#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox_installer/desc_gen.h"
#include "hox_installer/desc_tool.h"
#include "installer_test_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/codec/raw.h"
#include "quil_base/log/log.h"
#include "quil_platform/net_if.h"

namespace installer_identity_test {

namespace {

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
using hox_installer::DeviceDescGenerator;
using hox_installer::test::read_bytes;
using hox_installer::test::TempDir;
using hox_installer::test::write_text;
using quil_base::crypto::PrivateKey;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_platform::net_if::NetAdapter;
using quil_platform::net_if::ScopedAdapterSource;
using quil_util::device::LocalDeviceManager;

// A network card; `virtual_adapter` makes one without a device behind it.
NetAdapter adapter(std::string name, std::vector<uint8_t> mac, uint32_t flags, bool physical = true) {
  NetAdapter a;
  a.name = std::move(name);
  a.hw_addr = std::move(mac);
  a.flags = flags;
  a.physical = physical;
  return a;
}
NetAdapter virtual_adapter(std::string name, std::vector<uint8_t> mac, uint32_t flags) {
  return adapter(std::move(name), std::move(mac), flags, false);
}

ScopedAdapterSource machine_with_mac() {
  return ScopedAdapterSource([] {
    return quil_platform::PResult<std::vector<NetAdapter>>(std::vector<NetAdapter>{
        adapter("lo", {0, 0, 0, 0, 0, 0}, quil_platform::net_if::kFlagUp | quil_platform::net_if::kFlagLoopback),
        adapter("tun0", {}, quil_platform::net_if::kFlagUp),
        adapter("eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, quil_platform::net_if::kFlagUp),
        adapter("eth1", {0x02, 0, 0, 0, 0, 1}, quil_platform::net_if::kFlagUp),
    });
  });
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class InstallerIdentity : public testing::Test {
 protected:
  fs::path desc() const { return tmp_.path() / "etc" / "desc"; }
  TempDir tmp_;
  ScopedAdapterSource adapters_ = machine_with_mac();
  LocalDeviceManager devices_{tmp_.path() / "etc" / "desc"};
};

TEST_F(InstallerIdentity, FreshGenerationWritesAPrivateKeyAndItsDevice) {
  DeviceDescGenerator gen(tmp_.path(), devices_);
  EXPECT_FALSE(gen.exists());
  ScopedCapture cap;
  ASSERT_TRUE(gen.generate(false));
  EXPECT_TRUE(gen.exists());

  auto sec = read_bytes(desc() / "device.sec");
  auto key = PrivateKey::raw_decode(quil_base::codec::Input(sec));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->second.empty());
  EXPECT_TRUE(key->first.is_rsa());
  auto dev = objects::Device::raw_decode(read_bytes(desc() / "device.desc"));
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->first.desc.public_key == key->first.public_key());
  EXPECT_EQ(dev->first.desc.public_key.rsa_modulus_len(), 128u);
  // Unique id: the twelve MAC digits and four zero bytes.
  const auto uid = dev->first.desc.desc_content.unique_id().as_slice();
  EXPECT_EQ(std::string(uid.begin(), uid.begin() + 12), "001a2b3c4d5e");
  EXPECT_EQ(std::vector<uint8_t>(uid.begin() + 12, uid.end()), std::vector<uint8_t>(4, 0));
  EXPECT_FALSE(dev->first.desc.owner.has_value());
  EXPECT_FALSE(dev->first.signs.desc_signs().has_value());
  ASSERT_TRUE(dev->first.body.has_value());
  EXPECT_TRUE(dev->first.body->content.endpoints().empty());

  EXPECT_EQ(gen.device_id_text(), dev->first.calculate_id()->to_string());
  EXPECT_EQ(cap.capture().count("gen new peerid: " + gen.device_id_text(), Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("retrive mac address: 001a2b3c4d5e", Level::Info), 1u);
  EXPECT_EQ(mode_of(desc() / "device.sec"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(desc()), fs::perms::owner_all);
  // The manager serves the new identity.
  auto entry = devices_.load("device");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->device, dev->first);
}

TEST_F(InstallerIdentity, ForcedGenerationMovesTheOldPairAsideWithOneStamp) {
  DeviceDescGenerator first(tmp_.path(), devices_);
  ASSERT_TRUE(first.generate(false));
  const auto old_desc = read_bytes(desc() / "device.desc");
  const auto old_sec = read_bytes(desc() / "device.sec");
  fs::permissions(desc() / "device.sec", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);

  DeviceDescGenerator gen(tmp_.path(), devices_);
  ASSERT_TRUE(gen.exists());
  ASSERT_TRUE(gen.load());
  EXPECT_EQ(gen.device_id_text(), first.device_id_text());

  quil_base::base::ScopedManualClock clock;
  clock->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  EXPECT_FALSE(gen.generate(false));
  ASSERT_TRUE(gen.generate(true));
  EXPECT_EQ(read_bytes(desc() / "device_1700000000123.desc"), old_desc);
  EXPECT_EQ(read_bytes(desc() / "device_1700000000123.sec"), old_sec);
  EXPECT_EQ(mode_of(desc() / "device_1700000000123.sec"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(gen.device_id_text(), first.device_id_text());
  EXPECT_NE(read_bytes(desc() / "device.desc"), old_desc);
  // The cached "device" of the manager follows the new pair, not the one moved aside.
  EXPECT_EQ(devices_.load("device")->device.calculate_id()->to_string(), gen.device_id_text());

  // A second forced generation in the same millisecond finds the names taken: nothing
  // is overwritten and the current pair stays.
  const auto current = read_bytes(desc() / "device.desc");
  ScopedCapture cap;
  EXPECT_FALSE(gen.generate(true));
  EXPECT_EQ(read_bytes(desc() / "device.desc"), current);
  EXPECT_EQ(read_bytes(desc() / "device_1700000000123.desc"), old_desc);
  EXPECT_EQ(cap.capture().count("rename file error!", Level::Error), 1u);
}

TEST_F(InstallerIdentity, HalfMadeIdentityIsRefusedWithoutForceAndRepairedWithIt) {
  struct Case {
    const char* present;
    const char* absent;
  };
  for (auto c : {Case{"device.sec", "device.desc"}, Case{"device.desc", "device.sec"}}) {
    TempDir tmp;
    LocalDeviceManager devices(tmp.path() / "etc" / "desc");
    const fs::path d = tmp.path() / "etc" / "desc";
    write_text(d / c.present, "half");
    DeviceDescGenerator gen(tmp.path(), devices);
    EXPECT_FALSE(gen.exists());
    ScopedCapture cap;
    auto refused = gen.generate(false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().msg(), testing::StartsWith("device.desc or device.sec already exists! "));
    EXPECT_THAT(refused.error().msg(), testing::HasSubstr("to overwrite, use --force arg"));

    quil_base::base::ScopedManualClock clock;
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(42)));
    cap.capture().clear();
    ASSERT_TRUE(gen.generate(true)) << c.present;
    const std::string stem = fs::path(c.present).extension().string();
    // The rename line names the file that was there, and only that one.
    const std::string moved = (d / c.present).string() + " => " + (d / ("device_42" + stem)).string();
    EXPECT_EQ(cap.capture().count("device.desc or device.sec already exists, now will rename! " + moved, Level::Warn), 1u);
    EXPECT_EQ(cap.capture().count((d / c.absent).string() + " =>"), 0u) << c.present;
    EXPECT_EQ(hox_installer::test::read_text(d / ("device_42" + stem)), "half");
    EXPECT_FALSE(fs::exists(d / ("device_42" + fs::path(c.absent).extension().string())));
    EXPECT_TRUE(gen.exists());
  }
}

TEST_F(InstallerIdentity, NextRunCompletesAnInterruptedCommitOfThePair) {
  const uint32_t gone = hox_installer::test::ended_pid();
  const std::string tmp_name = "device.desc.tmp." + std::to_string(gone) + ".1";
  struct Case {
    const char* name;
    // Turns a complete pair in `d` into what a kill left.
    std::function<void(const fs::path& d)> interrupt;
    std::vector<std::string> want;  // the renames done, relative to d
  };
  const std::vector<Case> cases = {
      {"key committed, descriptor still under its temporary name",
       [&](const fs::path& d) { fs::rename(d / "device.desc", d / tmp_name); },
       {tmp_name + " => device.desc"}},
      {"old pair half moved aside",
       [](const fs::path& d) { fs::rename(d / "device.desc", d / "device_77.desc"); },
       {"device.sec => device_77.sec"}},
      {"a temporary descriptor of another key is not taken",
       [&](const fs::path& d) {
         auto other = hox_installer::desc::create_device_desc(std::nullopt, 0, 1024, "x", std::nullopt, {}, {}, std::nullopt);
         ASSERT_TRUE(other);
         auto bytes = quil_base::codec::encode_to_vec(other->first);
         ASSERT_TRUE(bytes);
         fs::remove(d / "device.desc");
         write_text(d / tmp_name, std::string(bytes->begin(), bytes->end()));
       },
       {}},
      {"a descriptor moved aside with its key already is not taken",
       [](const fs::path& d) {
         fs::copy_file(d / "device.desc", d / "device_77.desc");
         fs::copy_file(d / "device.sec", d / "device_77.sec");
         fs::remove(d / "device.desc");
       },
       {}},
      {"a temporary descriptor whose writer still runs is left to it",
       [](const fs::path& d) { fs::rename(d / "device.desc", d / "device.desc.tmp.1.1"); },
       {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    LocalDeviceManager devices(tmp.path() / "etc" / "desc");
    const fs::path d = tmp.path() / "etc" / "desc";
    DeviceDescGenerator gen(tmp.path(), devices);
    ASSERT_TRUE(gen.generate(false));
    const auto desc_bytes = read_bytes(d / "device.desc");
    const auto sec_bytes = read_bytes(d / "device.sec");
    c.interrupt(d);
    std::vector<std::string> want;
    for (const auto& w : c.want) {
      const size_t arrow = w.find(" => ");
      want.push_back((d / w.substr(0, arrow)).string() + " => " + (d / w.substr(arrow + 4)).string());
    }
    EXPECT_EQ(hox_installer::complete_interrupted_identity(tmp.path()), want) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(d / "device.desc")) << c.name;
      EXPECT_TRUE(fs::exists(d / "device.sec")) << c.name;
      continue;
    }
    if (fs::exists(d / "device.desc")) {
      EXPECT_EQ(read_bytes(d / "device.desc"), desc_bytes) << c.name;
      EXPECT_EQ(read_bytes(d / "device.sec"), sec_bytes) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(d / "device.sec")) << c.name;
      EXPECT_EQ(read_bytes(d / "device_77.desc"), desc_bytes) << c.name;
      EXPECT_EQ(read_bytes(d / "device_77.sec"), sec_bytes) << c.name;
      EXPECT_EQ(mode_of(d / "device_77.sec"), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    }
  }
}

TEST(InstallerMacAddress, ComesFromAStableNetworkCard) {
  constexpr uint32_t kUp = quil_platform::net_if::kFlagUp;
  struct Case {
    const char* name;
    std::vector<NetAdapter> adapters;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"virtual interfaces with random addresses are skipped, whatever their order",
       {virtual_adapter("ifb0", {0x9e, 1, 2, 3, 4, 5}, kUp), virtual_adapter("docker0", {0x02, 0x42, 0, 0, 0, 1}, kUp),
        virtual_adapter("veth1a2b", {0x5a, 1, 1, 1, 1, 1}, kUp), adapter("eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, kUp)},
       "001a2b3c4d5e"},
      {"first by name, not by index",
       {adapter("eth1", {0, 0, 0, 0, 0, 2}, kUp), adapter("eth0", {0, 0, 0, 0, 0, 1}, kUp)},
       "000000000001"},
      {"an up card wins over a down one",
       {adapter("eth0", {0, 0, 0, 0, 0, 1}, 0), adapter("wlan0", {0, 0, 0, 0, 0, 3}, kUp)},
       "000000000003"},
      {"a card that is down still beats having none",
       {virtual_adapter("br0", {0, 0, 0, 0, 0, 9}, kUp), adapter("eth0", {0, 0, 0, 0, 0, 1}, 0)},
       "000000000001"},
      {"zero and short addresses do not count",
       {adapter("eth0", {0, 0, 0, 0, 0, 0}, kUp), adapter("ib0", {1, 2, 3}, kUp), adapter("eth1", {0, 0, 0, 0, 0, 7}, kUp)},
       "000000000007"},
      {"only virtual interfaces", {virtual_adapter("veth0", {0x5a, 1, 1, 1, 1, 1}, kUp)}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedAdapterSource src([&] { return quil_platform::PResult<std::vector<NetAdapter>>(c.adapters); });
    auto mac = hox_installer::read_mac_address();
    ASSERT_TRUE(mac) << c.name;
    EXPECT_EQ(*mac, c.want) << c.name;
  }
}

TEST_F(InstallerIdentity, MacAddressProblemsStopTheGeneration) {
  struct Case {
    const char* name;
    quil_platform::net_if::AdapterSource source;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"loopback only",
       [] {
         return quil_platform::PResult<std::vector<NetAdapter>>(std::vector<NetAdapter>{
             adapter("lo", {1, 2, 3, 4, 5, 6}, quil_platform::net_if::kFlagLoopback),
             adapter("eth0", {0, 0, 0, 0, 0, 0}, quil_platform::net_if::kFlagUp)});
       },
       "get mac is none!"},
      {"listing fails",
       [] {
         return quil_platform::PResult<std::vector<NetAdapter>>(
             std::unexpected(std::make_error_code(std::errc::permission_denied)));
       },
       "get mac address error! err="},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    LocalDeviceManager devices(tmp.path() / "etc" / "desc");
    ScopedAdapterSource src(c.source);
    DeviceDescGenerator gen(tmp.path(), devices);
    gen.set_machine_id_file(tmp.path() / "no-machine-id");
    auto r = gen.generate(false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().msg(), testing::StartsWith(c.text)) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path() / "etc" / "desc" / "device.sec")) << c.name;
  }
}

TEST(InstallerMacAddress, MachinesWithoutACardFallBackToAStableId) {
  constexpr uint32_t kUp = quil_platform::net_if::kFlagUp;
  struct Case {
    const char* name;
    std::optional<std::string> machine_id;  // the file's content; nullopt: no file
    std::vector<NetAdapter> adapters;
    std::optional<std::string> want_text;
    std::string want_source;
  };
  // sha256("hox-installer unique id\n" + id) starts 24fad4c54b37 (sha256sum); the
  // locally administered bit makes 0x24 0x26.
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"the machine id, hashed and marked locally administered", id + "\n",
       {virtual_adapter("eth0", {0x00, 0x16, 0x3e, 1, 2, 3}, kUp)}, "26fad4c54b37", "machine id"},
      {"a garbled machine id is passed over for a vendor address", "not-an-id\n",
       {virtual_adapter("veth0", {0x5a, 1, 1, 1, 1, 1}, kUp), virtual_adapter("eth1", {0x00, 0x16, 0x3e, 9, 9, 9}, 0),
        virtual_adapter("eth0", {0x00, 0x16, 0x3e, 1, 2, 3}, kUp)},
       "00163e010203", "interface eth0"},
      {"no machine id: the first vendor address by name among those up", std::nullopt,
       {virtual_adapter("ens5", {0x0a, 0x16, 0x3e, 1, 1, 1}, kUp), virtual_adapter("ens4", {0x00, 0x50, 0x56, 7, 7, 7}, kUp),
        virtual_adapter("ens3", {0x00, 0x50, 0x56, 3, 3, 3}, kUp),
        adapter("lo", {0x00, 0x50, 0x56, 0, 0, 1}, kUp | quil_platform::net_if::kFlagLoopback)},
       "005056030303", "interface ens3"},
      {"only made-up addresses: nothing", std::nullopt,
       {virtual_adapter("veth0", {0x5a, 1, 1, 1, 1, 1}, kUp), virtual_adapter("eth0", {0x02, 0x42, 0xac, 0x11, 0, 2}, kUp),
        virtual_adapter("mc0", {0x01, 0, 0x5e, 0, 0, 1}, kUp)},
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.machine_id) write_text(tmp.path() / "machine-id", *c.machine_id);
    ScopedAdapterSource src([&] { return quil_platform::PResult<std::vector<NetAdapter>>(c.adapters); });
    auto got = hox_installer::read_fallback_unique_id(tmp.path() / "machine-id");
    ASSERT_EQ(got.has_value(), c.want_text.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.want_text) << c.name;
    EXPECT_THAT(got->source, testing::StartsWith(c.want_source)) << c.name;
  }
}

TEST_F(InstallerIdentity, GenerationOnAMachineWithOnlyVirtualInterfacesUsesTheFallback) {
  ScopedAdapterSource src([] {
    return quil_platform::PResult<std::vector<NetAdapter>>(std::vector<NetAdapter>{
        adapter("lo", {0, 0, 0, 0, 0, 0}, quil_platform::net_if::kFlagUp | quil_platform::net_if::kFlagLoopback),
        virtual_adapter("eth0", {0x02, 0x42, 0xac, 0x11, 0, 2}, quil_platform::net_if::kFlagUp)});
  });
  write_text(tmp_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  ScopedCapture cap;
  DeviceDescGenerator gen(tmp_.path(), devices_);
  gen.set_machine_id_file(tmp_.path() / "machine-id");
  ASSERT_TRUE(gen.generate(false));
  auto dev = objects::Device::raw_decode(read_bytes(desc() / "device.desc"));
  ASSERT_TRUE(dev);
  const auto uid = dev->first.desc.desc_content.unique_id().as_slice();
  EXPECT_EQ(std::string(uid.begin(), uid.begin() + 12), "26fad4c54b37");
  EXPECT_EQ(cap.capture().count("the unique id falls back to the machine id", Level::Warn), 1u);
  EXPECT_EQ(cap.capture().count("get mac is none!", Level::Error), 0u);
}

TEST(InstallerDescTool, BadEndpointMakesNothingAndGoodOnesAreKept) {
  ScopedCapture cap;
  EXPECT_FALSE(hox_installer::desc::create_device_desc(std::nullopt, 0, 0, "id", std::nullopt, {"L4tcp"}, {},
                                                       std::nullopt));
  EXPECT_EQ(cap.capture().count("ep L4tcp format error", Level::Error), 1u);

  TempDir tmp;
  auto made = hox_installer::desc::create_device_desc(objects::Area{1, 2, 3, 9}, 7, 0, "unique", std::nullopt,
                                                      {"L4tcp127.0.0.1:8050"}, {}, tmp.path());
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->second.is_secp256k1());
  EXPECT_EQ(made->first.desc.area->inner, 7);
  EXPECT_EQ(made->first.body->content.endpoints().size(), 1u);
  const std::string id = made->first.calculate_id()->to_string();
  EXPECT_TRUE(fs::exists(tmp.path() / (id + ".desc")));
  EXPECT_EQ(mode_of(tmp.path() / (id + ".sec")), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

}  // namespace installer_identity_test
