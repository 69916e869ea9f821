#pragma once
// Helpers of the crypto tests: running the independent checkers (openssl, python3
// with cryptography / ecdsa) on files in a scratch folder, and small byte helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "quil_base/base/encoding.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/private_key.h"
#include "quil_platform/temp_dir.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline std::string hex(std::span<const uint8_t> b) { return quil_base::base::hex_encode(b); }
inline Bytes unhex(std::string_view s) { return *quil_base::base::hex_decode(s); }

// Removes colons, blanks and line ends and lower-cases: hex as printed by the tools.
inline std::string squash(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ':' || std::isspace(uint8_t(c)); }), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
  return s;
}

// A scratch folder removed with the object.
class Scratch {
 public:
  Scratch() {
    // Unique across processes: test processes of one binary run side by side.
    dir_ = quil_platform::temp_dir::make_unique_dir(std::filesystem::temp_directory_path(), "quil_crypto").value();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, std::span<const uint8_t> data) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path(name);
  }
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Runs a shell command; its standard output, or nothing when it exits non-zero.
  std::optional<std::string> run(const std::string& cmd) const {
    const std::string out = path("stdout.txt");
    const int rc = std::system((cmd + " > " + out + " 2>" + path("stderr.txt")).c_str());
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    if (rc != 0) return std::nullopt;
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
};

inline bool have_openssl() { return std::system("openssl version > /dev/null 2>&1") == 0; }
inline bool have_python_module(const std::string& module) {
  return std::system((std::string(QUIL_PYTHON) + " -c 'import " + module + "' > /dev/null 2>&1").c_str()) == 0;
}

inline Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUIL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An RSA private key of the fixtures (PKCS#1 DER made by openssl genrsa), through
// our private-key decoder.
inline quil_base::crypto::PrivateKey fixture_rsa(int bits) {
  Bytes der = read_fixture("crypto_rsa" + std::to_string(bits) + ".der");
  Bytes form = {0, uint8_t(der.size() >> 8), uint8_t(der.size())};
  form.insert(form.end(), der.begin(), der.end());
  auto k = quil_base::crypto::PrivateKey::raw_decode(form);
  if (!k) {
    ADD_FAILURE() << "fixture key " << bits << ": " << k.error().to_string();
    return quil_base::crypto::PrivateKey::generate_secp256k1();
  }
  return std::move(k->first);
}

template <class T>
Bytes encode(const T& v) {
  auto m = quil_base::codec::raw_measure(v);
  if (!m) {
    ADD_FAILURE() << m.error().to_string();
    return {};
  }
  Bytes out(*m);
  auto r = quil_base::codec::raw_encode(v, std::span<uint8_t>(out));
  if (!r) ADD_FAILURE() << r.error().to_string();
  else if (!r->empty()) ADD_FAILURE() << "encode left " << r->size() << " bytes";
  return out;
}

}  // namespace crypto_test
