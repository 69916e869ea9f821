#pragma once
// The named-data client of named_data_client_bench, alike in the bench process and in
// the client process it starts (named_data_get_file): TcpOnly to the holder's chunk
// port, or ZavOnly over transport streams; one try per chunk; no local chunk manager
// (its port is one where nothing listens); the holder's device, as this client is to
// see it, put in the desc cache and the device store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/standard_object.h"
#include "quil_client/named_data_client.h"
#include "quil_testing/named_data/holder_node.h"

namespace ndc_bench {

inline quil_base::Result<std::shared_ptr<quil_client::NamedDataClient>> make_client(
    bool tcp_route, uint16_t chunk_port, uint16_t local_chunk_port, const std::filesystem::path& root,
    const quil_base::objects::Device& holder_seen) {
  using quil_client::NamedDataClient;
  auto holder_id = quil_base::objects::object_impl::device_id(holder_seen.desc);
  if (!holder_id) return std::unexpected(holder_id.error());
  auto cfg = quil_client::NamedDataClientConfig::make_default();
  cfg.meta_target = quil_meta_lib::MetaMinerTarget(quil_meta_lib::MetaMinerTarget::Formal{});
  auto me = quil_testing::named_data::PeerIdentity::make("bench-client", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"});
  cfg.peer_desc = std::make_pair(std::move(me.device), std::move(me.key));
  cfg.conn_strategy = tcp_route ? quil_client::ConnStrategy::TcpOnly : quil_client::ConnStrategy::ZavOnly;
  cfg.retry_count = 1;
  cfg.chunk_port = chunk_port;
  cfg.local_chunk_port = local_chunk_port;
  cfg.root = root;
  auto client = NamedDataClient::make(std::move(cfg));
  if (auto r = client->block_on(client->init()); !r) return std::unexpected(r.error());
  client->desc_cache().put(holder_id->object_id(), quil_base::objects::StandardObject(holder_seen));
  auto added = client->block_on([](NamedDataClient& c, quil_base::objects::Device d,
                                   quil_base::objects::DeviceId id) -> asio::awaitable<quil_base::Result<void>> {
    co_await c.device_store()->add(id, std::move(d));
    co_return quil_base::Result<void>{};
  }(*client, holder_seen, *holder_id));
  if (!added) return std::unexpected(added.error());
  return client;
}

}  // namespace ndc_bench
