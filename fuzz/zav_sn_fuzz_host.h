#pragma once
// The SN clients' host for the SN fuzz targets: a signed local device with its own key
// store, a device cache, the default SN settings and an io_context the target runs
// itself. No net listener unless the target sets one; no SnCalled hand-off unless a
// target overrides it.
#include <memory>

#include "quil_zav/sn/client/host.h"
#include "zav_fuzz_support.h"

namespace zav_fuzz {

class SnHost : public quil_zav::sn::client::SnClientHost {
 public:
  explicit SnHost(std::string_view label)
      : local(label, true, {ep("L4udp127.0.0.1:1")}), keystore_(local.key, local.signer(), {}) {}
  asio::any_io_executor executor() const override { return io.get_executor(); }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  obj::DeviceId local_device_id() const override { return local.id; }
  obj::Device local_device() const override { return local.device; }
  quil_base::crypto::Signer signer() const override { return local.signer(); }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return listener; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return cache; }
  const quil_zav::sn::client::SnPingConfig& sn_ping_config() const override { return ping_config; }
  const quil_zav::sn::client::SnCallConfig& sn_call_config() const override { return call_config; }
  quil_zav::sn::client::SnCalledHandoff called_handoff() const override { return {}; }

  Signed local;
  mutable asio::io_context io;
  std::shared_ptr<quil_zav::interface::NetListener> listener;
  std::shared_ptr<quil_zav::finder::DeviceCache> cache =
      std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{});
  quil_zav::sn::client::SnPingConfig ping_config;
  quil_zav::sn::client::SnCallConfig call_config;

 private:
  quil_zav::history::Keystore keystore_;
};

}  // namespace zav_fuzz
