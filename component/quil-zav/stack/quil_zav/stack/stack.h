#pragma once
// `ZavStack`: the transport stack of one local device. `open` binds its interfaces,
// signs the local device with the endpoints it bound, builds every component in a fixed
// order (key store, device cache, datagram manager, PN client, debug console listener,
// ping responder, SN client, tunnel and stream managers, named data) and then starts
// them; `close` stops them again, so a process (or a test) can open and close stacks
// as often as it likes and get its ports, threads and file descriptors back.
//
// The stack implements the host interfaces of every layer below it; components hold it
// weakly and upgrade per call (`from_weak`), never across a wait. The stack runs its
// own executor (an io_context on a small thread pool).
//
//   auto guard = ZavStack::open(device, key, StackOpenParams::make());
//   auto stack = guard->stack();
//   ... stack->stream_manager()->connect(...)
//   // dropping the guard closes the stack
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/stack/config.h"
#include "quil_zav/stream/host.h"

namespace quil_zav::datagram {
class DatagramManager;
}
namespace quil_zav::tunnel {
class TunnelManager;
}
namespace quil_zav::stream {
class StreamManager;
}
namespace quil_zav::sn::client {
class SnClientManager;
}
namespace quil_zav::pn::client {
class ProxyManager;
}
namespace quil_zav::ndn {
class NdnStack;
}
namespace quil_zav::debug {
class DebugPing;  // debug/ping.h
class DebugStub;  // debug/stub.h
}

namespace quil_zav::stack {

using quil_base::Error;
using quil_base::Result;
using quil_base::objects::DeviceId;

enum class StackState : uint8_t { Open, Closing, Closed };
// "Open", "Closing", "Closed".
std::string_view to_string(StackState s);

// Where the dispatch sends a received box, decided by its deciding package (the first
// package, or the second one behind a leading Exchange), tested in this order: tunnel
// kinds (0-5, 48, 64, 65), SN kinds (32-37), TCP-stream kinds (66, 67; 65 is already
// a tunnel kind), proxy kinds (80, 81). `Drop`: no package, only an Exchange, or any
// other kind (the NDN piece kinds, a second Exchange).
enum class BoxRoute : uint8_t { Tunnel, Sn, TcpStream, Proxy, Drop };
BoxRoute route_of(const protocol::PackageBox& box);
// "Tunnel", "Sn", "TcpStream", "Proxy", "Drop".
std::string_view to_string(BoxRoute r);

class ZavStack;


// What `open` returns: one strong reference to the stack. Dropping the last guard
// closes the stack (from the dropping thread; never drop it on one of the stack's own
// threads).
class StackGuard {
 public:
  explicit StackGuard(std::shared_ptr<ZavStack> stack);
  ~StackGuard();
  StackGuard(StackGuard&&) noexcept = default;
  StackGuard& operator=(StackGuard&&) noexcept;
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  const std::shared_ptr<ZavStack>& stack() const { return stack_; }
  ZavStack* operator->() const { return stack_.get(); }

 private:
  std::shared_ptr<ZavStack> stack_;
};

// The stack's parts (impl.h).
struct StackComponents;

class ZavStack : public std::enable_shared_from_this<ZavStack> {
 public:
  // Builds and starts the whole stack. Every step that can fail (configuration, binding,
  // signing, the debug console's bind) comes before the first thread starts; on a
  // failure everything built so far is released and the error returned.
  static Result<StackGuard> open(quil_base::objects::Device local, quil_base::crypto::PrivateKey key,
                                 StackOpenParams params);
  // A strong handle from a weak one; ErrorState "stack closed" once the stack closes.
  static Result<std::shared_ptr<ZavStack>> from_weak(const std::weak_ptr<ZavStack>& weak);

  // Stops the listeners, ends every stack task (they all wait on the stop signal beside
  // their timers), unbinds, drops the components and stops the executor. Idempotent.
  void close();
  StackState state() const;

  // ---- dispatch (called by the interfaces and the SN client) ----
  // A box from a UDP interface: a leading Exchange is verified (it must name this device
  // and be signed by its sender) and its key added, then the box goes to the component
  // of its route. Drop boxes are dropped with a debug line (InvalidInput).
  Result<void> on_udp_package_box(const protocol::PackageBox& box, const std::shared_ptr<interface::UdpInterface>& iface,
                                  const quil_base::base::Endpoint& from);
  // The first box of an accepted TCP connection: tunnel and TCP-stream routes go to the
  // tunnel manager; any other first box closes the connection.
  Result<void> on_tcp_package_box(std::shared_ptr<interface::AcceptInterface> iface, protocol::PackageBox first);
  // An SnCalled the SN client accepted: its payload is the caller's first box.
  Result<void> on_called(const protocol::SnCalled& called);

  // ---- accessors (valid while Open; empty handles once closed) ----
  const StackConfig& config() const;
  DeviceId local_device_id() const;
  // The local device as signed at open (bound endpoints, passive PN list).
  quil_base::objects::Device local_device() const;
  history::Keystore keystore() const;
  std::shared_ptr<finder::DeviceCache> device_cache() const;
  std::shared_ptr<interface::NetListener> net_listener() const;
  stream::IncreaseIdGenerator& sequence_generator() const;
  std::shared_ptr<tunnel::TunnelManager> tunnel_manager() const;
  std::shared_ptr<stream::StreamManager> stream_manager() const;
  std::shared_ptr<datagram::DatagramManager> datagram_manager() const;
  std::shared_ptr<pn::client::ProxyManager> proxy_manager() const;
  std::shared_ptr<sn::client::SnClientManager> sn_client() const;
  std::shared_ptr<ndn::NdnStack> ndn() const;
  // The debug console when the configuration has a debug entry.
  std::shared_ptr<debug::DebugStub> debug_stub() const;
  asio::any_io_executor executor() const;

  // Adds the SNs to the device cache and makes them the SN client's known list.
  void reset_known_sn_list(const std::vector<quil_base::objects::Device>& sns);

  // The stack's tasks wait through this: true once `d` passed on the project clock,
  // false as soon as the stack is closing (the task then ends).
  asio::awaitable<bool> sleep_or_stop(std::chrono::nanoseconds d) const;
  bool stopping() const { return state() != StackState::Open; }

  // "ZavStack{local:<id>}".
  std::string to_string() const;
  // The statistic line's text after "statistic: " (what the statistic task logs).
  std::string statistic() const;

  ~ZavStack();

 private:
  struct Impl;
  explicit ZavStack(std::unique_ptr<Impl> impl);
  // The components over the stack's host, installed in it: datagrams, proxies, the
  // debug console (bound, not serving) and ping responder, the SN client, the tunnel and
  // stream managers with their builders, then named data. Nothing runs yet.
  Result<StackComponents> build_components(StackOpenParams& params,
                                           const std::vector<quil_base::objects::Device>& passive_pn);
  // Starts what `build_components` made: the executor's threads, the interfaces, the
  // tunnel manager, the known SNs, the NDN timer, the console, the ping responder and
  // the statistic task. Nothing here can fail.
  void start(const StackComponents& c, const std::vector<quil_base::objects::Device>& known_sn);
  void finish_close();
  std::unique_ptr<Impl> impl_;
};

}  // namespace quil_zav::stack
