// The named-data part of the stack: the NDN stack built over the stack's host, with the
// chunk store and event handler the open parameters give (or the defaults).
#include <string>

#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/stack/impl.h"
#include "quil_zav/utils/ndn/mem_store.h"

namespace quil_zav::stack {

Result<std::shared_ptr<ndn::NdnStack>> build_ndn(const std::shared_ptr<StackHost>& host,
                                                 std::shared_ptr<datagram::DatagramManager> datagrams,
                                                 std::shared_ptr<ndn::chunk::ChunkReader> store,
                                                 std::shared_ptr<ndn::NdnEventHandler> handler) {
  const auto& config = host->config();
  if (!store) {
    // A debug entry's store is the one the console fills: the chunk manager serves it.
    if (config.debug && config.debug->chunk_store)
      store = config.debug->chunk_store;
    else
      store = utils::ndn::MemChunkStore::create();
  }
  // The raw cache folder is a field of the stack's configuration; the NDN group carries
  // it to the chunk manager.
  ndn::NdnConfig ndn_config = config.ndn;
  ndn_config.raw_cache_path = config.raw_cache_path;
  // A null handler: the NDN stack's default (serves what the store or a verified cache
  // holds).
  return ndn::NdnStack::build(ndn::NdnHostParts{std::weak_ptr<tunnel::TunnelHost>(host), std::move(datagrams)},
                              std::move(ndn_config), std::move(store), std::move(handler));
}

std::string ndn_statistic(const std::shared_ptr<ndn::NdnStack>& ndn) {
  std::string channels = ndn->channel_manager() ? ndn->channel_manager()->statistic()
                                                : "ChannelCount: 0, UploadSessionCount:0, DownloadSessionCount:0";
  std::string chunks = ndn->chunk_manager() ? ndn->chunk_manager()->statistic() : "ChunkCacheCount: 0, UsedMem: 0";
  // The line writes the cache count without a blank after its colon.
  constexpr std::string_view kSpaced = "ChunkCacheCount: ";
  if (chunks.starts_with(kSpaced)) chunks = "ChunkCacheCount:" + chunks.substr(kSpaced.size());
  return channels + ", " + chunks;
}

}  // namespace quil_zav::stack
