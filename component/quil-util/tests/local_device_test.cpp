#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_util/device/builtin_devices.h"
#include "quil_util/device/local_device.h"
#include "quil_util/device/local_device_manager.h"

namespace local_device_test {

namespace {

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::crypto::PrivateKey;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_util::device::LocalDeviceManager;
using quil_util::device_test::TempDir;
using quil_util::device_test::write_bytes;
using quil_util::device_test::write_text;

std::vector<uint8_t> device_bytes(std::string_view seed) {
  auto d = quil_util::device::builtin_device(seed, seed);
  EXPECT_TRUE(d.has_value());
  return *d->encode_to_vec();
}

std::vector<uint8_t> people_bytes() { return *quil_util::device::builtin_people("people-seed")->encode_to_vec(); }

std::vector<uint8_t> key_bytes(const PrivateKey& k) { return *quil_base::codec::encode_to_vec(k); }

class InstallerLocalDevice : public testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  TempDir tmp_;
  PrivateKey key_ = PrivateKey::generate_secp256k1();
};

TEST_F(InstallerLocalDevice, EntryIsReadOnceThenServedFromMemory) {
  write_bytes(dir() / "device.desc", device_bytes("a"));
  write_bytes(dir() / "device.sec", key_bytes(key_));
  LocalDeviceManager m(dir());
  auto first = m.load("device");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->private_key.has_value());
  EXPECT_TRUE(*first->private_key == key_);
  fs::remove(dir() / "device.desc");
  fs::remove(dir() / "device.sec");
  auto second = m.load("device");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device, first->device);
  // A name differing only in case is another entry, read from disk (now absent).
  EXPECT_FALSE(m.load("Device"));
}

TEST_F(InstallerLocalDevice, MissingSecGivesEntryWithoutKeyForTheRestOfTheProcess) {
  write_bytes(dir() / "device.desc", device_bytes("a"));
  LocalDeviceManager m(dir());
  ScopedCapture cap;
  auto e = m.load("device");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->private_key.has_value());
  EXPECT_EQ(cap.capture().count("sec file not exists! file=" + (dir() / "device.sec").string(), Level::Warn), 1u);
  write_bytes(dir() / "device.sec", key_bytes(key_));
  EXPECT_FALSE(m.load("device")->private_key.has_value());
}

TEST_F(InstallerLocalDevice, FailuresAreReportedAndNotCached) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"desc is a folder", [](const fs::path& d) { fs::create_directories(d / "device.desc"); }, ErrorCode::NotFound,
       "desc file not exists! file="},
      {"desc missing", [](const fs::path&) {}, ErrorCode::NotFound, "desc file not exists! file="},
      {"desc corrupt", [](const fs::path& d) { write_text(d / "device.desc", "not an object"); },
       ErrorCode::InvalidFormat, "load desc file error! file="},
      {"desc holds People", [](const fs::path& d) { write_bytes(d / "device.desc", people_bytes()); },
       ErrorCode::UnSupport, "unsupport desc type! file="},
      {"sec corrupt",
       [](const fs::path& d) {
         write_bytes(d / "device.desc", device_bytes("a"));
         write_text(d / "device.sec", "\x07junk");
       },
       ErrorCode::InvalidFormat, "load sec file error! file="},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.setup(tmp.path());
    LocalDeviceManager m(tmp.path());
    ScopedCapture cap;
    auto e = m.load("device");
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().code(), c.code) << c.name;
    EXPECT_TRUE(e.error().msg().starts_with(c.text)) << c.name << ": " << e.error().msg();
    EXPECT_EQ(cap.capture().count(c.text, Level::Error), 1u) << c.name;
    // Fixed files are seen by the next call.
    fs::remove_all(tmp.path() / "device.desc");
    write_bytes(tmp.path() / "device.desc", device_bytes("a"));
    write_bytes(tmp.path() / "device.sec", key_bytes(key_));
    EXPECT_TRUE(m.load("device")) << c.name;
  }
}

TEST_F(InstallerLocalDevice, UpdateReplacesTheCachedEntry) {
  write_bytes(dir() / "device.desc", device_bytes("old"));
  LocalDeviceManager m(dir());
  ASSERT_TRUE(m.load("device"));
  auto fresh = quil_util::device::builtin_device("new", "new");
  m.update("device", {*fresh, key_});
  auto e = m.load("device");
  EXPECT_EQ(e->device, *fresh);
  EXPECT_TRUE(e->private_key.has_value());
}

TEST_F(InstallerLocalDevice, ConcurrentFirstRequestsShareOneEntry) {
  write_bytes(dir() / "device.desc", device_bytes("a"));
  write_bytes(dir() / "device.sec", key_bytes(key_));
  LocalDeviceManager m(dir());
  ScopedCapture cap;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(m.load("device")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap.capture().count("load desc success!", Level::Info), 1u);
}

TEST_F(InstallerLocalDevice, LoadDeviceReadsTheSecretFirstAndChecksTheKind) {
  // The secret is read first: with both files missing the error is the secret's.
  auto missing = quil_util::device::load_device(dir() / "device.desc", dir() / "device.sec");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_NE(missing.error().msg().find("io_error"), std::string::npos) << missing.error().msg();

  write_bytes(dir() / "device.sec", key_bytes(key_));
  write_bytes(dir() / "device.desc", people_bytes());
  auto people = quil_util::device::load_device(dir() / "device.desc", dir() / "device.sec");
  ASSERT_FALSE(people);
  EXPECT_EQ(people.error().code(), ErrorCode::NotMatch);
  EXPECT_EQ(people.error().msg(), "not device desc");
  EXPECT_TRUE(quil_util::device::load_desc_and_sec(dir() / "device.desc", dir() / "device.sec"));

  write_bytes(dir() / "device.desc", device_bytes("a"));
  auto ok = quil_util::device::load_device(dir() / "device.desc", dir() / "device.sec");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->second == key_);
}

}  // namespace

}  // namespace local_device_test
