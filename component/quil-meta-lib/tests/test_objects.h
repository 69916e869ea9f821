/*
 * Builds throwaway devices that can sign, and checks signatures with a tool independent of the
 * library under test. A device comes with its private key and its computed id, so a test can
 * register it, look it up and verify what it signed. The verifier works through files in a
 * temporary directory of its own and tells a bad signature apart from a missing tool. The
 * environment guard changes state of the whole process, so guards on one variable must be nested.
 */
#pragma once
// Test support: devices with their keys, environment guards, and openssl checks of
// signatures.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/unique_id.h"
#include "quil_testing/command.h"

namespace quil_meta_test {

struct TestDevice {
  quil_base::objects::Device device;
  quil_base::crypto::PrivateKey key;
  quil_base::objects::ObjectId id;
};

// A new device with an RSA key of its own (1024 bits keeps the sanitizer runs short).
inline TestDevice make_device() {
  auto key = quil_base::crypto::PrivateKey::generate_rsa(1024);
  std::random_device rd;
  // Sixteen random bytes and a new key give each device an id of its own, so tests can use several
  // side by side.
  std::vector<uint8_t> unique(16);
  for (auto& b : unique) b = uint8_t(rd());
  auto device = quil_base::objects::object_impl::device_new(
                    std::nullopt, quil_base::objects::UniqueId::from_bytes_padded(unique), {}, {}, {},
                    key->public_key(), quil_base::objects::Area{}, 0)
                    .build();
  // Computed before the device is moved into the result.
  auto id = device.calculate_id();
  return TestDevice{std::move(device), std::move(*key), *id};
}

// Sets (or, with nullopt, removes) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // An unset variable is removed again, while one that was set but empty comes back empty.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// openssl's verdict on an RSA signature over SHA-256(data || sign_time) with the key;
// nullopt when openssl is not there.
inline std::optional<bool> openssl_verifies(const quil_base::crypto::PublicKey& key, const std::vector<uint8_t>& data,
                                            uint64_t sign_time, const std::vector<uint8_t>& sig) {
  namespace fs = std::filesystem;
  if (quil_testing::run("command -v openssl >/dev/null") != 0) return std::nullopt;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("quil_meta_sig_" + std::to_string(rd()));
  fs::create_directories(dir);
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return (dir / name).string();
  };
  std::vector<uint8_t> msg = data;
  // Appends the time as 8 big-endian bytes: 0x0102 becomes six zero bytes, then 01 and 02.
  for (int i = 7; i >= 0; --i) msg.push_back(uint8_t(sign_time >> (8 * i)));
  const auto der = key.rsa_der();
  const std::string pub_der = write("pub.der", std::vector<uint8_t>(der.begin(), der.end()));
  const std::string m = write("msg", msg);
  const std::string s = write("sig", sig);
  const std::string pem = (dir / "pub.pem").string();
  const std::string digest = (dir / "digest").string();
  bool ok = quil_testing::run("openssl rsa -RSAPublicKey_in -inform DER -in " + pub_der + " -pubout -out " + pem +
                              " 2>/dev/null") == 0 &&
            quil_testing::run("openssl dgst -sha256 -binary -out " + digest + " " + m) == 0;
  std::string out;
  // pkeyutl gets the finished digest, not the message, and so has to be told which hash it came
  // from.
  ok = ok && quil_testing::run("openssl pkeyutl -verify -pubin -inkey " + pem + " -in " + digest + " -sigfile " + s +
                                   " -pkeyopt digest:sha256",
                               &out, true) == 0 &&
       out.find("Signature Verified Successfully") != std::string::npos;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok;
}

}  // namespace quil_meta_test
