// The Exchange that opens a session key: its constructors, its sign hash and its
// signature, checked against hashlib, openssl and python-ecdsa.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quil_base/base/time.h"
#include "quil_base/crypto/signer.h"
#include "quil_platform/platform.h"
#include "quil_testing/command.h"
#include "zav_test_util.h"

namespace protocol_exchange_test {

namespace {

using quil_base::objects::ObjectId;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::Input;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageEncodeContext;
using quil_zav::protocol::Region;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnPing;
using quil_zav::protocol::SynProxy;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using quil_zav::protocol::sign_hash;
using quil_zav::protocol::sign_hash_of;
using quil_zav::protocol::sign_package;
using quil_zav::protocol::verify_package;
using zav_test::Bytes;
using zav_test::device_id;
using zav_test::encode_one;
using zav_test::encode_packages;
using zav_test::fixture_rsa;
using zav_test::hex;
using zav_test::make_device;
using zav_test::shared_device;
using quil_base::ErrorCode;
using quil_base::crypto::AesKey;
using quil_base::crypto::PrivateKey;

// Each object has its own directory, named from the process id and a per-process counter, so
// parallel test processes and the rounds of a loop do not share files. The destructor removes it;
// the error_code form keeps a failed removal from throwing there.
class Scratch {
 public:
  Scratch() {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("quil_zav_exchange_" + std::to_string(quil_platform::current_pid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::span<const uint8_t> data) const {
    const auto p = (dir_ / name).string();
    std::ofstream out(p, std::ios::binary);
    // The stream closes on return, so the file is complete before a command is given its path.
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// Passes the input as hex in argv, quoting an empty one as '' so that the argument still exists.
// Only the first 64 characters, the digest's hex digits, are kept, which drops the newline. When
// the command fails, the empty return also fails the caller's comparison.
std::string python_sha256(const std::string& hex_input) {
  auto out = quil_testing::command_output(std::string(QUIL_PYTHON) +
                                          " -c \"import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1]))"
                                          ".hexdigest())\" " +
                                          (hex_input.empty() ? "''" : hex_input));
  EXPECT_TRUE(out.has_value());
  return out ? out->substr(0, 64) : "";
}

SynTunnel syn_from(const SharedDevice& from, const DeviceId& to) {
  return SynTunnel{.sequence = TempSeq(0x0a0b0c0d), .to_device_id = to, .from_device_desc = from, .send_time = 13000};
}

// The signed message of a signature: data || sign time (u64 big-endian).
Bytes signed_message(std::span<const uint8_t> data, uint64_t sign_time) {
  Bytes m(data.begin(), data.end());
  // Shifts run from 56 down to 0: a sign time of 0x0102 appends six zero bytes, then 01 and 02.
  for (int i = 7; i >= 0; --i) m.push_back(uint8_t(sign_time >> (8 * i)));
  return m;
}

TEST(ExchangeSignHashTest, MatchesHashlib) {
  // sequence 1, an all-zero receiver, send time 0, no key block: SHA-256 of 44 bytes.
  const auto zero = quil_base::objects::ObjectId();
  const auto h = sign_hash_of(TempSeq(1), zero, 0, {});
  // In hex the three fields take 8, 64 and 16 digits, 88 in all, which are the 44 bytes.
  EXPECT_EQ(h.to_string(), python_sha256("00000001" + std::string(64, '0') + std::string(16, '0')));

  // A real Exchange: only sequence, receiver, send time and key block are covered.
  const auto to = device_id("b");
  Exchange e = Exchange::from(syn_from(shared_device("a"), to), Bytes{0xde, 0xad, 0xbe, 0xef}, AesKey::random());
  // The send time 13000 is 0x32c8, hashed as eight big-endian bytes; the key block follows without
  // a length.
  const std::string expect =
      python_sha256("0a0b0c0d" + hex(to.object_id().as_slice()) + "00000000000032c8" + "deadbeef");
  EXPECT_EQ(sign_hash(e).to_string(), expect);
  Exchange other = e;
  other.mix_key = AesKey::random();
  other.from_device_desc = shared_device("c");
  EXPECT_EQ(sign_hash(other).to_string(), expect);
  other.key_encrypted.push_back(0);
  EXPECT_NE(sign_hash(other).to_string(), expect);
}

struct KeyCase {
  std::string name;
  PrivateKey key;
};

std::vector<KeyCase> key_cases() {
  return {{"rsa1024", fixture_rsa(1024)}, {"rsa2048", fixture_rsa(2048)}, {"secp256k1", PrivateKey::generate_secp256k1()}};
}

TEST(ExchangeSignatureTest, SignedExchangeVerifiesHereAndOutside) {
  const bool have_openssl = std::system("openssl version > /dev/null 2>&1") == 0;
  const bool have_ecdsa = std::system((std::string(QUIL_PYTHON) + " -c 'import ecdsa' > /dev/null 2>&1").c_str()) == 0;
  for (const auto& kc : key_cases()) {
    SCOPED_TRACE(kc.name);
    const auto from = SharedDevice::make(make_device("signer-" + kc.name, kc.key.public_key())).value();
    const auto to = device_id("b");
    // Only the block matters: it goes into the hash as bytes and nothing here decrypts it, so the
    // sender's own public key serves to make one.
    auto [enc_key, block] = from.device().desc.public_key.gen_aeskey_and_encrypt().value();
    (void)enc_key;
    Exchange e = Exchange::from(syn_from(from, to), block, AesKey::random());
    // The placeholder signature verifies nothing.
    EXPECT_FALSE(verify_package(e, to));
    const quil_base::crypto::Signer signer(kc.key.public_key(), kc.key);
    ASSERT_TRUE(sign_package(e, signer));
    EXPECT_TRUE(verify_package(e, to));
    // Another receiver's id.
    EXPECT_FALSE(verify_package(e, device_id("c")));

    // Decoded, the Exchange has no key block until the box codec restores it.
    MergeContext m;
    Bytes wire = encode_one(e, false, &m);
    MergeContext dm;
    // The first byte is the command code, which decode does not take. The fresh merge context
    // holds no recorded values, so the fields have to come from the wire, as for the first package
    // of a box.
    auto decoded = Exchange::decode(Input(wire).subspan(1), dm, false).value().first;
    EXPECT_TRUE(decoded.key_encrypted.empty());
    EXPECT_FALSE(verify_package(decoded, to));
    // The block is part of the hash, so the same signature fails without it and holds once it is
    // back.
    decoded.key_encrypted = e.key_encrypted;
    EXPECT_TRUE(verify_package(decoded, to));

    // The outside checkers accept the signature over hash || sign time.
    Scratch s;
    const auto hash = sign_hash(e);
    // The file holds 40 bytes, the 32-byte hash and the 8-byte sign time. The checkers apply
    // SHA-256 to it once more, so the signature covers a digest of these bytes, not the Exchange
    // hash itself.
    const std::string msg = s.write("msg.bin", signed_message(hash.as_slice(), e.seq_key_sign.sign_time()));
    const std::string sig = s.write("sig.bin", e.seq_key_sign.sign().bytes());
    if (kc.key.is_rsa()) {
      if (!have_openssl) GTEST_SKIP() << "openssl missing";
      const std::string der = s.write("pub.der", kc.key.public_key().rsa_der());
      ASSERT_EQ(quil_testing::run("openssl rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " +
                                  s.path("pub.pem") + " 2>/dev/null"),
                0);
      std::string out;
      EXPECT_EQ(quil_testing::run("openssl dgst -sha256 -verify " + s.path("pub.pem") + " -signature " + sig + " " + msg,
                                  &out, true),
                0)
          << out;
      // and refuse it for another receiver's hash
      Exchange moved = e;
      moved.to_device_id = device_id("c");
      // The old sign time is kept, so the receiver's part of the hash is the only difference.
      const std::string msg2 = s.write("msg2.bin", signed_message(sign_hash(moved).as_slice(), e.seq_key_sign.sign_time()));
      EXPECT_NE(quil_testing::run("openssl dgst -sha256 -verify " + s.path("pub.pem") + " -signature " + sig + " " +
                                      msg2 + " > /dev/null 2>&1"),
                0);
    } else {
      if (!have_ecdsa) GTEST_SKIP() << "python3-ecdsa missing";
      const auto& point = kc.key.public_key().secp256k1_point()->compressed();
      // vk.verify raises on a mismatch instead of returning false, so a bad signature leaves no
      // 'ok' in the output. With no decoder named it reads r and s as two joined 32-byte numbers.
      const std::string script =
          "import ecdsa,hashlib,sys\n"
          "vk=ecdsa.VerifyingKey.from_string(bytes.fromhex(sys.argv[1]),curve=ecdsa.SECP256k1)\n"
          "msg=open(sys.argv[2],'rb').read(); sig=open(sys.argv[3],'rb').read()\n"
          "print('ok' if vk.verify(sig,msg,hashfunc=hashlib.sha256) else 'bad')\n";
      const std::string py = s.write("check.py", std::span<const uint8_t>(
                                                     reinterpret_cast<const uint8_t*>(script.data()), script.size()));
      auto out = quil_testing::command_output(std::string(QUIL_PYTHON) + " " + py + " " + hex(point) + " " + msg +
                                              " " + sig);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->substr(0, 2), "ok");
    }
  }
}

TEST(ExchangeFromTest, RowsOfEachFirstPackage) {
  const auto a = shared_device("a");
  const auto b = device_id("b");
  const auto sn = device_id("sn");
  const AesKey mix = AesKey::random();
  const Bytes block = {1, 2, 3};
  // Taken before any Exchange is built: e4, e5 and e6 get no send time from their source here, so
  // theirs must be the current time, between this reading and the one after them.
  const uint64_t before = quil_base::base::time::node_time_now();

  auto check = [&](const Exchange& e, TempSeq seq, const DeviceId& to, const SharedDevice& from) {
    EXPECT_EQ(e.sequence, seq);
    EXPECT_EQ(e.to_device_id, to);
    EXPECT_EQ(e.from_device_desc, from);
    EXPECT_EQ(e.mix_key, mix);
    EXPECT_EQ(e.key_encrypted, block);
    // from() leaves a placeholder signature of 128 bytes, the size of an RSA-1024 one, whose
    // source is index 0; sign_package puts the real one in its place.
    EXPECT_EQ(e.seq_key_sign.sign().bytes().size(), 128u);
    EXPECT_EQ(e.seq_key_sign.sign_source().ref_index(), std::optional<uint8_t>(0));
  };
  auto syn = syn_from(a, b);
  auto e1 = Exchange::from(syn, block, mix);
  check(e1, syn.sequence, b, a);
  EXPECT_EQ(e1.send_time, syn.send_time);

  SnCall call{.seq = TempSeq(5), .sn_peer_id = sn, .to_peer_id = b, .from_peer_id = a.id(), .send_time = 77};
  // The Exchange needs the sender's whole device, and the call so far carries only its id, so the
  // build is refused.
  auto no_peer = Exchange::from(call, block, mix);
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error().code(), ErrorCode::InvalidParam);
  call.peer_info = a;
  auto e2 = Exchange::from(call, block, mix).value();
  check(e2, TempSeq(5), sn, a);  // the receiver is the SN, not the called peer
  EXPECT_EQ(e2.send_time, 77u);

  SnPing ping{.seq = TempSeq(6), .sn_peer_id = sn, .send_time = 78};
  // ping has no peer_info here, so the sender's device comes as an argument; so does the receiver
  // for the TcpAckConnection below.
  auto e3 = Exchange::from(ping, a, block, mix);
  check(e3, TempSeq(6), sn, a);
  EXPECT_EQ(e3.send_time, 78u);

  TcpSynConnection tsyn{.sequence = TempSeq(8), .to_device_id = b, .from_device_desc = a};
  auto e4 = Exchange::from(tsyn, block, mix);
  check(e4, TempSeq(8), b, a);
  TcpAckConnection tack{TempSeq(9), IncreaseId(1), 0, a, {}};
  auto e5 = Exchange::from(tack, sn, block, mix);
  check(e5, TempSeq(9), sn, a);
  SynProxy proxy{.seq = TempSeq(10), .to_device_id = b, .from_device_desc = a, .mix_key = mix};
  auto e6 = Exchange::from(proxy, block, mix);
  check(e6, TempSeq(10), b, a);
  const uint64_t after = quil_base::base::time::node_time_now();
  for (const auto* e : {&e4, &e5, &e6}) {
    EXPECT_GE(e->send_time, before);
    EXPECT_LE(e->send_time, after);
  }

  // A SynProxy behind the Exchange built from it still carries its seq ("seq" is not
  // what the Exchange records), but not its receiver or device.
  auto bytes = encode_packages({DynamicPackage::from(e6), DynamicPackage::from(proxy)}).value();
  MergeContext m;
  PackageEncodeContext ctx{m, nullptr};
  Bytes ex(4096);
  // e6 is encoded alone to learn its length: encode returns the unwritten rest of the buffer, so
  // 4096 less that rest is the offset where the SynProxy starts in the box.
  auto ex_rest = e6.encode(Region(ex), ctx, false).value();
  const size_t ex_len = ex.size() - ex_rest.size();
  Input proxy_part = Input(bytes).subspan(ex_len);
  // 0x50 is the command; the flags 0x0015 are 0x01, 0x04 and 0x10, for the seq, the peer timestamp
  // and the mix key. The bits of the left-out receiver and device, 0x02 and 0x08, are clear.
  EXPECT_EQ(hex(proxy_part.first(3)), "500015");
  EXPECT_EQ(proxy_part.size(), 3u + 1 + 4 + 4 + 8 + 48);
}

}  // namespace

}  // namespace protocol_exchange_test
