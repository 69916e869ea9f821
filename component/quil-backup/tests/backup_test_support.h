#pragma once
// Helpers of the backup tests: a fresh folder per test, real named objects, and the
// independent archive builder (tests/data/make_archive.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/unique_id.h"
#include "quil_platform/platform.h"
#include "quil_testing/command.h"

namespace backup_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Removes the folders made by fresh_dir once their test has passed (a failed test's
// folder stays behind to be looked at).
class FreshDirCleaner : public ::testing::EmptyTestEventListener {
 public:
  static FreshDirCleaner& get() {
    static FreshDirCleaner* cleaner = [] {
      auto* c = new FreshDirCleaner;
      ::testing::UnitTest::GetInstance()->listeners().Append(c);  // owned by gtest
      return c;
    }();
    return *cleaner;
  }
  void add(const fs::path& d) { dirs_.push_back(d); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && !info.result()->Failed()) {
      std::error_code ec;
      for (const auto& d : dirs_) fs::remove_all(d, ec);
    }
    dirs_.clear();
  }

 private:
  std::vector<fs::path> dirs_;
};

inline fs::path fresh_dir(const std::string& tag) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised tests are named "Name/0"
  auto d = fs::temp_directory_path() / ("backup_" + tag + "_" + std::to_string(quil_platform::current_pid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  FreshDirCleaner::get().add(d);
  return d;
}

struct TestObject {
  quil_base::objects::ObjectId id;
  Bytes raw;
};

// A real device object (its id is of the Device kind).
inline TestObject make_device(std::string_view label) {
  static const auto key = quil_base::crypto::PrivateKey::generate_secp256k1().public_key();
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  auto dev = quil_base::objects::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key,
                                                         quil_base::objects::Area{}, 0)
                 .build();
  return {dev.calculate_id().value(), dev.encode_to_vec().value()};
}

inline std::string hex(std::span<const uint8_t> b) { return quil_base::base::hex_encode(b); }
inline Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the builder over the layout into `out`; returns its summary.
inline nlohmann::json build_archive(const nlohmann::json& layout, const fs::path& out) {
  const auto layout_path = out.parent_path() / (out.filename().string() + ".layout.json");
  write_text(layout_path, layout.dump());
  fs::create_directories(out);
  auto res = quil_testing::command_output(std::string(QUIL_PYTHON) + " '" + QUIL_TEST_DATA_DIR +
                                          "/make_archive.py' '" + layout_path.string() + "' '" + out.string() + "'");
  EXPECT_TRUE(res) << "make_archive.py failed";
  return res ? nlohmann::json::parse(*res) : nlohmann::json();
}

}  // namespace backup_test
