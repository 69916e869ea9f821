#pragma once
// Fixtures of the interface-layer tests: key stores for real identities, synthetic
// device ids, and signed devices.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quil_zav/interface/host.h"
#include "quil_zav/interface/udp.h"

#include "quil_base/crypto/signer.h"
#include "quil_zav/history/keystore.h"
#include "zav_test_util.h"

namespace iface_test {

using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SynTunnel;
using quil_zav::history::Keystore;
using quil_zav::history::KeystoreConfig;

Keystore make_keystore(const quil_base::crypto::PrivateKey& key, KeystoreConfig config = {});

// A device id that differs from every other index, without making a device.
DeviceId synthetic_id(uint32_t n);

// Runs a no-op on `io` and waits for it (bounded only against a hang): whatever its
// thread was running at the call, a coroutine's steps up to its next wait included, has
// finished.
bool io_round_trip(asio::io_context& io);

DeviceId device_id_of(const Device& d);

// A session key as the remote would send it.
SessionKey random_session_key();

// A device of its own key with its key store: one side of a test pair.
struct Identity {
  quil_base::crypto::PrivateKey key;
  Device device;
  DeviceId id;
  SharedDevice shared;
  Keystore keystore;

  static Identity make(std::string_view label, const quil_base::crypto::PrivateKey& key, KeystoreConfig config = {});
};

// An identity whose device body is signed by its own key, as peers publish it: the
// tunnel layer believes such a device.
Identity signed_identity(std::string_view label);

// A SynTunnel from `from` to `to`, sent now: a receiver refuses an Exchange whose send
// time is far from its node time.
SynTunnel make_syn(const Identity& from, const DeviceId& to, uint32_t seq = 7);

// The box a sender builds for `to` under `key`: a signed Exchange first while the key
// is Unconfirmed, then a SynTunnel.
PackageBox syn_box(const Identity& from, const DeviceId& to, const quil_zav::history::FoundKey& key,
                   uint32_t seq = 7);

// A recording stack: boxes, raw data and accepted connections land in lists that tests
// wait on. Like the stack, it records the key of a box that opens with an Exchange.
class FakeHost : public quil_zav::interface::InterfaceHost, public std::enable_shared_from_this<FakeHost> {
 public:
  struct UdpBox {
    PackageBox box;
    Endpoint from;
  };
  struct Raw {
    std::vector<uint8_t> data;
    quil_zav::history::FoundKey key;
    Endpoint from;
    // Handed on this host's executor thread.
    bool on_executor = false;
  };

  explicit FakeHost(const Identity& me);
  // Closes (below) unless that already happened.
  ~FakeHost() override;
  // Stops the executor and joins its thread: once this returns, no handler of this host
  // runs any more. Called from the executor's own thread, which cannot join itself, the
  // thread is left to finish its handler instead, and the process joins it before
  // it exits. Later calls do nothing.
  void close();
  // What the process does at exit for the hosts: waits (a bound in case one is kept for
  // good) until every host is gone, then joins the runners left to finish. For a
  // process that ends with `_exit`, which runs no exit handler.
  static void join_ended_runners();

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface>,
                                             const Endpoint& from) override;
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                                          std::shared_ptr<quil_zav::interface::UdpInterface>,
                                          const Endpoint& from) override;
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> iface,
                                             PackageBox first) override;
  Keystore keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return first_box_timeout_; }

  // Waits (real time, bounded only against a hang) until `pred` holds over the recorded
  // lists.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, limit, [&] { return pred(); });
  }

  // Waits until what was handed to this host's executor before the call has run. A box
  // that opens a key is checked there, off the receive thread, so a box received after
  // it that needs no check reaches the host first: a test that waited for such a later
  // box settles the host before it counts what came before.
  bool settle(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

  std::mutex mu;
  std::vector<UdpBox> udp_boxes;
  std::vector<Raw> raws;
  std::vector<std::pair<std::shared_ptr<quil_zav::interface::AcceptInterface>, PackageBox>> tcp_boxes;
  std::chrono::milliseconds first_box_timeout_{5000};
  // Runs on the receiving thread for each raw datagram, before it is recorded.
  std::function<void()> raw_hook;
  std::shared_ptr<asio::io_context> io_ptr_ = std::make_shared<asio::io_context>();
  asio::io_context& io_ = *io_ptr_;

 private:
  template <class F>
  void push(F f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv_.notify_all();
  }
  Keystore keystore_;
  DeviceId id_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::condition_variable cv_;
  std::thread runner_;
  // Set by the runner as the last thing it does.
  std::shared_ptr<std::atomic<bool>> ended_;
  std::once_flag closed_;
};

// Whether an IPv6 UDP socket binds on ::1 here.
bool ipv6_loopback_available();

// What a node sent back on a TCP connection: its bytes, and whether it closed it.
struct Heard {
  size_t bytes = 0;
  bool closed = false;
};
// Reads until the node closed the connection or sent `enough` bytes (bounded in real
// time by a limit only a hang reaches).
Heard hear(asio::ip::tcp::socket& s, size_t enough);

}  // namespace iface_test
