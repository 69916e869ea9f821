/*
 * Builds NDN test nodes over TestStack, takes them down in a fixed order and links two stacks by
 * TCP. Opening a node starts the stack, builds the NDN part on its datagram manager and then gives
 * the stack the channel manager; shutdown undoes the last two steps. Setup errors are recorded as
 * test failures and return a partial, null or empty result, so callers must check before use.
 * FixedSources and add_chunk supply what a download needs: a constant source list and stored
 * bytes.
 */
#include "ndn_support.h"
#include "quil_testing/eventually.h"

#include <random>

namespace ndn_test {

NdnNode NdnNode::open(std::string_view label) { return open(label, NdnOptions()); }

NdnNode NdnNode::open(std::string_view label, NdnOptions options) {
  NdnNode n;
  n.stack = tunnel_test::TestStack::open(label, options.stack);
  // The same store goes to the node and to the NDN build, so chunks added through the node later
  // land in the store the stack was built with.
  if (!options.store) {
    n.store = ndn::chunk::MemChunkStore::create();
    options.store = n.store;
  }
  auto built = ndn::NdnStack::build(
      ndn::NdnHostParts{std::weak_ptr<quil_zav::tunnel::TunnelHost>(n.stack.shared()), n.stack->datagram_manager},
      options.config, options.store, options.handler);
  if (!built) {
    ADD_FAILURE() << "NdnStack::build: " << built.error().to_string();
    // The stack is open here but ndn is null, so channels() must not be called on this node.
    return n;
  }
  n.ndn = *built;
  n.stack->set_channels(n.ndn->channel_manager());
  if (options.start_timer) n.ndn->start_timer();
  return n;
}

// Shuts down before any member is replaced: a memberwise move would overwrite stack first, while
// the old NDN part still runs on it. The self check keeps a self-move from stopping the node.
NdnNode& NdnNode::operator=(NdnNode&& o) noexcept {
  if (this != &o) {
    shutdown();
    stack = std::move(o.stack);
    ndn = std::move(o.ndn);
    store = std::move(o.store);
  }
  return *this;
}

// Resetting ndn makes a second call, or one on a moved-from node, do nothing.
void NdnNode::shutdown() {
  if (ndn) {
    ndn->stop();
    if (stack) stack->set_channels(nullptr);
    ndn.reset();
  }
}

void NdnNode::drain(int rounds) const { clock_test::drain(*stack, rounds); }

const std::shared_ptr<ndn::channel::ChannelManager>& NdnNode::channels() const { return ndn->channel_manager(); }

std::shared_ptr<ndn::channel::Channel> NdnNode::channel_to(const NdnNode& peer) const {
  auto ch = channels()->create_channel(peer.stack->shared_device());
  if (!ch) ADD_FAILURE() << "create_channel: " << ch.error().to_string();
  return ch ? *ch : nullptr;
}

std::optional<TcpLink> bring_up_tcp(tunnel_test::TestStack& from, tunnel_test::TestStack& to) {
  using quil_testing::eventually;
  TcpLink link{nullptr, from.container_for(to), std::nullopt};
  auto created = link.from_container->create_tunnel_as<quil_zav::tunnel::TcpTunnel>(
      from.tcp_pair_to(to), quil_zav::tunnel::ProxyType::none());
  if (!created) {
    ADD_FAILURE() << "tcp tunnel not created: " << created.error().to_string();
    return std::nullopt;
  }
  link.tunnel = created->first;
  if (auto c = link.tunnel->connect(); !c) {
    ADD_FAILURE() << "tcp connect: " << c.error().to_string();
    return std::nullopt;
  }
  if (!eventually([&] { return link.tunnel->state().is_active() && link.from_container->state().is_active(); })) {
    ADD_FAILURE() << "tcp tunnel not active on the dialling side";
    return std::nullopt;
  }
  // Each poll looks the container up afresh and stores the guard in link, so success leaves
  // to_container filled.
  if (!eventually([&] {
        link.to_container = to.manager->container_of(from.id());
        return link.to_container && (*link.to_container)->state().is_active();
      })) {
    ADD_FAILURE() << "tcp tunnel not active on the answering side";
    return std::nullopt;
  }
  return link;
}

std::shared_ptr<FixedSources> FixedSources::create(std::vector<ndn::DownloadSource> sources, uint64_t stamp) {
  auto c = std::make_shared<FixedSources>();
  c->sources = std::move(sources);
  c->stamp = stamp;
  return c;
}

std::shared_ptr<FixedSources> FixedSources::of(std::initializer_list<const tunnel_test::TestStack*> nodes) {
  std::vector<ndn::DownloadSource> s;
  for (const auto* n : nodes) s.push_back({n->shared_device(), ndn::channel::ChunkCodingDesc::stream()});
  return create(std::move(s));
}

// Returns the same object, so the counters a test reads are the ones the download raises. The
// object must be owned by a shared_ptr, as create() ensures.
std::shared_ptr<ndn::DownloadContext> FixedSources::clone_as_context() { return shared_from_this(); }

asio::awaitable<uint64_t> FixedSources::update_at() { co_return stamp; }

asio::awaitable<std::pair<std::vector<ndn::DownloadSource>, uint64_t>> FixedSources::sources_of(
    ndn::DownloadSourceFilter filter, size_t limit) {
  std::vector<ndn::DownloadSource> out;
  for (const auto& s : sources) {
    if (!filter.check(s)) continue;
    out.push_back(s);
    // Tested after the push, which is why a limit of 0 still yields one source.
    if (out.size() >= limit) break;
  }
  co_return std::make_pair(std::move(out), stamp);
}

void FixedSources::on_new_session(const std::shared_ptr<ndn::ContentDownloadTask>&,
                                  const std::shared_ptr<ndn::channel::DownloadSession>&, uint64_t) {
  ++sessions;
}

void FixedSources::on_drain(const std::shared_ptr<ndn::ContentDownloadTask>&, uint64_t) { ++drains; }

// The id is computed from the bytes, so they match; a corrupted copy has to go through add_now
// directly. Needs a node with its own store, since node.store is null when the options supplied
// one.
ChunkId add_chunk(const NdnNode& node, const Bytes& data) {
  const ChunkId id = ChunkId::calculate(data).value();
  node.store->add_now(id, std::make_shared<const Bytes>(data));
  return id;
}

}  // namespace ndn_test
