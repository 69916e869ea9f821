#pragma once
// A normal backup of a node: key data that hold its identity files under etc/desc, and
// many chunks. Built by the backup tests' independent archive builder (python) and
// served as a folder archive by their loopback server.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bind_test_support.h"
#include "hox_control/bind.h"
#include "quil_testing/command.h"
#include "quil_testing/port_helper.h"

namespace restore_identity {

namespace fs = std::filesystem;

enum class Identity {
  // device.desc, device.sec, zone_owner.desc and ext_info of one consistent bind.
  Whole,
  // device.desc with the private key of another device, and no owner files.
  Broken,
  // device.desc alone.
  LoneDesc,
};

inline std::string hex_of(std::span<const uint8_t> b) { return quil_base::base::hex_encode(b); }
inline std::string hex_of(std::string_view s) {
  return hex_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

inline std::string sec_hex(const quil_base::crypto::PrivateKey& key) {
  std::vector<uint8_t> buf(key.raw_measure().value());
  (void)key.raw_encode(quil_base::codec::Region(buf));
  return hex_of(buf);
}

// Builds the archive folder `out` (its index and packs) with `chunks` chunks of 2000
// bytes each; returns the builder's summary.
inline nlohmann::json build(const fs::path& out, const bind_test::Material& m, size_t chunks, Identity kind) {
  nlohmann::json key_data = nlohmann::json::array();
  auto file = [&](const std::string& path, const std::string& hex) {
    key_data.push_back({{"local_path", path}, {"data_type", "File"}, {"data", hex}});
  };
  file("etc/desc/device.desc", m.device_hex());
  if (kind == Identity::Whole) {
    file("etc/desc/device.sec", m.sec_hex());
    file("etc/desc/zone_owner.desc", m.owner_hex());
    file("etc/desc/ext_info", hex_of(hox_control::BindExtInfo{m.owner_hex(), 7}.to_json()));
  } else if (kind == Identity::Broken) {
    file("etc/desc/device.sec", sec_hex(bind_test::keys().stranger.key));
  }
  nlohmann::json chunk_entries = nlohmann::json::array();
  for (size_t i = 0; i < chunks; ++i) {
    std::string data(2000, char('a' + i % 26));
    data += std::to_string(i);  // every chunk distinct
    chunk_entries.push_back({{"data", hex_of(data)}, {"meta", nullptr}});
  }
  const auto device_id = quil_base::objects::object_impl::device_id(m.device.desc).value();
  nlohmann::json layout = {
      {"id", "node-backup"},
      {"device_id", hex_of(device_id.object_id().as_slice())},
      {"password", nullptr},
      {"data_folder", "packs"},
      {"object_packs", nlohmann::json::array()},
      {"chunk_packs", {{{"name", "chunks-0.zip"}, {"method", "stored"}, {"entries", chunk_entries}}}},
      {"key_data", key_data},
  };
  fs::create_directories(out);
  const auto layout_path = out.parent_path() / (out.filename().string() + ".layout.json");
  bind_test::write_text(layout_path, layout.dump());
  std::string summary;
  const std::string cmd = std::string(QUIL_PYTHON) + " " +
                          quil_testing::sh_quote(std::string(QUIL_SOURCE_DIR) +
                                              "/component/quil-backup/tests/data/make_archive.py") +
                          " " + quil_testing::sh_quote(layout_path.string()) + " " + quil_testing::sh_quote(out.string());
  EXPECT_EQ(quil_testing::run(cmd, &summary), 0) << summary;
  return nlohmann::json::parse(summary, nullptr, false);
}

// The backup tests' loopback archive server over `root`: GET /files/<rel>.
class ArchiveServer {
 public:
  explicit ArchiveServer(const fs::path& root)
      : helper_(std::string(QUIL_PYTHON) + " " +
                    quil_testing::sh_quote(std::string(QUIL_SOURCE_DIR) +
                                        "/component/quil-backup/tests/data/archive_server.py") +
                    " " + quil_testing::sh_quote(root.string()) + " " + quil_testing::sh_quote((root / "port").string()) +
                    " " + quil_testing::sh_quote((root / "requests.log").string()),
                root / "port") {
    if (!helper_.running()) ADD_FAILURE() << helper_.failure();
  }
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;
  // The folder location of the archive under `rel`.
  std::string location(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(helper_.port()) + "/files/" + rel + "/${filename}";
  }

 private:
  quil_testing::PortHelper helper_;
};

}  // namespace restore_identity
