#pragma once
// Two named-data ends over the virtual-time simulator (sim_net.h), for transfers through
// loss, duplication, reordering and delay that repeat exactly for a seed.
//
// Each `SimEnd` is a small channel of its own (a `ChannelLink`) with one real channel
// tunnel around a simulated tunnel: the UDP kind (LEDBAT pacing over the estimate
// exchange, losses after the RTO, the break) sends each raw-data packet into the sim
// link as one datagram; the TCP kind puts whole slots into a bounded queue that drains
// into a lossless, in-order link. Interest and RespInterest travel as encoded port-1
// commands on a second flow of the same link. The real download and upload sessions,
// stream encoder and decoder and chunk caches do the work; the end only routes what
// arrives the way a `Channel` does, files ended sessions in its histories, and ticks
// every 10 ms of virtual time. The end counts what it sends and hears.
//
//   ndn_sim::SimPair p(ndn_sim::Kind::Udp, {.loss = 0.05}, {.loss = 0.05}, 7);
//   auto id = p.b->serve(bytes);
//   auto s = p.a->download(id);
//   p.run_until([&] { return !s->state().is_downloading(); }, 60s);
//   EXPECT_EQ(p.a->downloaded(id), bytes);
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/channel/tunnel/tcp.h"
#include "quil_zav/ndn/channel/tunnel/udp.h"
#include "quil_zav/ndn/channel/upload.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/protocol/package_command.h"
#include "quil_base/async/timer.h"
#include "sim_net.h"
#include "zav_test_util.h"

namespace ndn_sim {

namespace ch = quil_zav::ndn::channel;
namespace ct = quil_zav::ndn::channel::tunnel;
namespace qt = quil_zav::tunnel;
namespace cache = quil_zav::ndn::chunk::cache;
using Bytes = std::vector<uint8_t>;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::objects::ChunkId;
using quil_zav::TempSeq;
using sim_link::LinkDatagram;
using sim_link::LinkFaults;

inline constexpr uint32_t kRawFlow = 1;
inline constexpr uint32_t kCommandFlow = 2;
inline constexpr auto kTick = std::chrono::milliseconds(10);

enum class Kind { Udp, Tcp };

// The NDN layer's clock: monotonic microseconds.
uint64_t ndn_now();

// Deterministic bytes of a seed.
Bytes pattern(size_t n, uint32_t seed);

// What one end sent (by its own count) or heard.
struct Traffic {
  uint64_t pieces = 0;
  uint64_t piece_bytes = 0;
  uint64_t resent_pieces = 0;  // pieces of an index this end had sent before (sent side)
  uint64_t estimates = 0;
  uint64_t est_seq_pieces = 0;  // pieces carrying an estimate request
  std::map<ch::PieceControlCommand, uint64_t> controls;
  uint64_t interests = 0;
  std::map<uint16_t, uint64_t> resps;  // by code
  uint64_t oversize = 0;               // raw data above 1472 bytes with its header room
  uint64_t refused = 0;                // what arrived and the routing refused (decode errors, unknown ids)
  uint64_t control(ch::PieceControlCommand c) const;
  uint64_t resp(ErrorCode c) const;
};

// A tunnel whose raw data goes into the sim link from `from` to `to` (the header room
// cut off, as a real tunnel replaces it by its own header). Active until marked dead.
class SimTunnel final : public qt::Tunnel {
 public:
  SimTunnel(sim_net::Net& net, int from, int to, Kind kind, uint64_t timestamp);
  std::string to_string() const override;
  const qt::Endpoint& local() const override { return local_; }
  const qt::Endpoint& remote() const override { return remote_; }
  qt::TunnelState state() const override { return state_; }
  qt::ProxyType proxy() const override { return qt::ProxyType::none(); }
  quil_base::Result<void> send_package(quil_zav::protocol::DynamicPackage) override;
  size_t raw_data_header_len() const override;
  quil_base::Result<void> send_raw_data(std::span<uint8_t> buf) override;
  // One payload into the link (also the TCP queue's way out).
  void ship(std::span<const uint8_t> payload);
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(qt::TunnelState former) override;
  void reset() override { state_ = qt::TunnelState::dead(); }
  size_t mtu() const override { return ch::kPackageBufferLen; }

  std::function<void(std::span<const uint8_t>)> on_send;
  std::function<void()> on_oversize;
  int dead_marks = 0;
  // The next `drop_pieces` pieces are lost before the link, whatever its draws.
  int drop_pieces = 0;
  uint64_t dropped_pieces = 0;
  // The next `drop_finishes` Finish controls are lost the same way.
  int drop_finishes = 0;
  uint64_t dropped_finishes = 0;

 private:
  sim_net::Net& net_;
  int from_, to_;
  Kind kind_;
  qt::Endpoint local_, remote_;
  qt::TunnelState state_;
};

// The TCP kind's raw-data ring: whole 1472-byte slots, at most `capacity`; every
// `drain_every` the oldest `per_drain` slots leave for the link (length-prefixed pieces,
// the length cut off as the receiving tunnel does).
class SimSlotQueue final : public ct::RawDataQueue {
 public:
  SimSlotQueue(std::shared_ptr<SimTunnel> tunnel, size_t capacity);
  quil_base::Result<bool> full() const override;
  quil_base::Result<void> write(std::span<const uint8_t> slots) override;
  // Sends up to `n` slots.
  void drain(size_t n);
  size_t size() const { return slots_.size(); }
  uint64_t writes = 0;

 private:
  std::shared_ptr<SimTunnel> tunnel_;
  size_t capacity_;
  std::deque<Bytes> slots_;
};

struct EndOptions {
  quil_zav::ndn::ChannelConfig config{};
  // TCP kind: slots the ring holds, and slots sent per millisecond.
  size_t tcp_slots = 64;
  size_t tcp_slots_per_ms = 8;
};

class SimEnd final : public ch::ChannelLink, public std::enable_shared_from_this<SimEnd> {
 public:
  static std::shared_ptr<SimEnd> create(sim_net::Net& net, int self, int peer, Kind kind, std::string name,
                                        EndOptions options = {});

  // ---- ChannelLink ----
  const quil_zav::ndn::ChannelConfig& config() const override;
  const ch::DeviceId& remote() const override { return remote_; }
  std::string to_string() const override;
  void interest(const ch::Interest& i) override;
  void resp_interest(const ch::RespInterest& r) override;
  void send_piece_control(const ch::PieceControl& c) override;
  TempSeq gen_seq() override;

  // ---- serving and fetching ----

  // Holds `data` as a complete chunk that Interests are served from; returns its id.
  ChunkId serve(const Bytes& data);
  // Serves `data` under `id` whatever its hash (a corrupted copy).
  void serve_as(const ChunkId& id, const Bytes& data);
  // A download session of `id` from the peer, started at once. `session_id` 0: the next
  // of this end's ids.
  std::shared_ptr<ch::DownloadSession> download(const ChunkId& id, uint32_t session_id = 0);
  // The bytes of `id` this end's cache holds (zeros where nothing arrived).
  Bytes downloaded(const ChunkId& id) const;
  std::shared_ptr<cache::ChunkStreamCache> cache_of(const ChunkId& id) const;

  // ---- views ----
  const std::shared_ptr<ct::ChannelTunnel>& channel_tunnel() const;
  ct::UdpChannelTunnel* udp() const;
  const std::shared_ptr<SimTunnel>& sim_tunnel() const;
  SimSlotQueue* queue() const { return queue_.get(); }
  std::shared_ptr<ch::UploadSession> upload_session(uint32_t id) const;
  size_t running_uploads() const { return ctun_->uploads().count(); }
  size_t upload_history() const { return upload_history_.size(); }
  size_t running_downloads() const { return downloads_.size(); }
  size_t download_history() const { return download_history_.size(); }
  // Errors of the channel tunnel's ticks, in order (the break among them).
  std::vector<Error> tick_errors;

  // Ends every session, breaks the session <-> end references and stops the ticks.
  void close();

  Traffic sent, heard;
  // NDN ticks this end has run.
  uint64_t ticks = 0;

 private:
  SimEnd(sim_net::Net& net, int self, int peer, Kind kind, std::string name, EndOptions options);

  void wire();
  void schedule_tick();
  void schedule_drain();

  void send_command(const ch::ChannelCommand& cmd);

  void count_sent(std::span<const uint8_t> p);

  // What Channel::on_raw_data does with a tunnel package from the peer.
  void on_raw(const Bytes& data);

  // What the channel and the default handler do with a port-1 command.
  void on_command(const Bytes& d);

  void serve_interest(const ch::Interest& i, uint64_t now);

  std::shared_ptr<ch::DownloadSession> find_download(uint32_t id) const;
  void refuse() { ++heard.refused; }

  // One NDN tick: the channel tunnel, then the sessions; ended sessions go to the
  // histories (what the channel's watch tasks do).
  void tick(uint64_t now);

  sim_net::Net& net_;
  const int self_, peer_;
  const Kind kind_;
  const std::string name_;
  const EndOptions options_;
  const ch::DeviceId remote_;
  bool stopped_ = false;
  uint32_t control_seq_ = 0;
  uint32_t download_seq_ = 100;
  std::shared_ptr<SimTunnel> tunnel_;
  std::shared_ptr<SimSlotQueue> queue_;
  std::shared_ptr<ct::ChannelTunnel> ctun_;
  std::map<ChunkId, std::shared_ptr<cache::ChunkStreamCache>> store_;
  std::map<ChunkId, std::pair<std::shared_ptr<cache::ChunkStreamCache>, std::shared_ptr<cache::raw_cache::MemRawCache>>>
      caches_;
  std::map<uint32_t, std::shared_ptr<ch::DownloadSession>> downloads_, download_history_;
  std::map<uint32_t, std::shared_ptr<ch::UploadSession>> upload_history_;
  std::map<uint32_t, std::set<uint32_t>> sent_indices_;
};

// A downloads from B over one simulated link; `a_to_b` carries the Interests and the
// controls, `b_to_a` the pieces.
class SimPair {
 public:
  SimPair(Kind kind, LinkFaults a_to_b, LinkFaults b_to_a, uint32_t seed, EndOptions a_options = {},
          EndOptions b_options = {});
  ~SimPair();
  SimPair(const SimPair&) = delete;
  SimPair& operator=(const SimPair&) = delete;

  bool run_until(const std::function<bool()>& done, sim_net::Nanos limit);
  void run_for(sim_net::Nanos d) { net.run_for(d); }

  sim_net::Net net;  // before the ends: they go first
  std::shared_ptr<SimEnd> a, b;
};

}  // namespace ndn_sim
