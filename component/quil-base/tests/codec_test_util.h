#pragma once
// Small helpers shared by the codec, hash and encoding tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/encoding.h"
#include "quil_base/codec/raw.h"
#include "quil_platform/platform.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// "40 2C" / "402c" -> bytes; spaces are ignored.
inline Bytes hx(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto r = quil_base::base::hex_decode(compact);
  if (!r) ADD_FAILURE() << "bad hex in test: " << text;
  return r ? *r : Bytes{};
}

inline std::string to_hex(const Bytes& b) { return quil_base::base::hex_encode(b); }

// Encodes into a buffer of exactly the measured size and checks nothing is left over.
template <class T>
Bytes encode_exact(const T& v, const quil_base::codec::Purpose& p = std::nullopt) {
  auto m = quil_base::codec::raw_measure(v, p);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
  if (!m) return {};
  Bytes buf(*m);
  auto r = quil_base::codec::raw_encode(v, quil_base::codec::Region(buf), p);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (r) {
    EXPECT_TRUE(r->empty()) << "measure and encode disagree";
  }
  return buf;
}

// Runs a shell command, returns its standard output; sets `status` to its exit status.
inline std::string run_capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = pclose(p);
  if (status) *status = st;
  return out;
}

inline bool have_python() { return std::filesystem::exists(QUIL_PYTHON); }

// A fresh folder under the temp directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    static int seq = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quil-codec-" + std::to_string(quil_platform::current_pid()) + "-" + std::to_string(++seq) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace codec_test
