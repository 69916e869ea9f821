// Stream pool: sequences of pool operations (connect, release with or without shut,
// breaking a stream, bytes or an end arriving on an idle stream, a stream turning out
// to be another remote's, tunnel state changes, expiry passes, time going forward or
// back) run on the pool's decision core and idle list over fake streams, against a
// reference model written from the rules:
//  - the idle list never holds more than `capacity` streams, and matches the model's in
//    content and order after every step;
//  - connect never hands out another remote's stream, nor one that is not established,
//    has unread bytes, saw its remote close, or is already in use;
//  - a stream put back is established, unshut and fit at that moment.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "quil_zav/utils/stream_pool.h"
#include "zav_fuzz_support.h"

namespace {

namespace qu = quil_zav::utils;
using qu::PoolStreamFacts;
using qu::ReleaseDecision;
using quil_zav::tunnel::TunnelState;

#define CHECK(c) \
  do {           \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

struct Ids {
  quil_base::objects::DeviceId mine;
  quil_base::objects::DeviceId other;
};
const Ids& ids() {
  static const Ids v = [] {
    zav_fuzz::Signed a("pool-remote", false), b("pool-other", false);
    return Ids{a.id, b.id};
  }();
  return v;
}

struct Fake {
  int id = 0;
  std::shared_ptr<PoolStreamFacts> facts;
};
PoolStreamFacts facts_of(const Fake& f) { return *f.facts; }

struct ModelEntry {
  int id;
  uint64_t since;
};

bool fit(const PoolStreamFacts& f) {
  return f.remote == ids().mine && f.port == 80 && f.establish && !f.broken && !f.remote_closed && !f.unread &&
         !f.in_use;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav_fuzz::quiet();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  const uint64_t capacity = in.u8() % 6;
  const auto timeout = std::chrono::microseconds(1 + in.u8() % 50);
  const quil_base::objects::DeviceId& remote = ids().mine;

  qu::IdleList<Fake> idle;
  std::deque<ModelEntry> model;
  std::map<int, Fake> streams;  // every stream made, by id
  std::vector<int> held;        // handed out, not released
  std::map<int, bool> shut;
  std::optional<TunnelState> tunnel = TunnelState::active(100);
  uint64_t ts = 100;
  uint64_t now = 1000;
  int next_id = 1;

  const auto compare = [&] {
    const auto snap = idle.snapshot();
    CHECK(snap.size() <= capacity);
    CHECK(snap.size() == model.size());
    for (size_t i = 0; i < snap.size(); ++i) {
      CHECK(snap[i].stream.id == model[i].id);
      CHECK(snap[i].idle_since == model[i].since);
    }
  };
  const auto pick = [&](std::vector<int>& v) -> std::optional<size_t> {
    if (v.empty()) return std::nullopt;
    return in.u8() % v.size();
  };

  for (int step = 0; step < 256 && !in.empty(); ++step) {
    const uint8_t op = in.u8() % 10;
    switch (op) {
      case 0: {  // connect
        std::vector<std::pair<Fake, qu::ReuseBlock>> dropped;
        auto got = idle.take(facts_of, remote, 80, dropped);
        // The model: drop from the head until a fit one.
        std::optional<int> want;
        while (!model.empty()) {
          const int id = model.front().id;
          model.pop_front();
          if (fit(*streams[id].facts)) {
            want = id;
            break;
          }
        }
        CHECK(got.has_value() == want.has_value());
        for (auto& [s, why] : dropped) {
          CHECK(why != qu::ReuseBlock::None);
          s.facts->establish = false;  // dropped streams are shut down
        }
        if (got) {
          CHECK(got->id == *want);
          const auto f = facts_of(*got);
          CHECK(f.remote == remote && f.establish && !f.unread && !f.remote_closed && !f.in_use);
          held.push_back(got->id);
        } else {
          Fake f{next_id++, std::make_shared<PoolStreamFacts>()};
          f.facts->establish = true;
          f.facts->remote_timestamp = ts;
          f.facts->remote = remote;
          f.facts->port = 80;
          streams[f.id] = f;
          held.push_back(f.id);
        }
        break;
      }
      case 1:
      case 2: {  // release; op 2 shuts first
        auto i = pick(held);
        if (!i) break;
        const int id = held[*i];
        held.erase(held.begin() + static_cast<long>(*i));
        if (op == 2) shut[id] = true;
        const Fake& s = streams[id];
        const auto f = facts_of(s);
        auto d = qu::decide_release(f, shut[id], 0, capacity, remote, 80);
        if (d == ReleaseDecision::Idle && !idle.put(s, now, capacity)) d = ReleaseDecision::DropFull;
        // The model.
        ReleaseDecision m;
        if (!f.establish)
          m = ReleaseDecision::DropNotEstablish;
        else if (shut[id])
          m = ReleaseDecision::DropShut;
        else if (!fit(f))
          m = ReleaseDecision::DropNotReusable;
        else if (model.size() >= capacity)
          m = ReleaseDecision::DropFull;
        else
          m = ReleaseDecision::Idle;
        CHECK(d == m);
        if (m == ReleaseDecision::Idle) {
          CHECK(f.establish && !shut[id] && fit(f));
          model.push_back({id, now});
        } else {
          s.facts->establish = false;  // dropped: closed by its last guard
        }
        if (qu::checks_tunnel(d)) {
          const auto a = qu::tunnel_action(tunnel);
          if (a.kind == qu::TunnelAction::Kind::Purge) {
            for (const auto& g : idle.purge(a.timestamp, facts_of)) g.facts->establish = false;
            std::deque<ModelEntry> kept;
            for (auto it = model.rbegin(); it != model.rend(); ++it) {
              const auto& mf = *streams[it->id].facts;
              if (mf.establish && mf.remote_timestamp > a.timestamp) kept.push_back(*it);
            }
            model = std::move(kept);
            CHECK(tunnel && tunnel->is_active());
          } else if (a.kind == qu::TunnelAction::Kind::Clear) {
            for (const auto& g : idle.clear()) g.facts->establish = false;
            model.clear();
            CHECK(tunnel && tunnel->is_dead());
          } else {
            CHECK(!tunnel || tunnel->is_connecting());
          }
        }
        break;
      }
      case 3: {  // a stream breaks (held or idle)
        if (streams.empty()) break;
        auto it = streams.begin();
        std::advance(it, in.u8() % streams.size());
        it->second.facts->establish = false;
        break;
      }
      case 4: {  // bytes or the remote's end arrive on some stream
        if (streams.empty()) break;
        auto it = streams.begin();
        std::advance(it, in.u8() % streams.size());
        if (in.u8() & 1)
          it->second.facts->unread = true;
        else
          it->second.facts->remote_closed = true;
        break;
      }
      case 5: {  // the tunnel changes
        switch (in.u8() % 4) {
          case 0: tunnel = TunnelState::active(++ts); break;
          case 1: tunnel = TunnelState::dead(); break;
          case 2: tunnel = TunnelState::connecting(); break;
          default: tunnel = std::nullopt; break;
        }
        break;
      }
      case 6: {  // expiry pass
        for (const auto& g : idle.expire(now, timeout, facts_of)) g.facts->establish = false;
        std::deque<ModelEntry> kept;
        for (const auto& e : model) {
          const auto& mf = *streams[e.id].facts;
          const bool keep = mf.establish && (e.since >= now || std::chrono::microseconds(now - e.since) <= timeout);
          if (keep) kept.push_back(e);
        }
        model = std::move(kept);
        break;
      }
      case 7:  // time goes on
        now += in.u8();
        break;
      case 8:  // the clock goes back
        now -= std::min<uint64_t>(now, in.u8());
        break;
      case 9: {  // a stream turns out to be another remote's
        if (streams.empty()) break;
        auto it = streams.begin();
        std::advance(it, in.u8() % streams.size());
        it->second.facts->remote = ids().other;
        break;
      }
    }
    compare();
  }
  return 0;
}
