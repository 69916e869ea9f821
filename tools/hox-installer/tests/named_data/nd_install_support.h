#pragma once
// Helpers of the named-data installer tests: log checks that print only the error
// lines on failure, hex text, ids and device-config entries.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quil_base/objects/object_id.h"

namespace hox_installer::test {

// The error and warning lines of a log, for failure messages.
inline std::string errors_of(const std::string& log) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    if (line.find("] ERROR [") != std::string_view::npos || line.find("] WARN [") != std::string_view::npos)
      out.append(line.substr(0, 400)).push_back('\n');
    start = end + 1;
  }
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline quil_base::objects::ObjectId id_of(uint8_t type_byte, uint8_t fill) {
  std::vector<uint8_t> b(32, fill);
  b[0] = type_byte;
  return quil_base::objects::ObjectId::from_bytes(std::span<const uint8_t, 32>(b.data(), 32));
}

// With QUIL_FIXTURE_OBJECTS naming a folder, every object a test puts on the meta
// service is also written there as <id>.obj: the seed inputs of the object fuzz targets.
inline void keep_fixture_object(const quil_base::objects::ObjectId& id, std::span<const uint8_t> raw) {
  const char* dir = std::getenv("QUIL_FIXTURE_OBJECTS");
  if (dir == nullptr || *dir == 0) return;
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / (id.to_string() + ".obj"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
}

// A service entry of device-config.toml.
inline std::string service_entry(const std::string& name, const std::string& fid) {
  return "[[service]]\nid = \"5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX\"\nname = \"" + name + "\"\nfid = \"" + fid +
         "\"\nversion = \"1.2.3\"\nenable = true\ntarget_state = \"Run\"\n";
}

}  // namespace hox_installer::test

#define EXPECT_LOG_HAS(log, text)                                                                        \
  do {                                                                                                   \
    const std::string log_text_ = (log);                                                                 \
    const std::string want_ = (text);                                                                    \
    EXPECT_NE(log_text_.find(want_), std::string::npos)                                                  \
        << "missing: " << want_ << "\n" << ::hox_installer::test::errors_of(log_text_);                  \
  } while (0)
#define EXPECT_LOG_LACKS(log, text)                                              \
  do {                                                                           \
    const std::string log_text_ = (log);                                         \
    const std::string want_ = (text);                                            \
    EXPECT_EQ(log_text_.find(want_), std::string::npos) << "present: " << want_; \
  } while (0)
