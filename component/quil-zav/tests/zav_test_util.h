#pragma once
// Shared fixtures of the package tests: real devices, box-level encode and decode over
// the package codec, hex helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package.h"

namespace zav_test {

using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Input;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageEncodeContext;
using quil_zav::protocol::Region;
using quil_zav::protocol::SharedDevice;
using Bytes = std::vector<uint8_t>;

std::string hex(std::span<const uint8_t> b);
// Deterministic bytes: a xorshift stream seeded by `seed`.
Bytes pattern_bytes(size_t n, uint32_t seed);
// Hex text with blanks ignored; a bad text fails the test and gives no bytes.
Bytes unhex(std::string_view text);
// One secp256k1 key for the whole test program.
const quil_base::crypto::PrivateKey& secp_key();
// The bytes of the fixture file `name` under the test data folder.
Bytes read_fixture(const std::string& name);
// An RSA key pair of the fixtures (PKCS#1 DER made by openssl genrsa).
quil_base::crypto::PrivateKey fixture_rsa(int bits);

// A device made as the system makes one, with the given label as its unique id. Its
// create time is now, so two calls give two devices with different ids.
Device make_device(std::string_view label, const quil_base::crypto::PublicKey& key = secp_key().public_key(),
                   std::vector<quil_base::base::Endpoint> endpoints = {});
// One device per label for the whole test program.
SharedDevice shared_device(std::string_view label);
DeviceId device_id(std::string_view label);

quil_base::base::Endpoint endpoint(std::string_view text);

// Encodes the packages as one box body: the first with the first-package codec and the
// rest merged, or, with a seed, every package merged against a copy of it.
quil_base::Result<Bytes> encode_packages(const std::vector<DynamicPackage>& pkgs, const MergeContext* seed = nullptr,
                                         const MergeContext* fixed = nullptr);

// Decodes a whole box body the way the box decoders do.
quil_base::Result<std::vector<DynamicPackage>> decode_packages(Input bytes, const MergeContext* seed = nullptr);

template <class T>
Bytes encode_one(const T& p, bool merged = false, MergeContext* merge = nullptr) {
  MergeContext own;
  PackageEncodeContext ctx{merge ? *merge : own, nullptr};
  Bytes buf(30720);
  auto r = p.encode(Region(buf), ctx, merged);
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return {};
  }
  buf.resize(buf.size() - r->size());
  return buf;
}

}  // namespace zav_test

namespace quil_zav::protocol {
void PrintTo(const DynamicPackage& p, std::ostream* os);
}  // namespace quil_zav::protocol
