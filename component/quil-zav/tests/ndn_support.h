#pragma once
// Test stacks with their named-data part: each `NdnNode` is a TestStack (loopback UDP and
// TCP, its tunnel manager and real DatagramManager) with an NdnStack built over it. The
// stack's raw-data seam goes to the NDN channel manager; port-1 datagrams reach it
// through the real datagram manager. Dropping the node stops the NDN part (ending its
// sessions) before the stack closes.
//
//   auto a = ndn_test::NdnNode::open("a");
//   auto b = ndn_test::NdnNode::open("b");
//   b.store->add_now(id, bytes);
//   auto link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock_support.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/channel/channel.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/source.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/ndn/upload/group.h"
#include "quil_zav/tunnel/tcp.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace ndn_test {

namespace ndn = quil_zav::ndn;
using quil_base::objects::ChunkId;
using Bytes = std::vector<uint8_t>;

struct NdnOptions {
  ndn::NdnConfig config{};
  // Spawn the NDN timer at open; without it tests call `ndn->on_tick(now)` by hand.
  bool start_timer = false;
  // The chunk store; a new empty MemChunkStore when null (it is then `NdnNode::store`).
  std::shared_ptr<ndn::chunk::ChunkReader> store{};
  // The event handler; the default one when null.
  std::shared_ptr<ndn::NdnEventHandler> handler{};
  tunnel_test::TestStack::Options stack{};
};

class NdnNode {
 public:
  static NdnNode open(std::string_view label);
  static NdnNode open(std::string_view label, NdnOptions options);

  NdnNode() = default;
  NdnNode(NdnNode&&) noexcept = default;
  NdnNode& operator=(NdnNode&& o) noexcept;
  ~NdnNode() { shutdown(); }

  // Stops the NDN part and unplugs it from the stack; the stack stays open. Idempotent.
  void shutdown();

  // Runs on the stack's io thread what was queued there before this call, then what
  // that queued in turn, `rounds` deep.
  void drain(int rounds = 4) const;

  const quil_base::objects::DeviceId& id() const { return stack->id(); }
  const std::shared_ptr<ndn::channel::ChannelManager>& channels() const;
  // This node's channel to `peer`, made (with the peer's container) when absent.
  std::shared_ptr<ndn::channel::Channel> channel_to(const NdnNode& peer) const;

  tunnel_test::StackHandle stack;
  std::shared_ptr<ndn::NdnStack> ndn;
  // The node's MemChunkStore (null when the options gave another store).
  std::shared_ptr<ndn::chunk::MemChunkStore> store;
};

// A TCP tunnel `from` dials to `to`, both containers Active over it; the guards are
// held for as long as the caller keeps the result. nullopt (test failed) otherwise.
struct TcpLink {
  std::shared_ptr<quil_zav::tunnel::TcpTunnel> tunnel;
  tunnel_test::TunnelGuard from_container;
  std::optional<tunnel_test::TunnelGuard> to_container;
};
std::optional<TcpLink> bring_up_tcp(tunnel_test::TestStack& from, tunnel_test::TestStack& to);

// A download context offering a fixed list of sources: `sources_of` walks them in order,
// keeps those passing the filter and stops once `limit` are collected (a limit of 0
// behaves as 1). It counts the notifications it gets.
class FixedSources final : public ndn::DownloadContext, public std::enable_shared_from_this<FixedSources> {
 public:
  static std::shared_ptr<FixedSources> create(std::vector<ndn::DownloadSource> sources, uint64_t stamp = 1);
  // Every listed node as a source asked for the stream coding without values.
  static std::shared_ptr<FixedSources> of(std::initializer_list<const tunnel_test::TestStack*> nodes);
  std::shared_ptr<ndn::DownloadContext> clone_as_context() override;
  std::string referer() const override { return ""; }
  asio::awaitable<uint64_t> update_at() override;
  asio::awaitable<std::pair<std::vector<ndn::DownloadSource>, uint64_t>> sources_of(ndn::DownloadSourceFilter filter,
                                                                                    size_t limit) override;
  void on_new_session(const std::shared_ptr<ndn::ContentDownloadTask>&,
                      const std::shared_ptr<ndn::channel::DownloadSession>&, uint64_t) override;
  void on_drain(const std::shared_ptr<ndn::ContentDownloadTask>&, uint64_t) override;

  std::vector<ndn::DownloadSource> sources;
  uint64_t stamp = 1;
  std::atomic<int> sessions{0};
  std::atomic<int> drains{0};
};

using zav_test::pattern_bytes;

// Stores `data` in `node`'s MemChunkStore and returns its id.
ChunkId add_chunk(const NdnNode& node, const Bytes& data);

}  // namespace ndn_test
