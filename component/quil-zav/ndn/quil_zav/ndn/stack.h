#pragma once
// The named-data part of a transport stack: the chunk manager, the channel manager, the
// download and upload task trees, the event handler that serves Interests, and the NDN
// timer. Every NDN component holds it weakly and reaches the rest of the stack (executor,
// local device, tunnel manager, datagram manager) through it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/config.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"

namespace quil_zav::ndn {

namespace channel {
class Channel;
class ChannelManager;
}  // namespace channel
namespace chunk {
class ChunkManager;
class ChunkReader;
}  // namespace chunk
struct TaskRoots;
using quil_base::objects::DeviceId;
class NdnStack;

// What a stack does with an Interest that no upload session takes, and with a piece no
// download session takes.
class NdnEventHandler {
 public:
  virtual ~NdnEventHandler() = default;
  virtual asio::awaitable<quil_base::Result<void>> on_interest(std::shared_ptr<NdnStack> stack,
                                                               channel::Interest interest,
                                                               std::shared_ptr<channel::Channel> channel) = 0;
  virtual quil_base::Result<void> on_unmatched_piece_data(std::shared_ptr<NdnStack> stack,
                                                          const channel::PieceData& piece,
                                                          std::shared_ptr<channel::Channel> channel) = 0;
};

// The default handler lives with the named-data utilities (utils/ndn/event.h); the
// name stays here for the callers of the NDN layer.
}  // namespace quil_zav::ndn
namespace quil_zav::utils::ndn {
class DefaultNdnEventHandler;
}
namespace quil_zav::ndn {
using DefaultNdnEventHandler = quil_zav::utils::ndn::DefaultNdnEventHandler;

// The parts of the transport the NDN part runs on.
struct NdnHostParts {
  std::weak_ptr<quil_zav::tunnel::TunnelHost> host;
  std::shared_ptr<datagram::DatagramManager> datagrams;
};

class NdnStack : public std::enable_shared_from_this<NdnStack> {
 public:
  // Chunk manager over `store` (an empty MemChunkStore when null), channel manager (binds
  // port 1), task roots; `handler` defaults to DefaultNdnEventHandler. The configuration
  // is checked first.
  static quil_base::Result<std::shared_ptr<NdnStack>> build(NdnHostParts parts, NdnConfig config,
                                                            std::shared_ptr<chunk::ChunkReader> store = nullptr,
                                                            std::shared_ptr<NdnEventHandler> handler = nullptr);
  // Spawns the timer task once.
  void start_timer();
  // Stops the timer and the channel manager's receive task.
  void stop();
  // One timer step: a maintenance pass when more than `maintain_interval` passed since the
  // last one (the first tick included), then the channels' tick.
  void on_tick(uint64_t now);

  asio::any_io_executor executor() const { return executor_; }
  const DeviceId& local_device_id() const { return local_; }
  const NdnConfig& config() const { return config_; }
  std::shared_ptr<quil_zav::tunnel::TunnelHost> host() const { return host_.lock(); }
  std::shared_ptr<quil_zav::tunnel::TunnelManager> tunnel_manager() const;
  const std::shared_ptr<datagram::DatagramManager>& datagram_manager() const { return datagrams_; }
  const std::shared_ptr<chunk::ChunkManager>& chunk_manager() const { return chunks_; }
  const std::shared_ptr<channel::ChannelManager>& channel_manager() const { return channels_; }
  const std::shared_ptr<TaskRoots>& roots() const { return roots_; }
  const std::shared_ptr<NdnEventHandler>& event_handler() const { return handler_; }

  // The timer's sleep after a tick that took `cost`: none once the tick took the whole
  // interval or longer, so a slow tick is followed by the next one at once.
  static microseconds tick_delay(uint64_t cost_us, microseconds tick);
  // Called at the end of every `on_tick` with its `now` (tests follow the timer with it).
  void set_tick_observer(std::function<void(uint64_t)> observer);
  // Ticks run so far, and maintenance passes among them.
  uint64_t tick_count() const { return ticks_.load(); }
  uint64_t maintain_count() const { return maintains_.load(); }

 private:
  NdnStack(NdnHostParts parts, NdnConfig config, asio::any_io_executor ex, DeviceId local);
  static asio::awaitable<void> timer_task(std::shared_ptr<NdnStack> self);

  std::weak_ptr<quil_zav::tunnel::TunnelHost> host_;
  std::shared_ptr<datagram::DatagramManager> datagrams_;
  const NdnConfig config_;
  asio::any_io_executor executor_;
  const DeviceId local_;
  std::shared_ptr<chunk::ChunkManager> chunks_;
  std::shared_ptr<channel::ChannelManager> channels_;
  std::shared_ptr<TaskRoots> roots_;
  std::shared_ptr<NdnEventHandler> handler_;
  std::atomic<uint64_t> last_maintain_{0};
  std::atomic<bool> timer_started_{false};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<asio::steady_timer> timer_;
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> maintains_{0};
  mutable std::mutex observer_mu_;
  std::function<void(uint64_t)> observer_;
};

}  // namespace quil_zav::ndn

// After the NDN layer above: the default handler derives from NdnEventHandler.
#include "quil_zav/utils/ndn/event.h"
