// The datagram form of a box: layout, both decode paths, confirmation only after a body
// opened, the minute window, and independent checks of the cipher, the mix hash and the
// key block with python and openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "iface_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/crypto/aes_lanes.h"
#include "quil_testing/command.h"
#include "quil_zav/interface/udp_box.h"

namespace interface_udp_box_test {

namespace {
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
using iface_test::Identity;
using iface_test::make_keystore;
using iface_test::make_syn;
using iface_test::random_session_key;
using iface_test::syn_box;
using quil_base::Result;
using quil_base::crypto::AesKey;
using quil_base::crypto::KeyMixHash;
using quil_zav::IncreaseId;
using quil_zav::history::Keystore;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::verify_package;
using zav_test::Bytes;
using zav_test::fixture_rsa;
using zav_test::hex;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;
using quil_base::log::ScopedCapture;
using quil_zav::history::EncryptedKey;
using quil_zav::interface::PackageBoxEncodeContext;
using quil_zav::interface::UdpBoxDecodeContext;
using quil_zav::interface::decode_udp_box;
using quil_zav::interface::encode_box_packages;
using quil_zav::interface::encode_udp_box;
using quil_zav::interface::encode_udp_box_unsealed;
using quil_zav::interface::seal_udp_boxes;
using quil_zav::interface::UnsealedUdpBox;

// The encoder returns the unused tail of the buffer, so the datagram length is the buffer size
// less that tail: with 30000 bytes left over, 720 were written.
Bytes encode(const PackageBox& box, const PackageBoxEncodeContext& ctx = {}) {
  Bytes buf(30720);
  auto rest = encode_udp_box(box, buf, ctx);
  EXPECT_TRUE(rest.has_value()) << rest.error().to_string();
  // An ASSERT cannot be used in a function that returns a value, so a failed encode is recorded by
  // the EXPECT and yields an empty datagram.
  if (!rest) return {};
  buf.resize(buf.size() - rest->size());
  return buf;
}

// Takes the datagram by value because the same buffer is also handed over in the decode context.
// The caller's bytes stay as they were and can be decoded again or compared afterwards.
quil_base::Result<PackageBox> decode(Bytes datagram, const Keystore& ks) {
  return decode_udp_box(datagram, UdpBoxDecodeContext{ks, true, datagram, nullptr});
}

// The encoded packages alone, with no key block, mix hash or padding. Tests use this as the
// expected clear text, and as raw material for hand-made bodies.
Bytes plain_packages(std::span<const DynamicPackage> pkgs) {
  Bytes b(30720);
  auto n = encode_box_packages(pkgs, b, nullptr, nullptr).value();
  b.resize(n);
  return b;
}

// Each test gets new identities with their own keystores, so keys added in one test are not seen
// by another. The receiver's 2048-bit RSA key makes a key block to it 256 bytes long.
class UdpBoxTest : public ::testing::Test {
 protected:
  Identity sender = Identity::make("udpbox-sender", fixture_rsa(1024));
  Identity receiver = Identity::make("udpbox-receiver", fixture_rsa(2048));
};

TEST_F(UdpBoxTest, ExchangeBoxToRsa2048CarriesKeyBlockAndOpensWithPrivateKey) {
  // The key is created on the sender's side only. The receiver's store stays empty, so the decode
  // below has to recover the key from the datagram itself.
  auto key = sender.keystore.create_key(receiver.device, true).value();
  auto box = syn_box(sender, receiver.id, key);
  ASSERT_EQ(box.packages().size(), 2u);
  const Bytes datagram = encode(box);

  // Layout with an Exchange in front: 256 bytes of key block (2048 bits / 8), 8 bytes of mix hash,
  // then the encrypted body from offset 264 on.
  ASSERT_GT(datagram.size(), 256u + 8);
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 256), key.encrypted.bytes);
  const auto h = quil_zav::history::minute_mix_hash(key.key);
  EXPECT_EQ(Bytes(datagram.begin() + 256, datagram.begin() + 264), Bytes(h.as_array().begin(), h.as_array().end()));
  // The body is whole 16-byte AES blocks, padding included.
  EXPECT_EQ((datagram.size() - 264) % 16, 0u);

  auto got = decode(datagram, receiver.keystore);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Nothing but the datagram and an empty store went into the decoder, so both the sender's id and
  // the session key were read out of the box.
  EXPECT_EQ(got->remote(), sender.id);
  EXPECT_EQ(got->key(), key.key);
  ASSERT_EQ(got->packages().size(), 2u);
  const auto& ex = got->packages()[0].as_ref<Exchange>();
  EXPECT_EQ(ex.key_encrypted, key.encrypted.bytes);
  EXPECT_TRUE(verify_package(ex, receiver.id));
  EXPECT_EQ(got->packages()[1], box.packages()[1]);
  // The decoder adds nothing to the store.
  EXPECT_EQ(receiver.keystore.entry_count(), 0u);
}

TEST_F(UdpBoxTest, KnownKeyIsConfirmedOnlyByABodyThatOpens) {
  auto key = sender.keystore.create_key(receiver.device, true).value();
  // The receiver takes the key as one learned from the sender, while the sender's own entry for it
  // is still unconfirmed. Only a reply that the sender can open may change that.
  receiver.keystore.add_key(key.key, sender.id);
  PackageBox reply(sender.id, key.key);
  reply.push(make_syn(receiver, sender.id));
  Bytes datagram = encode(reply);
  EXPECT_EQ(datagram.size() % 16, 8u) << "no key block: mix hash and cipher blocks";

  // A forged body under the right mix hash: refused, and the key stays unconfirmed.
  Bytes forged = datagram;
  // Both changes fall in the body: index 10 is its third byte, after the 8 bytes of hash. The hash
  // stays intact, so the key is still found and the refusal comes from the body.
  forged.back() ^= 0x5a;
  forged[10] ^= 0x11;
  EXPECT_FALSE(decode(forged, sender.keystore).has_value());
  EXPECT_EQ(sender.keystore.get_key_by_remote(receiver.id, false)->encrypted.state, EncryptedKey::State::Unconfirmed);
  // Only the mix hash is left. A hash that matches a known key must not be enough to confirm it.
  Bytes truncated(datagram.begin(), datagram.begin() + 8);
  EXPECT_FALSE(decode(truncated, sender.keystore).has_value());
  EXPECT_EQ(sender.keystore.get_key_by_remote(receiver.id, false)->encrypted.state, EncryptedKey::State::Unconfirmed);

  // The good datagram comes last: opening it confirms the key, and after that the checks for an
  // unconfirmed state could no longer show anything.
  auto got = decode(datagram, sender.keystore);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->remote(), receiver.id);
  EXPECT_EQ(got->packages(), reply.packages());
  EXPECT_EQ(sender.keystore.get_key_by_remote(receiver.id, false)->encrypted.state, EncryptedKey::State::Confirmed);
}

TEST_F(UdpBoxTest, SenderClockWithinFifteenMinutesIsRecognised) {
  // The limit is inclusive on both sides: 15 minutes early or late still opens, 16 minutes does
  // not.
  for (auto skew : {-15min, 15min, -16min, 16min}) {
    ScopedManualClock clock;
    const auto t0 = clock->wall_now();
    // A new store for each skew, filled while the clock stands at t0. A key left from an earlier
    // round can therefore not help or disturb this one.
    auto rx = make_keystore(receiver.key);
    const auto key = random_session_key();
    rx.add_key(key, sender.id);
    PackageBox box(receiver.id, key);
    box.push(make_syn(sender, receiver.id));
    // The clock plays both machines in turn: it is moved by the skew while the sender encodes,
    // which fixes the minute in the mix hash, then put back to t0 for the receiver. With a skew of
    // 16 min the hash belongs to minute t0 + 16.
    clock->set_wall(t0 + skew);
    const Bytes datagram = encode(box);
    clock->set_wall(t0);
    auto got = decode(datagram, rx);
    EXPECT_EQ(got.has_value(), std::chrono::abs(skew) <= 15min) << skew.count();
  }
}

TEST_F(UdpBoxTest, IgnoreExchangeAndPlaintextForms) {
  auto key = sender.keystore.create_key(receiver.device, true).value();
  auto box = syn_box(sender, receiver.id, key);
  const auto h = quil_zav::history::minute_mix_hash(key.key);

  PackageBoxEncodeContext skip;
  // Leaves out the Exchange and with it the key block, so the datagram starts directly with the
  // mix hash.
  skip.ignore_exchange = true;
  const Bytes no_block = encode(box, skip);
  EXPECT_EQ(Bytes(no_block.begin(), no_block.begin() + 8), Bytes(h.as_array().begin(), h.as_array().end()));
  // Without a key block the receiver can find the key only by its mix hash, so the key has to be
  // in the store before the decode.
  receiver.keystore.add_key(key.key, sender.id);
  auto got = decode(no_block, receiver.keystore);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->packages().size(), 1u);
  EXPECT_EQ(got->packages()[0], box.packages()[1]) << "the SynTunnel became the first package";

  PackageBoxEncodeContext plain;
  plain.plaintext = true;
  plain.ignore_exchange = true;
  const Bytes clear = encode(box, plain);
  // The top bit of the first hash byte marks a plaintext body; the hash proper keeps that bit
  // clear. A hash that starts with 0x2A goes out starting with 0xAA.
  EXPECT_EQ(clear[0], h.as_array()[0] | 0x80);
  // A plaintext body is the bare package bytes, without padding. The subspan skips the Exchange
  // that ignore_exchange left out.
  EXPECT_EQ(Bytes(clear.begin() + 8, clear.end()), plain_packages(std::span(box.packages()).subspan(1)));
}

// A burst encoded first and then encrypted together (bodies under one key side by side,
// the key changing in the middle, a plaintext box among them) gives byte for byte the
// datagrams that the crypto library's one-at-a-time encryption gives, and each opens on
// its own.
TEST_F(UdpBoxTest, ABurstSealedTogetherEqualsBoxesEncryptedOneByOne) {
  const SessionKey k1 = random_session_key(), k2 = random_session_key();
  auto rx = make_keystore(receiver.key);
  rx.add_key(k1, sender.id);
  rx.add_key(k2, sender.id);
  // Items point at k1 and k2, which are declared before the list and outlive it.
  struct Item {
    size_t payload;
    const SessionKey* key;
    bool plaintext = false;
  };
  std::vector<Item> items;
  // Payloads around the 16-byte block size make bodies that end at different places within a
  // block, so the amount of padding varies.
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17)}) items.push_back({n, &k1});
  for (int i = 0; i < 11; ++i) items.push_back({1292, &k1});  // a run wider than the lanes
  // After the long run come a shorter body, a plaintext box, three boxes under k2 and one more
  // under k1. That is 22 items in all, with the plaintext one at index 17 and the change of key at
  // 18 and again at 21.
  items.push_back({700, &k1});
  items.push_back({1292, &k1, true});
  for (int i = 0; i < 3; ++i) items.push_back({1292, &k2});
  items.push_back({1292, &k1});

  std::vector<PackageBox> boxes;
  std::vector<PackageBoxEncodeContext> ctxs;
  std::vector<Bytes> one_by_one;
  for (size_t i = 0; i < items.size(); ++i) {
    SessionData d;
    // Position, id, time and payload all depend on the index, so two datagrams swapped or mixed up
    // while sealed together would not compare equal.
    d.stream_pos = i * 1292;
    d.session_id = IncreaseId(uint32_t(i + 1));
    d.send_time = 1000 + i;
    d.flags = 0x0080;
    Bytes payload(items[i].payload);
    // Wraps modulo 256: item 5 has 35 + 26 = 61 at byte 2. Neighbouring bytes differ, so a shifted
    // or repeated stretch shows.
    for (size_t j = 0; j < items[i].payload; ++j) payload[j] = uint8_t(i * 7 + j * 13);
    d.payload.data = std::move(payload);
    PackageBox box(receiver.id, *items[i].key);
    box.push(std::move(d));
    PackageBoxEncodeContext ctx;
    ctx.plaintext = items[i].plaintext;
    {
      // The lanes are off only inside this block, while the reference datagram is made. They are
      // back in use when the burst is sealed below.
      const quil_base::crypto::aes_lanes::ScopedOff library_path;
      one_by_one.push_back(encode(box, ctx));
    }
    boxes.push_back(std::move(box));
    ctxs.push_back(ctx);
  }

  // All buffers get their final size up front, because the unsealed boxes refer to them until they
  // are sealed. Filling with 0xEE makes a write past the end of a datagram visible.
  std::vector<Bytes> burst(items.size(), Bytes(2048, 0xEE));
  std::vector<UnsealedUdpBox> unsealed;
  for (size_t i = 0; i < items.size(); ++i) {
    auto u = encode_udp_box_unsealed(boxes[i], burst[i], ctxs[i]);
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    unsealed.push_back(*u);
  }
  // One call encrypts the whole list, in the buffers the boxes were encoded into. Before it the
  // encrypted forms are not yet valid datagrams.
  ASSERT_TRUE(seal_udp_boxes(unsealed).has_value());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("box " + std::to_string(i));
    // Looks at the first byte after the datagram, so it must run before the resize cuts that byte
    // off.
    EXPECT_EQ(burst[i][unsealed[i].len], 0xEE) << "wrote past the datagram";
    burst[i].resize(unsealed[i].len);
    EXPECT_EQ(burst[i], one_by_one[i]);
    // The plaintext box is held only to the byte comparison above; the decode check is for
    // encrypted ones.
    if (items[i].plaintext) continue;
    auto got = decode(burst[i], rx);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->packages().size(), 1u);
    const auto& d = got->packages()[0].as_ref<SessionData>();
    const auto& sent = boxes[i].packages()[0].as_ref<SessionData>();
    EXPECT_EQ(d.stream_pos, sent.stream_pos);
    EXPECT_EQ(d.session_id, sent.session_id);
    EXPECT_EQ(d.payload.data, sent.payload.data);
  }
}

// The send path of a package stream encodes each package straight into its datagram,
// without a box: the bytes must be those of the box of that one package, for every form
// a stream package takes, and they must open as that package again.
TEST_F(UdpBoxTest, ALoneSessionDataIsEncodedAsTheBoxOfItsOnePackage) {
  const SessionKey key = random_session_key();
  auto rx = make_keystore(receiver.key);
  rx.add_key(key, sender.id);
  // The lone encoder is given the mix hash by its caller, whereas the box encoder gets only the
  // box and its context.
  const KeyMixHash hash = history::minute_mix_hash(key);
  Bytes full(1292);
  for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(i * 31 + 7);
  // `make` sets what is special to a case on top of the common fields filled in by the loop.
  // Lambdas that use `full` hold it by reference, so it must outlive the table.
  struct Case {
    std::string name;
    std::function<void(SessionData&)> make;
    bool plaintext = false;
  };
  const std::vector<Case> cases = {
      {"bare ack", [](SessionData& d) { d.flags = SessionData::kAck; }},
      {"full data", [&](SessionData& d) { d.flags = 0x0080; d.payload.data = full; }},
      {"data, ack and selective ranges",
       [&](SessionData& d) {
         d.flags = 0x0080 | SessionData::kAck;
         d.ack_stream_pos = 77;
         d.sack = quil_zav::protocol::StreamRanges{{{100, 50}, {1000, 1292}}};
         d.payload.data = full;
       }},
      {"estimate request on data",
       [&](SessionData& d) {
         d.flags = 0x0080 | SessionData::kPackageId;
         d.id_part = quil_zav::protocol::SessionDataPackageIdPart{IncreaseId(uint32_t(9)), 0};
         d.payload.data = Bytes(700, 0x5A);
       }},
      {"estimate answer",
       [](SessionData& d) {
         d.flags = SessionData::kAckPackageId;
         d.id_part = quil_zav::protocol::SessionDataPackageIdPart{IncreaseId(uint32_t(10)), 4096};
       }},
      {"opening with syn info and to-session",
       [](SessionData& d) {
         d.flags = SessionData::kSyn;
         d.syn_info = quil_zav::protocol::SessionSynInfo{{}, IncreaseId(uint32_t(3)), 7};
         d.to_session_id = IncreaseId(uint32_t(4));
         d.payload.data = Bytes{1, 2, 3};
       }},
      {"fin with a 15-byte tail", [](SessionData& d) { d.flags = 0x0080 | SessionData::kFin; d.payload.data = Bytes(15, 1); }},
      {"plaintext data", [&](SessionData& d) { d.flags = 0x0080; d.payload.data = full; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData d;
    d.stream_pos = 5 * 1292;
    d.session_id = IncreaseId(uint32_t(21));
    d.send_time = 123456789;
    // Runs after the common fields are set, so a case may override them.
    c.make(d);
    PackageBox box(receiver.id, key);
    // Pushes a copy: `d` is needed again for the lone encoder and for the comparison after
    // decoding.
    box.push(d);
    PackageBoxEncodeContext ctx;
    ctx.plaintext = c.plaintext;
    const Bytes want = encode(box, ctx);

    Bytes got(2048, 0xEE);
    auto u = quil_zav::interface::encode_lone_udp_box_unsealed(d, key, hash, got, c.plaintext);
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    // The same sealing step as for a burst, here with a list of one.
    ASSERT_TRUE(seal_udp_boxes(std::span(&*u, 1)).has_value());
    EXPECT_EQ(got[u->len], 0xEE) << "wrote past the datagram";
    got.resize(u->len);
    EXPECT_EQ(got, want);
    if (c.plaintext) continue;
    auto opened = decode(got, rx);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ASSERT_EQ(opened->packages().size(), 1u);
    SessionData back = opened->packages()[0].as_ref<SessionData>();
    // The wire's flags word holds the field bits too: every flag of the package arrives.
    EXPECT_EQ(back.flags & d.flags, d.flags);
    // Extra bits that came from the wire are dropped once the sent flags are known to be there, so
    // the comparison below covers all the other fields.
    back.flags = d.flags;
    EXPECT_EQ(back, d);
  }
  // A buffer too short for the padded body is refused, as for a box.
  SessionData d;
  d.flags = 0x0080;
  d.payload.data = full;
  // Shorter than the 1292-byte payload alone, before any header or padding.
  Bytes small(1200);
  EXPECT_FALSE(quil_zav::interface::encode_lone_udp_box_unsealed(d, key, hash, small, false).has_value());
}

TEST_F(UdpBoxTest, KeyBlockWithoutExchangeAndBrokenBodiesAreErrors) {
  // A key block for the receiver followed by a box that does not open with an Exchange.
  auto [enc_key, block] = receiver.key.public_key().gen_aeskey_and_encrypt().value();
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(sender, receiver.id))};
  Bytes body = plain_packages(pkgs);
  // Encryption in place needs room for the padding, which is 1 to 16 bytes. A text of 40 bytes is
  // grown to 56, becomes 48 bytes of cipher text and is cut to that; a text of 48 bytes needs the
  // full 64.
  body.resize(body.size() + 16);
  const size_t n = enc_key.inplace_encrypt(body, body.size() - 16).value();
  body.resize(n);
  Bytes datagram = block;
  // The hash of an unrelated key. The decoder takes the cipher key from the block, so it still
  // opens the body, and fails only because no Exchange is there to supply the mix key.
  const auto mix = quil_base::crypto::AesKey::random().mix_hash(1);
  datagram.insert(datagram.end(), mix.as_array().begin(), mix.as_array().end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  auto got = decode(datagram, receiver.keystore);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(got.error().msg(), "unkown mix_key");

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each input ends or fails at an earlier point than the datagram above: no bytes at all, fewer
  // than the 8 of a mix hash, a hash that no stored key has, and a valid block with nothing after
  // it.
  const Case cases[] = {
      {"empty", {}},
      {"short mix hash", {0x01, 0x02, 0x03}},
      {"unknown hash, no key block", Bytes(100, 0x33)},
      {"key block only", block},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes, receiver.keystore).has_value()) << c.name;
}

// Datagrams anyone can send: too short for a mix hash, or a key block that opens (made
// with the receiver's public key) before a mix hash and a body that does not decrypt.
// The decoder refuses each without a line of its own (trace lines aside): its caller
// writes one line, limited per source, so a stranger cannot fill the log.
TEST_F(UdpBoxTest, StrangersDatagramsAreRefusedWithoutALogLineOfTheDecoder) {
  auto [enc_key, block] = receiver.key.public_key().gen_aeskey_and_encrypt().value();
  // Puts a tail behind a fresh copy of the key block, so each case passes the RSA step and is
  // refused for its tail.
  auto after_block = [&](Bytes tail) {
    Bytes d = block;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  // Eight bytes of a mix hash, then `n` body bytes of `fill`.
  auto mix_and_body = [](size_t n, uint8_t fill) {
    Bytes d(8, 0x11);
    d.resize(8 + n, fill);
    return d;
  };
  struct Case {
    std::string name;
    Bytes datagram;
    std::string error;
  };
  std::vector<Case> cases;
  // Lengths 1 to 7, each with the top bit of the first byte clear and set, so a cut-off hash is
  // refused alike in the encrypted and the plaintext form.
  for (size_t len = 1; len < quil_base::crypto::KeyMixHash::kLen; ++len) {
    for (uint8_t first : {uint8_t(0x01), uint8_t(0x81)}) {
      Bytes alone(len, 0x5a);
      alone[0] = first;
      cases.push_back({"alone, " + std::to_string(len) + " bytes", alone, "not enough buffer for decode KeyMixHash"});
      cases.push_back({"after a key block, " + std::to_string(len) + " bytes", after_block(alone),
                       "not enough buffer for decode KeyMixHash"});
    }
  }
  // None of these is a usable number of cipher blocks. Zero counts too: an empty body is refused
  // with the same message.
  for (size_t n : {0, 1, 15, 17, 100})
    cases.push_back({"body of " + std::to_string(n) + " bytes", after_block(mix_and_body(n, 0x42)),
                     "data not multiple of block length"});
  // One block that deciphers, under the key the block carries, to zeros: a zero pad byte.
  Bytes zeros(32, 0);
  // Encrypting 16 zero bytes gives 32: the zero block and a whole block of padding. Only the first
  // 16 are kept below, so the last byte deciphers to 0, while valid padding ends in a value from 1
  // to 16.
  ASSERT_EQ(enc_key.inplace_encrypt(zeros, 16).value(), 32u);
  Bytes bad_pad = mix_and_body(0, 0);
  bad_pad.insert(bad_pad.end(), zeros.begin(), zeros.begin() + 16);
  cases.push_back({"body with a bad padding", after_block(bad_pad), "bad decrypt"});
  for (const auto& c : cases) {
    // A capture for each case, so a line logged by one is not blamed on the next. The Debug level
    // leaves trace lines out.
    ScopedCapture cap(quil_base::log::Level::Debug);
    auto got = decode(c.datagram, receiver.keystore);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().msg().find(c.error), std::string::npos) << c.name << ": " << got.error().to_string();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(cap.capture().entries().empty())
        << c.name << " logged: " << cap.capture().entries().front().message;
  }
}

TEST_F(UdpBoxTest, LaterPackageOutsideTheTableFailsTheBox) {
  const auto key = random_session_key();
  receiver.keystore.add_key(key, sender.id);
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(sender, receiver.id))};
  Bytes body = plain_packages(pkgs);
  // A valid first package followed by one stray byte where the next package would start. The good
  // package does not save the box: the decode fails as a whole.
  body.push_back(0xEE);
  body.resize(body.size() + 16);
  body.resize(key.enc_key.inplace_encrypt(body, body.size() - 16).value());
  const auto h = quil_zav::history::minute_mix_hash(key);
  Bytes datagram(h.as_array().begin(), h.as_array().end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  auto got = decode(datagram, receiver.keystore);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::InvalidParam);
}

TEST_F(UdpBoxTest, EncoderRefusesEmptyBoxAndShortBuffers) {
  const auto key = random_session_key();
  PackageBox empty(receiver.id, key);
  Bytes buf(30720);
  EXPECT_FALSE(encode_udp_box(empty, buf).has_value());
  PackageBox box(receiver.id, key);
  box.push(make_syn(sender, receiver.id));
  // 0 and 7 bytes cannot hold the mix hash, 8 holds it with no room for a body, and 20 leaves 12
  // bytes, less than one cipher block.
  for (size_t len : {0, 7, 8, 20}) {
    Bytes small(len);
    EXPECT_FALSE(encode_udp_box(box, small).has_value()) << len;
  }
}

std::string hexs(std::span<const uint8_t> b) { return hex(b); }

TEST_F(UdpBoxTest, PythonDecryptsBodyAndHashesMixKeyOpensslOpensKeyBlock) {
  auto key = sender.keystore.create_key(receiver.device, true).value();
  auto box = syn_box(sender, receiver.id, key);
  const Bytes datagram = encode(box);
  // Skips the 256-byte key block and the 8-byte mix hash, since python decrypts the body only.
  const Bytes body(datagram.begin() + 256 + 8, datagram.end());
  const uint64_t minute = quil_zav::history::current_minute();

  // Python gets the 48 key bytes (32 of AES key, then 16 of IV), the body, the mix key and the
  // minute. It prints two lines: the unpadded clear text, and the first 8 bytes of SHA-256 over
  // the mix key and the minute as 8 little-endian bytes, with the top bit cleared.
  const std::string script = std::string(QUIL_PYTHON) +
                             " -c \"import sys,hashlib\n"
                             "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                             "from cryptography.hazmat.primitives import padding\n"
                             "k=bytes.fromhex(sys.argv[1]); b=bytes.fromhex(sys.argv[2]); m=bytes.fromhex(sys.argv[3])\n"
                             "d=Cipher(algorithms.AES(k[:32]), modes.CBC(k[32:48])).decryptor()\n"
                             "p=d.update(b)+d.finalize(); u=padding.PKCS7(128).unpadder()\n"
                             "print((u.update(p)+u.finalize()).hex())\n"
                             "h=bytearray(hashlib.sha256(m+int(sys.argv[4]).to_bytes(8,'little')).digest()[:8]); "
                             "h[0]&=0x7f; print(h.hex())\" " +
                             hexs(key.key.enc_key.as_slice()) + " " + hexs(body) + " " +
                             hexs(key.key.mix_key.as_slice()) + " " + std::to_string(minute);
  auto out = quil_testing::command_output(script);
  ASSERT_TRUE(out.has_value()) << "python3 with cryptography";
  const auto nl = out->find('\n');
  EXPECT_EQ(out->substr(0, nl), hexs(plain_packages(box.packages())));
  // 16 hex digits are the 8 hash bytes, which follow the key block at offset 256.
  EXPECT_EQ(out->substr(nl + 1, 16), hexs(std::span(datagram).subspan(256, 8)));

  const auto dir = std::filesystem::temp_directory_path() / ("h13_keyblock_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The stream is a temporary, closed at the end of the statement, so the whole block is on disk
    // before openssl reads it.
    std::ofstream(dir / "block", std::ios::binary)
        .write(reinterpret_cast<const char*>(datagram.data()), 256);
  }
  // od and tr turn the decrypted bytes into one unbroken hex string, the same form that hexs
  // gives.
  auto opened = quil_testing::command_output(
      "openssl pkeyutl -decrypt -inkey " + std::string(QUIL_TEST_DATA_DIR) +
      "/rsa2048.der -keyform DER -pkeyopt rsa_padding_mode:pkcs1 -in " + (dir / "block").string() +
      " | od -An -tx1 | tr -d ' \\n'");
  // Removed before the checks, so the directory does not stay behind when one of them fails.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(opened.has_value());
  // The key block carries the cipher key and IV only; the mix key is not part of it.
  EXPECT_EQ(*opened, hexs(key.key.enc_key.as_slice()));
}

}  // namespace

}  // namespace interface_udp_box_test
