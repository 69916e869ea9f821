#pragma once
// `StreamHost`: what streams, their manager and the stream builders need of the stack
// above them: the executor, the local device and key store, the device cache, the
// tunnel layer (its manager and its host), the stream manager, the stream group of the
// configuration, the stream id counter and the SN and PN clients the builders use.
// Streams hold it weakly (`std::weak_ptr<StreamHost>`) and upgrade it per call, never
// across a wait. The stack implements it; `BasicStreamHost` assembles one from a
// tunnel host for stacks (and tests) that have one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/types.h"

namespace quil_zav::tunnel {
class TunnelManager;
}

namespace quil_zav::stream {

class StreamManager;  // stream/manager.h

using quil_base::objects::Device;
using quil_base::objects::DeviceId;

// The stack's stream local-id counter: one shared 32-bit atomic. `generate` adds 1 and
// returns the new value (it wraps); the stream manager skips 0 and ids still in use.
class IncreaseIdGenerator {
 public:
  explicit IncreaseIdGenerator(uint32_t seed = 0) : next_(seed) {}
  IncreaseId generate() { return IncreaseId(next_.fetch_add(1, std::memory_order_relaxed) + 1); }

 private:
  std::atomic<uint32_t> next_;
};

class StreamHost {
 public:
  virtual ~StreamHost() = default;

  virtual asio::any_io_executor executor() const = 0;
  virtual DeviceId local_device_id() const = 0;
  // The local device as the SN ping clients currently announce it (signed); first
  // packages carry it.
  virtual Device local_device() const = 0;
  virtual history::Keystore keystore() const = 0;
  virtual std::shared_ptr<finder::DeviceCache> device_cache() const = 0;
  // The local interfaces (the reverse connector lists the TCP listeners).
  virtual std::shared_ptr<interface::NetListener> net_listener() const = 0;
  virtual std::shared_ptr<tunnel::TunnelManager> tunnel_manager() const = 0;
  // The tunnel layer's view of the same stack; nullptr once it is gone.
  virtual std::shared_ptr<tunnel::TunnelHost> tunnel_host() const = 0;
  // The stack's one stream manager; nullptr before it is installed.
  virtual std::shared_ptr<StreamManager> stream_manager() const = 0;
  virtual const StreamConfig& config() const = 0;
  virtual IncreaseIdGenerator& sequence_generator() const = 0;
  // The SN and PN clients as the builders use them; nullptr where the stack has none.
  virtual std::shared_ptr<tunnel::builder::BuilderSnSeam> sn() const = 0;
};

// A stream host over a tunnel host: the tunnel host gives executor, identity, key
// store, device cache, interfaces and tunnel manager; the SN seam (optional) gives the
// announced local device, else the tunnel host's. The stream manager is installed
// after creation (it is made from the host's weak handle).
class BasicStreamHost : public StreamHost, public std::enable_shared_from_this<BasicStreamHost> {
 public:
  static std::shared_ptr<BasicStreamHost> create(std::weak_ptr<tunnel::TunnelHost> tunnel_host, StreamConfig config,
                                                 std::shared_ptr<tunnel::builder::BuilderSnSeam> sn = nullptr,
                                                 uint32_t id_seed = 0);

  void set_stream_manager(std::shared_ptr<StreamManager> manager);
  // Drops the stream manager (breaks the host -> manager -> streams cycle on close).
  void clear_stream_manager();

  asio::any_io_executor executor() const override { return executor_; }
  DeviceId local_device_id() const override { return local_id_; }
  Device local_device() const override;
  history::Keystore keystore() const override { return keystore_; }
  std::shared_ptr<finder::DeviceCache> device_cache() const override;
  std::shared_ptr<interface::NetListener> net_listener() const override;
  std::shared_ptr<tunnel::TunnelManager> tunnel_manager() const override;
  std::shared_ptr<tunnel::TunnelHost> tunnel_host() const override { return tunnel_host_.lock(); }
  std::shared_ptr<StreamManager> stream_manager() const override;
  const StreamConfig& config() const override { return config_; }
  IncreaseIdGenerator& sequence_generator() const override { return ids_; }
  std::shared_ptr<tunnel::builder::BuilderSnSeam> sn() const override { return sn_; }

 private:
  BasicStreamHost(std::weak_ptr<tunnel::TunnelHost> tunnel_host, const tunnel::TunnelHost& live, StreamConfig config,
                  std::shared_ptr<tunnel::builder::BuilderSnSeam> sn, uint32_t id_seed);

  std::weak_ptr<tunnel::TunnelHost> tunnel_host_;
  asio::any_io_executor executor_;
  DeviceId local_id_;
  history::Keystore keystore_;
  StreamConfig config_;
  std::shared_ptr<tunnel::builder::BuilderSnSeam> sn_;
  mutable IncreaseIdGenerator ids_;
  mutable std::mutex mu_;
  std::shared_ptr<StreamManager> manager_;
};

}  // namespace quil_zav::stream
