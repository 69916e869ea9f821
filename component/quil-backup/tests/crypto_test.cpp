#include <gtest/gtest.h>

#include "backup_test_support.h"
#include "quil_backup/crypto/crypto.h"

namespace crypto_test_file {

using namespace backup_test;
using quil_backup::crypto::ArchiveCrypto;
using quil_base::ErrorCode;

namespace {

// python's own PBKDF2 and AES: the 48 key bytes and en_device_id for a password.
nlohmann::json python_key(const std::string& password, const quil_base::objects::ObjectId& id) {
  const std::string script =
      "import sys,hashlib,json\n"
      "from cryptography.hazmat.primitives import padding\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "pw=bytes.fromhex(sys.argv[1]); salt=sys.argv[2].encode(); dev=bytes.fromhex(sys.argv[3])\n"
      "k=hashlib.pbkdf2_hmac('sha512', pw, salt, 4096, 64)[:48]\n"
      "p=padding.PKCS7(128).padder(); d=p.update(dev)+p.finalize()\n"
      "e=Cipher(algorithms.AES(k[:32]), modes.CBC(k[32:])).encryptor(); c=e.update(d)+e.finalize()\n"
      "A='123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'; n=int.from_bytes(c,'big'); s=''\n"
      "while n: n,r=divmod(n,58); s=A[r]+s\n"
      "s='1'*(len(c)-len(c.lstrip(b'\\0')))+s\n"
      "print(json.dumps({'key': k.hex(), 'en': s}))\n";
  auto out = quil_testing::command_output(std::string(QUIL_PYTHON) + " -c \"" + script + "\" '" +
                                          hex(bytes(password)) + "' " + id.to_string() + " " + hex(id.as_slice()));
  EXPECT_TRUE(out);
  return out ? nlohmann::json::parse(*out) : nlohmann::json();
}

}  // namespace

TEST(ArchiveCrypto, KeyMatchesAnIndependentPbkdf2AndProvesTheDevice) {
  const auto dev = make_device("crypto");
  const auto other = make_device("crypto-other");
  for (const std::string& pw : {std::string("secret"), std::string(), std::string(200, 'p')}) {
    auto py = python_key(pw, dev.id);
    auto key = ArchiveCrypto::derive_key(pw, dev.id);
    EXPECT_EQ(hex(key.as_slice()), py["key"].get<std::string>()) << pw.size();
    EXPECT_TRUE(ArchiveCrypto::check_device_id(key, dev.id, py["en"].get<std::string>())) << pw.size();
  }
  EXPECT_NE(hex(ArchiveCrypto::derive_key("secret", dev.id).as_slice()),
            hex(ArchiveCrypto::derive_key("secret", other.id).as_slice()));

  const auto en = python_key("secret", dev.id)["en"].get<std::string>();
  auto wrong = ArchiveCrypto::check_device_id(ArchiveCrypto::derive_key("wrong", dev.id), dev.id, en);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::Unmatch);
  // Made for another device: decrypts, but to other bytes.
  const auto en_other = python_key("secret", other.id)["en"].get<std::string>();
  auto mismatch = ArchiveCrypto::check_device_id(ArchiveCrypto::derive_key("secret", other.id), dev.id, en_other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code(), ErrorCode::Unmatch);
  EXPECT_TRUE(mismatch.error().msg().starts_with("decrypt device_id to buf but unmatched!, except=[")) << mismatch.error().msg();

  const auto key = ArchiveCrypto::derive_key("secret", dev.id);
  auto not58 = ArchiveCrypto::check_device_id(key, dev.id, "0OIl");
  ASSERT_FALSE(not58);
  EXPECT_EQ(not58.error().code(), ErrorCode::InvalidFormat);
  EXPECT_TRUE(not58.error().msg().starts_with("convert base58 str to device_id buf failed, str=0OIl, "));
  Bytes b33(33, 7);
  auto odd = ArchiveCrypto::check_device_id(key, dev.id, quil_base::base::base58_encode(b33));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code(), ErrorCode::Unmatch);
  EXPECT_TRUE(odd.error().msg().starts_with("decrypt device_id buf failed, str="));
}

}  // namespace crypto_test_file
