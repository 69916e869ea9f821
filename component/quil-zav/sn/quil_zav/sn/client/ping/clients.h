#pragma once
// `PingClients`: the stack's set of SN ping clients. It ranks the SNs it may stay
// online at by XOR distance to the local device id (nearest first), runs one
// `PingClient` at a time, routes the SN's answers and forwarded calls to it, drives its
// timer, and says which local `Device` to announce.
//
// Answers count only when they come from the SN the client works for: the box's remote
// (the owner of the session key) and the package's `sn_peer_id` must both be that SN.
//
// Starting: `start` makes a client for the nearest SN (Connecting); Online once it is
// online; when it goes or starts Offline the next SN in order gets a client; a whole pass
// without success ends in Stopped. The stack never starts the set; tests do.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/ping/client.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::sn::client::ping {

using ClientHandle = std::shared_ptr<PingClient>;

struct PingClients_State {
  struct Init {
    types::WaiterList waiters;
  };
  struct Connecting {
    types::WaiterList waiters;
    ClientHandle client;
    // Position in the SN order and how many SNs this pass has tried.
    size_t order_pos = 0;
    size_t tried = 0;
  };
  struct Online {
    types::WaiterList waiters;
    ClientHandle client;
    size_t order_pos = 0;
  };
  struct Stopped {};
  using Value = std::variant<Init, Connecting, Online, Stopped>;
};

// What `PingClients::status` reports.
enum class PingClientsStatus : uint8_t { Init = 0, Connecting = 1, Online = 2, Stopped = 3 };

class PingClients : public std::enable_shared_from_this<PingClients> {
 public:
  using State = PingClients_State;

  // SN devices without an id are left out of the order (logged).
  static std::shared_ptr<PingClients> make(std::weak_ptr<SnClientHost> stack,
                                           std::shared_ptr<tunnel::TempSeqGenerator> gen_seq,
                                           std::shared_ptr<interface::NetListener> net_listener,
                                           std::shared_ptr<SnCache> cache, std::vector<Device> sn_list, Device local);
  PingClients(const PingClients&) = delete;
  PingClients& operator=(const PingClients&) = delete;

  // "PingClients{local:<id>}"
  std::string to_string() const;
  // (position in the SN list, SN id), nearest first.
  const std::vector<std::pair<size_t, DeviceId>>& sn_order() const { return sn_order_; }
  // The device the current client re-signed last; the one given at creation otherwise.
  Device local_device() const;
  PingClientsStatus status() const;
  bool is_online() const { return status() == PingClientsStatus::Online; }
  // The client of Connecting or Online.
  ClientHandle current_client() const;

  // `box_remote` is the remote of the box the package came in.
  void on_ping_resp(const protocol::SnPingResp& resp, const DeviceId& box_remote, const Endpoint& from,
                    const std::shared_ptr<interface::UdpInterface>& iface);
  // Answers an accepted SnCalled with SnCalledResp (result 0, same seq) under the
  // received box's key, then hands it to the stack.
  void on_called(const protocol::SnCalled& called, const protocol::PackageBox& received, const Endpoint& from,
                 const std::shared_ptr<interface::UdpInterface>& iface);
  void on_time_escape(uint64_t now);

  // Starts pinging the nearest SN; nothing unless in Init with a non-empty order.
  void start();
  // Online once a client is online, Offline when every SN failed; "user canceled"
  // after a stop; ErrorState "ping clients not started" before `start`.
  asio::awaitable<Result<SnStatus>> wait_online();
  void stop();

 private:
  PingClients(std::weak_ptr<SnClientHost> stack, std::shared_ptr<tunnel::TempSeqGenerator> gen_seq,
              std::shared_ptr<interface::NetListener> net_listener, std::shared_ptr<SnCache> cache,
              std::vector<Device> sn_list, Device local, DeviceId local_id);

  // A client for the SN at `order_pos`, announcing `local`.
  Result<ClientHandle> make_client(size_t order_pos, const Device& local);
  void run_client(const ClientHandle& client);
  void on_client_status(const ClientHandle& client, const Result<SnStatus>& status);
  void on_client_offline(const std::weak_ptr<PingClient>& client);
  // Moves on to the SN after `pos` (or ends the pass); under the lock.
  ClientHandle advance_locked(size_t pos, size_t tried, const Device& local, types::WaiterList waiters);

  std::weak_ptr<SnClientHost> stack_;
  std::shared_ptr<tunnel::TempSeqGenerator> gen_seq_;
  std::shared_ptr<interface::NetListener> net_listener_;
  std::shared_ptr<SnCache> cache_;
  std::vector<Device> sn_list_;
  std::vector<std::pair<size_t, DeviceId>> sn_order_;
  Device local_;
  DeviceId local_id_;
  std::string text_;

  mutable std::shared_mutex mu_;
  State::Value state_{State::Init{}};
};

}  // namespace quil_zav::sn::client::ping
