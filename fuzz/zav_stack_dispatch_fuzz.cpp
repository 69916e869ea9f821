// The transport stack's dispatch, fed into one opened ZavStack (loopback UDP and TCP,
// its own threads): decoded package lists as a received UDP box from one of a few
// senders, optionally behind an Exchange (unsigned, badly signed, or signed for another
// receiver), and SnCalled packages whose payload is the input (`on_called`).
//
// Checked: the session key of a box whose Exchange does not verify is never added;
// nothing traps; the stack stays open and answers from_weak afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quil_zav/history/keystore.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "zav_fuzz_support.h"

namespace {
namespace proto = quil_zav::protocol;
using proto::PackageBox;
using proto::SessionKey;
using zav_fuzz::ep;
using zav_fuzz::Signed;

struct World {
  Signed local{"fuzz-stack-local", false, {ep("L4udp127.0.0.1:0"), ep("L4tcp127.0.0.1:0")}};
  Signed a{"fuzz-stack-a", true, {ep("L4udp127.0.0.1:40011")}};
  Signed b{"fuzz-stack-b", true, {ep("L4udp127.0.0.1:40012")}};
  Signed other{"fuzz-stack-other", true, {ep("L4udp127.0.0.1:40013")}};
  std::optional<quil_zav::stack::StackGuard> guard;
  std::weak_ptr<quil_zav::stack::ZavStack> weak;
  std::vector<zav_fuzz::Endpoint> from{ep("L4udp127.0.0.1:40011"), ep("L4udp127.0.0.1:40012")};

  World() {
    zav_fuzz::quiet();
    auto g = quil_zav::stack::ZavStack::open(local.device, local.key, quil_zav::stack::StackOpenParams::make());
    if (!g) zav_fuzz::fail(__LINE__);
    weak = g->stack();
    guard.emplace(std::move(*g));
  }
  const Signed& sender(uint8_t pick) const { return pick % 3 == 0 ? a : pick % 3 == 1 ? b : other; }
};

World& world() {
  static World w;
  return w;
}

// Whether the store holds exactly this key (the stack's own new keys are random ones).
bool holds(const quil_zav::stack::ZavStack& s, const SessionKey& key) {
  return s.keystore().get_key_by_mix_hash(quil_zav::history::minute_mix_hash(key), false, false).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  auto s = quil_zav::stack::ZavStack::from_weak(w.weak);
  if (!s) zav_fuzz::fail(__LINE__);
  auto& stack = **s;
  const uint8_t op = in.u8();
  const Signed& from = w.sender(in.u8());

  if (op & 1) {
    // An SnCalled from SN `a` about the local device (or another), payload from the input.
    proto::SnCalled called{quil_zav::TempSeq(in.u32()), w.a.id, (op & 2) ? w.other.id : w.local.id, {}, {},
                           from.shared()};
    called.call_seq = quil_zav::TempSeq(in.u32());
    called.call_send_time = in.u32();
    auto rest = in.rest();
    called.payload.data.assign(rest.begin(), rest.end());
    (void)stack.on_called(called);
  } else {
    const SessionKey key{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
    PackageBox box(from.id, key);
    const uint8_t ex_kind = in.u8() % 4;
    if (ex_kind != 0) {
      // A leading Exchange that must not verify: unsigned, signed by a stranger's key, or
      // naming another receiver.
      const auto to = ex_kind == 3 ? w.other.id : w.local.id;
      proto::SynTunnel syn{0, 0, quil_zav::TempSeq(in.u32()), to, from.shared(), in.u32()};
      auto ex = proto::Exchange::from(syn, {1, 2, 3}, quil_base::crypto::AesKey::random());
      // A stranger: any device but the sender (the sender's own key would verify).
      if (ex_kind == 2) (void)proto::sign_package(ex, (&from == &w.other ? w.a : w.other).signer());
      if (ex_kind == 3) (void)proto::sign_package(ex, from.signer());
      box.push(std::move(ex));
    }
    for (auto& p : zav_fuzz::decoded(in.rest())) box.push_dynamic(std::move(p));
    auto iface = stack.net_listener()->udp().front();
    (void)stack.on_udp_package_box(std::move(box), iface, w.from[op % w.from.size()]);
    // No Exchange here verifies: its key never enters the store.
    if (ex_kind != 0 && holds(stack, key)) zav_fuzz::fail(__LINE__);
  }
  if (stack.state() != quil_zav::stack::StackState::Open) zav_fuzz::fail(__LINE__);
  return 0;
}
