#pragma once
// What the stack tests share: a local identity (key pair and a device whose body asks
// for loopback UDP and TCP on port 0), opening a real ZavStack with it, running a
// coroutine on the stack's executor, and the sockets the process holds as the kernel
// lists them (/proc/net, matched to /proc/self/fd by inode).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <compare>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quil_testing/eventually.h"
#include "quil_base/crypto/private_key.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/ping/clients.h"
#include "quil_zav/stack/stack.h"
#include "zav_test_util.h"

namespace stack_test {

using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_zav::stack::StackGuard;
using quil_zav::stack::StackOpenParams;
using quil_zav::stack::ZavStack;

struct LocalIdentity {
  quil_base::crypto::PrivateKey key;
  Device device;
  DeviceId id;

  // `endpoints` are what the body asks to bind.
  static LocalIdentity make(std::string_view label,
                            std::vector<std::string> endpoints = {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"});
};

// `me`'s device with its body signed by its own key (what peers and SNs publish).
Device signed_device(const LocalIdentity& me);

quil_base::Result<StackGuard> open_stack(const LocalIdentity& me, StackOpenParams params = StackOpenParams::make());

// Runs `op` on the stack's executor; nullopt when it took longer than `limit`.
template <class T>
std::optional<T> run_on(const ZavStack& s, asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  auto f = asio::co_spawn(s.executor(), std::move(op), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

using quil_testing::eventually;

// The stack as the host of a ping set of its own SN client (the stack starts none). An
// SnCalled it receives is taken and left alone.
class StackSnHost final : public quil_zav::sn::client::SnClientHost {
 public:
  explicit StackSnHost(std::shared_ptr<ZavStack> s) : s_(std::move(s)) {}
  asio::any_io_executor executor() const override { return s_->executor(); }
  quil_zav::history::Keystore keystore() const override { return s_->keystore(); }
  DeviceId local_device_id() const override { return s_->local_device_id(); }
  Device local_device() const override { return s_->local_device(); }
  quil_base::crypto::Signer signer() const override { return s_->keystore().signer(); }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return s_->net_listener(); }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return s_->device_cache(); }
  const quil_zav::sn::client::SnPingConfig& sn_ping_config() const override { return s_->config().sn_ping; }
  const quil_zav::sn::client::SnCallConfig& sn_call_config() const override { return s_->config().sn_call; }
  // An SnCalled goes to the stack, as the stack's own SN client hands it over.
  quil_zav::sn::client::SnCalledHandoff called_handoff() const override {
    return [weak = std::weak_ptr<ZavStack>(s_)](const quil_zav::protocol::SnCalled& called,
                                                 const quil_zav::protocol::PackageBox&) -> quil_base::Result<void> {
      auto s = weak.lock();
      if (!s) return quil_base::err(quil_base::ErrorCode::ErrorState, "stack gone");
      return s->on_called(called);
    };
  }

 private:
  std::shared_ptr<ZavStack> s_;
};

// Starts the stack's SN client pinging `sn`, through `host`.
std::shared_ptr<quil_zav::sn::client::ping::PingClients> ping_sn(const std::shared_ptr<StackSnHost>& host,
                                                                 const std::shared_ptr<ZavStack>& s, const Device& sn);

size_t count_entries(const char* dir);
size_t fd_count();
size_t thread_count();

// One socket of this process as /proc/net lists it.
struct KernelSocket {
  std::string proto;  // "udp", "tcp", "udp6", "tcp6"
  uint16_t local_port = 0;
  bool listening = false;  // TCP state 0A
  friend auto operator<=>(const KernelSocket&, const KernelSocket&) = default;
  friend bool operator==(const KernelSocket&, const KernelSocket&) = default;
};

std::set<unsigned long> socket_inodes();

// The bound UDP sockets and listening TCP sockets of this process (connected TCP
// sockets left out).
std::set<KernelSocket> bound_sockets();

// A table of nftables rules of this process, while it lives: `family` ("ip", "inet"),
// a name made unique by the pid, and `body` (its chains and rules). Installed only as
// root; `error()` tells why not ("not root", or nft's own words), empty once installed.
class NftTable {
 public:
  NftTable(std::string family, std::string_view name, const std::string& body);
  ~NftTable();
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string family_;
  std::string table_;
  bool installed_ = false;
  std::string error_;
};

// The configuration of an end that does what the rules promise and no more: the tunnel
// and stream groups of `tunnel_test::promised_only` and `stream_test::promised_only_streams`.
void promised_only(quil_zav::stack::StackConfig& c,
                   std::chrono::milliseconds recycle = std::chrono::milliseconds(60000));

}  // namespace stack_test
