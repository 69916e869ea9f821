// The interface decoders over outside bytes: the datagram form of a box (the mix-hash
// path under a known key and the key-block path), the later TCP box body, and the frame
// reader's header rules. The first input byte picks the path; a fixed clock and fixed
// keys keep runs reproducible.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/interface/udp_box.h"

namespace {
using namespace quil_zav;
using quil_base::crypto::AesKey;

struct Fixture {
  std::shared_ptr<quil_base::base::ManualClock> clock = std::make_shared<quil_base::base::ManualClock>();
  // The local key opens key blocks; a fresh one per process (key-block inputs are
  // random bytes to it either way).
  quil_base::crypto::PrivateKey key = quil_base::crypto::PrivateKey::generate_secp256k1();
  std::optional<history::Keystore> store;
  protocol::SessionKey session;
  quil_base::objects::DeviceId remote = quil_base::objects::object_impl::device_id(
      quil_base::objects::object_impl::device_new(std::nullopt, quil_base::objects::UniqueId{}, {}, {}, {},
                                                  key.public_key(), quil_base::objects::Area{}, 0)
          .build()
          .desc)
      .value();

  Fixture() {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    quil_base::base::set_clock(clock);
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    std::array<uint8_t, 48> e{}, m{};
    for (size_t i = 0; i < 48; ++i) {
      e[i] = uint8_t(i);
      m[i] = uint8_t(0x80 + i);
    }
    session = protocol::SessionKey{AesKey(e), AesKey(m)};
    store.emplace(key, quil_base::crypto::Signer(key.public_key(), key), history::KeystoreConfig{});
    store->add_key(session, remote);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The input as the encrypted body of a box under the known key.
std::vector<uint8_t> encrypt(const uint8_t* data, size_t size, size_t room_front) {
  std::vector<uint8_t> buf(room_front + size + 16);
  std::memcpy(buf.data() + room_front, data, size);
  auto n = fixture().session.enc_key.inplace_encrypt(std::span(buf).subspan(room_front), size);
  buf.resize(room_front + (n ? *n : 0));
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  auto& f = fixture();
  const uint8_t mode = data[0] % 6;
  ++data;
  --size;
  const auto hash = history::minute_mix_hash(f.session);
  switch (mode) {
    case 0: {  // any datagram
      std::vector<uint8_t> d(data, data + size);
      (void)interface::decode_udp_box(d, interface::UdpBoxDecodeContext{*f.store, true, d, nullptr});
      std::vector<uint8_t> work(size);
      (void)interface::decode_udp_box(std::span<const uint8_t>(data, size),
                                      interface::UdpBoxDecodeContext{*f.store, false, work, nullptr});
      break;
    }
    case 1: {  // packages under the known key, datagram form
      auto d = encrypt(data, size, 8);
      std::memcpy(d.data(), hash.as_array().data(), 8);
      (void)interface::decode_udp_box(d, interface::UdpBoxDecodeContext{*f.store, true, d, nullptr});
      break;
    }
    case 2: {  // a key block for the local key in front
      std::vector<uint8_t> d(data, data + size);
      if (d.size() >= 33) d[0] = uint8_t(0x02 | (d[0] & 1));
      (void)interface::decode_udp_box(d, interface::UdpBoxDecodeContext{*f.store, true, d, nullptr});
      break;
    }
    case 3: {  // any later TCP body
      std::vector<uint8_t> d(data, data + size);
      (void)interface::decode_tcp_box(d, interface::TcpBoxDecodeContext{f.remote, f.session, true, d});
      break;
    }
    case 4: {  // packages under the known key, TCP form
      auto d = encrypt(data, size, 0);
      (void)interface::decode_tcp_box(d, interface::TcpBoxDecodeContext{f.remote, f.session, true, d});
      std::vector<uint8_t> work(d.size());
      (void)interface::decode_tcp_box(d, interface::TcpBoxDecodeContext{f.remote, f.session, false, work});
      break;
    }
    case 5: {  // the frame reader on a byte stream held in memory
      size_t at = 0;
      while (at + 2 <= size) {
        const uint16_t word = uint16_t(data[at] << 8 | data[at + 1]);
        auto h = interface::parse_frame_header(word, interface::kBoxBufferSize);
        if (!h || at + 2 + h->body_len > size) break;
        std::vector<uint8_t> body(data + at + 2, data + at + 2 + h->body_len);
        if (h->kind == interface::FrameKind::Box)
          (void)interface::decode_tcp_box(body, interface::TcpBoxDecodeContext{f.remote, f.session, true, body});
        at += 2 + h->body_len;
      }
      break;
    }
  }
  return 0;
}
