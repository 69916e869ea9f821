// The bind procedure and the bind state, with objects signed by an independent signer.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "bind_test_support.h"
#include "hox_control/controller.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_platform/fs.h"
#include "quil_testing/eventually.h"

namespace bind_procedure_test {

using namespace hox_control;
using namespace bind_test;
using quil_base::ErrorCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

quil_util::net::SystemHostInfo no_hosts() { return {}; }

// Marks a case whose device text is cut in half.
constexpr int32_t kTruncateDesc = 99;

class BindProcedure : public ::testing::Test {
 protected:
  std::shared_ptr<HoxController> make_controller() {
    ControllerConfig config;
    config.root = tmp_.path();
    config.executor = rt_.io().get_executor();
    config.hosts = [] { return quil_base::Result<quil_util::net::SystemHostInfo>(no_hosts()); };
    config.device_sources.sn_file = tmp_.path() / "sn";
    config.monitor_interval = std::chrono::milliseconds(20);
    config.token_file = tmp_.path() / "token";
    return HoxController::create(std::move(config));
  }
  fs::path desc_dir() const { return tmp_.path() / "etc" / "desc"; }
  ActivateInfo info_of(const Material& m, int32_t index = 3) {
    return ActivateInfo{m.owner_hex(), index, m.device_hex(), m.sec_hex()};
  }

  TempDir tmp_;
  Runtime rt_;
};

TEST_F(BindProcedure, BindsAndWritesTheIdentityFiles) {
  Material m = make_material();
  auto c = make_controller();
  EXPECT_EQ(c->bind_state()->get_info().index, -1);
  ASSERT_TRUE(c->bind(info_of(m, -5)).has_value());

  const fs::path dir = desc_dir();
  auto dev = objects::Device::raw_decode(quil_base::codec::Input(read_bytes(dir / "device.desc")));
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->first, m.device);
  auto owner = objects::People::raw_decode(quil_base::codec::Input(read_bytes(dir / "zone_owner.desc")));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->first, m.owner);
  EXPECT_EQ(quil_base::base::hex_encode(read_bytes(dir / "device.sec")), m.sec_hex());
  EXPECT_EQ(read_text(dir / "ext_info"), "{\"owner\":\"" + m.owner_hex() + "\",\"index\":-5}");
  for (const char* f : {"device.sec"}) EXPECT_EQ(quil_platform::fs::file_mode(dir / f).value(), 0600u);
  EXPECT_EQ(quil_platform::fs::file_mode(dir).value(), 0700u);

  EXPECT_TRUE(c->bind_state()->is_bind());
  BindInfo info = c->bind_state()->get_info();
  EXPECT_EQ(info.name, "node-1");
  EXPECT_EQ(info.area, "44:0:3:0");
  EXPECT_EQ(info.index, -5);
  EXPECT_EQ(info.owner_id, m.owner.calculate_id()->to_string());
  EXPECT_EQ(info.device_id, objects::object_impl::device_id(m.device.desc)->to_string());
  EXPECT_EQ(info.device, m.device_hex());

  // Once bound, a second bind touches nothing.
  auto before = read_bytes(dir / "device.desc");
  Material other = make_material("node-2");
  auto again = c->bind(info_of(other));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code().as_u16(), 5);
  EXPECT_EQ(again.error().msg(), "device already been binded!");
  EXPECT_EQ(read_bytes(dir / "device.desc"), before);

  // A new controller over the same root loads the binding.
  auto reloaded = make_controller();
  EXPECT_TRUE(reloaded->bind_state()->is_bind());
  EXPECT_EQ(reloaded->bind_state()->get_info().device, quil_base::base::hex_encode(before));
  EXPECT_EQ(reloaded->bind_state()->get_info().index, -5);
}

TEST_F(BindProcedure, RefusesBadRequestsAndWritesNothing) {
  const Keys& k = keys();
  struct Case {
    const char* name;
    std::function<void(Material&, ActivateInfo&)> spoil;
    uint16_t code;
    std::string msg;
  };
  const Case cases[] = {
      {"device signed by a stranger", [&](Material& m, ActivateInfo&) { m.sign_device(k.stranger); }, 32,
       "verify device sign by owner failed!"},
      {"device signed by itself", [&](Material& m, ActivateInfo&) { m.sign_device(k.device); }, 32,
       "verify device sign by owner failed!"},
      {"no desc signatures", [](Material& m, ActivateInfo&) { m.device.signs = objects::ObjectSigns(); }, 32,
       "verify device sign by owner failed!"},
      {"empty desc signature list",
       [](Material& m, ActivateInfo&) { m.device.signs = objects::ObjectSigns(std::vector<crypto::Signature>{}, std::nullopt); },
       32, "verify device sign by owner failed!"},
      {"owner body signed by a stranger", [&](Material& m, ActivateInfo&) { m.sign_owner_body(k.stranger); }, 8,
       "verify owner body sign by owner failed!"},
      {"owner body not signed", [](Material& m, ActivateInfo&) { m.owner.signs = objects::ObjectSigns(); }, 8,
       "verify owner body sign by owner failed!"},
      {"owner with an empty hox_list",
       [&](Material& m, ActivateInfo&) {
         m.owner.body->content.hox_list.clear();
         m.sign_owner_body(k.owner);
         m.device.desc.owner = objects::ObjectId();  // the hox_list check comes first
       },
       7, "device's owner's hox_list is empty! owner="},
      {"owner without a body", [](Material& m, ActivateInfo&) { m.owner.body.reset(); }, 7,
       "device's owner's hox_list is empty!"},
      {"device owned by another id",
       [&](Material& m, ActivateInfo&) {
         m.device.desc.owner = objects::ObjectId();
         m.sign_device(k.owner);
       },
       2, "device's owner is unmatch! owner="},
      {"device without owner",
       [&](Material& m, ActivateInfo&) {
         m.device.desc.owner.reset();
         m.sign_device(k.owner);
       },
       2, "device's owner=None"},
      {"odd-length key text", [](Material&, ActivateInfo& i) { i.sec = "0"; }, 8, "decode private_key error! "},
      {"key of another device", [&](Material&, ActivateInfo& i) { i.sec = Material{{}, {}, k.stranger.key}.sec_hex(); }, 8,
       "does not match"},
      {"bad key type", [](Material&, ActivateInfo& i) { i.sec = "07" + std::string(64, '1'); }, 8,
       "decode private_key error! "},
      {"owner is a device", [](Material& m, ActivateInfo& i) { i.owner = m.device_hex(); }, 8, "decode people error! buf="},
      {"owner not hex", [](Material&, ActivateInfo& i) { i.owner = "zz"; }, 8, "decode people error! buf=zz, "},
      {"device truncated", [](Material&, ActivateInfo& i) { i.index = kTruncateDesc; }, 8,
       "decode device error! buf="},
  };
  auto c = make_controller();
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Material m = base_material();
    // The objects are spoiled first, then the texts taken from them.
    ActivateInfo texts;
    cs.spoil(m, texts);
    ActivateInfo real = info_of(m);
    if (!texts.owner.empty()) real.owner = texts.owner;
    if (!texts.sec.empty()) real.sec = texts.sec;
    if (texts.index == kTruncateDesc) real.desc.resize(real.desc.size() / 2 & ~size_t(1));
    auto r = c->bind(real);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code().as_u16(), cs.code) << r.error().msg();
    EXPECT_THAT(r.error().msg(), HasSubstr(cs.msg));
    EXPECT_FALSE(r.error().msg().find(real.sec) != std::string::npos && real.sec.size() > 2) << "key text echoed";
    EXPECT_FALSE(c->bind_state()->is_bind());
    EXPECT_TRUE(fs::is_empty(desc_dir()));
  }
}

TEST_F(BindProcedure, LaterSignatureMayVerify) {
  const Keys& k = keys();
  Material m = make_material();
  auto bytes = m.device.desc.raw_hash_encode_bytes().value();
  m.device.signs = objects::ObjectSigns(
      std::vector<crypto::Signature>{python_sign(k.stranger, bytes), python_sign(k.owner, bytes, kSignTime + 1)},
      std::nullopt);
  auto c = make_controller();
  ASSERT_TRUE(c->bind(info_of(m)).has_value());
}

TEST_F(BindProcedure, ConcurrentBindsBindOnce) {
  auto c = make_controller();
  const ActivateInfo info = info_of(base_material());
  std::vector<quil_base::Result<void>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = c->bind(info); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_EQ(r.error().code().as_u16(), 5);
    }
  }
  EXPECT_EQ(ok, 1);
  // No backups: no bind saw another's files as an earlier identity.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(desc_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);
}

TEST_F(BindProcedure, MovesAnEarlierIdentityAside) {
  const fs::path dir = desc_dir();
  write_text(dir / "device.desc", "old-desc");
  write_text(dir / "ext_info", "old-ext");
  write_text(dir / "zone_owner.desc", "old-owner");
  auto c = make_controller();  // device.sec is missing: not bound
  EXPECT_FALSE(c->bind_state()->is_bind());
  write_text(dir / "device.sec", "old-sec");
  Material m = make_material();
  // The monitor may load the broken old files meanwhile; they do not decode.
  ASSERT_TRUE(c->bind(info_of(m)).has_value());

  std::map<std::string, std::string> backups;
  std::set<std::string> suffixes;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || !std::isdigit(static_cast<unsigned char>(name[dot + 1]))) continue;
    const std::string base = name.substr(0, dot);
    if (base == "device.desc" || base == "device.sec" || base == "ext_info") {
      backups[base] = read_text(e.path());
      suffixes.insert(name.substr(dot + 1));
    }
  }
  EXPECT_EQ(backups, (std::map<std::string, std::string>{
                         {"device.desc", "old-desc"}, {"device.sec", "old-sec"}, {"ext_info", "old-ext"}}));
  EXPECT_EQ(suffixes.size(), 1u);
  EXPECT_NE(read_text(dir / "zone_owner.desc"), "old-owner");
  EXPECT_NE(read_text(dir / "device.desc"), "old-desc");
}

TEST_F(BindProcedure, StateLoadsFromFilesAndTheMonitorPicksThemUp) {
  Material m = make_material();
  auto c = make_controller();
  EXPECT_FALSE(c->bind_state()->is_bind());
  BindInfo empty = c->bind_state()->get_info();
  EXPECT_EQ(empty.to_json(), R"({"area":"","owner_id":"","name":"","index":-1,"unique_id":"","device_id":"","device":""})");

  // Another process binds the node: extra bytes after the object, ext_info not JSON.
  auto bytes = m.device.encode_to_vec().value();
  auto with_tail = bytes;
  with_tail.push_back(0xEE);
  auto as_text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  write_text(desc_dir() / "device.sec", as_text(quil_base::base::hex_decode(m.sec_hex()).value()));
  write_text(desc_dir() / "zone_owner.desc", as_text(m.owner.encode_to_vec().value()));
  write_text(desc_dir() / "ext_info", "7");
  write_text(desc_dir() / "device.desc", as_text(with_tail));
  ASSERT_TRUE(quil_testing::eventually([&] { return c->bind_state()->is_bind(); }));
  BindInfo info = c->bind_state()->get_info();
  EXPECT_EQ(info.device, quil_base::base::hex_encode(bytes));
  EXPECT_EQ(info.index, -1);
  EXPECT_EQ(info.name, "node-1");
  EXPECT_EQ(info.unique_id, m.device.desc.desc_content.unique_id().to_string());
}

// Identity files count as a binding only when they form one identity, as a bind writes
// them: whatever else lies under etc/desc leaves the node unbound, at start and for the
// monitor.
TEST_F(BindProcedure, OnlyAConsistentSetOfIdentityFilesLoadsAsBound) {
  const Material& m = base_material();
  auto bytes = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  const std::string desc = bytes(m.device.encode_to_vec().value());
  const std::string sec = bytes(quil_base::base::hex_decode(m.sec_hex()).value());
  const std::string owner = bytes(m.owner.encode_to_vec().value());
  const std::string stranger_sec = bytes(quil_base::codec::encode_to_vec(keys().stranger.key).value());
  Material unsigned_m = m;
  unsigned_m.sign_device(keys().stranger);
  Material other = make_material("node-2");
  other.owner.body->content.hox_list.clear();
  other.sign_owner_body(keys().owner);
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool bound;
  } cases[] = {
      {"the whole identity", {{"device.desc", desc}, {"device.sec", sec}, {"zone_owner.desc", owner}}, true},
      {"the key of another device", {{"device.desc", desc}, {"device.sec", stranger_sec}, {"zone_owner.desc", owner}}, false},
      {"a key file that holds no key", {{"device.desc", desc}, {"device.sec", "x"}, {"zone_owner.desc", owner}}, false},
      {"no owner file for a device with an owner", {{"device.desc", desc}, {"device.sec", sec}}, false},
      {"a device its owner did not sign",
       {{"device.desc", bytes(unsigned_m.device.encode_to_vec().value())}, {"device.sec", sec}, {"zone_owner.desc", owner}},
       false},
      {"an owner that does not list the device",
       {{"device.desc", desc}, {"device.sec", sec}, {"zone_owner.desc", bytes(other.owner.encode_to_vec().value())}},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(desc_dir());
    fs::create_directories(desc_dir());
    for (const auto& [name, content] : c.files) write_text(desc_dir() / name, content);
    auto state = BindState::create(desc_dir() / "device.desc", desc_dir() / "device.sec", desc_dir() / "ext_info");
    auto r = state->load();
    EXPECT_EQ(state->is_bind(), c.bound) << c.name;
    EXPECT_EQ(r.has_value(), c.bound) << c.name;
    // A controller starting on these files: bound only by a consistent set.
    auto ctl = make_controller();
    EXPECT_EQ(ctl->bind_state()->is_bind(), c.bound) << c.name;
  }
}

TEST_F(BindProcedure, BrokenDeviceFileIsAnErrorNotABinding) {
  write_text(desc_dir() / "device.desc", "not an object");
  write_text(desc_dir() / "device.sec", "x");
  auto state = BindState::create(desc_dir() / "device.desc", desc_dir() / "device.sec", desc_dir() / "ext_info");
  auto r = state->load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Unknown);
  EXPECT_THAT(r.error().msg(), StartsWith("load device file error! file="));
  EXPECT_FALSE(state->is_bind());

  // Recording a binding whose ext_info cannot be written still binds.
  auto odd = BindState::create(desc_dir() / "device.desc", desc_dir() / "device.sec", tmp_.path() / "no" / "ext_info");
  odd->on_bind("ab", "zz", "id", 4);
  EXPECT_TRUE(odd->is_bind());
  EXPECT_EQ(odd->get_info().index, 4);

  auto fine = BindState::create(desc_dir() / "device.desc", desc_dir() / "device.sec", tmp_.path() / "ext_info");
  fine->on_bind("ab", "zz", "id", 3);
  EXPECT_EQ(read_text(tmp_.path() / "ext_info"), R"({"owner":"ab","index":3})");
}

TEST_F(BindProcedure, AccessMapCountsAndStaysBounded) {
  ControllerConfig config;
  config.root = tmp_.path();
  config.executor = rt_.io().get_executor();
  config.hosts = [] { return quil_base::Result<quil_util::net::SystemHostInfo>(no_hosts()); };
  config.max_access_entries = 2;
  // Callers are ordered by when they were last seen: the clock moves between them.
  quil_base::base::ScopedManualClock clock;
  auto c = HoxController::create(std::move(config));
  EXPECT_EQ(c->on_access("10.0.0.1").access_count, 1u);
  EXPECT_EQ(c->on_access("10.0.0.1").access_count, 2u);
  auto third = c->on_access("10.0.0.1");
  EXPECT_EQ(third.access_count, 3u);
  clock->advance(std::chrono::milliseconds(2));
  EXPECT_EQ(c->on_access("10.0.0.2").access_count, 1u);
  clock->advance(std::chrono::milliseconds(2));
  // A third caller pushes out the least recently seen one.
  EXPECT_EQ(c->on_access("10.0.0.3").access_count, 1u);
  EXPECT_EQ(c->on_access("10.0.0.2").access_count, 2u);
  EXPECT_EQ(c->on_access("10.0.0.1").access_count, 1u);
}

}  // namespace

}  // namespace bind_procedure_test
