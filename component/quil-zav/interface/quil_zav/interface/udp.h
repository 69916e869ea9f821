#pragma once
// `UdpInterface`: one bound UDP socket of a stack. One thread per interface blocks in
// receive (or the stack's executor receives, when the socket is ready) and hands boxes
// and raw data upward; any thread sends, and a send that would block fails instead of
// waiting.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/interface/host.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/types/log_limit.h"

namespace quil_platform::socket {
struct OutDatagram;
}

namespace quil_zav::interface {

// The interface group of the stack configuration.
struct InterfaceConfig {
  // Receive buffer requested for every UDP socket; a refusal is ignored.
  uint64_t udp_recv_buffer = 52428800;
  // Simulated loss: a datagram is dropped (and reported sent) when a random byte is
  // below this value.
  uint8_t sim_loss = 0;
  // The interface carries SN traffic only.
  bool udp_sn_only = false;
  // Runs of datagrams of one length to one address leave in one segmented send, and the
  // kernel may hand runs from one sender as one receive (UDP segmentation offload and
  // receive coalescing), where the system allows: each datagram on the wire is the same,
  // the stack is passed once a run. Off: every datagram is sent and taken alone.
  bool udp_offload = true;
  // The socket is watched in the stack executor's reactor and received on the executor:
  // a datagram reaches the task waiting for it without a second thread woken, as a
  // kernel TCP socket's data does (on loopback a request and its reply took a third less
  // time than through a thread of the interface's own, and a bulk flow was no slower).
  // On: each interface receives on a thread of its own, blocked in the receive call.
  bool udp_receive_thread = false;
  // Threads beside the receiving one that decrypt and decode the datagrams of a large
  // receive batch; the boxes still reach the stack one after the other, in the order
  // they came. 0: the receiving thread opens every datagram itself. Off by default: on
  // a veth flow the hand-offs (a wake-up a batch, payloads allocated on one thread and
  // freed on another) cost the receiver more than the opening they took over, and the
  // flow ran no faster.
  size_t udp_open_workers = 0;
  // On: package-stream sends are encoded and encrypted by their caller and handed to a
  // send thread of the interface, which makes the system calls, so the stack's thread,
  // which writes and takes acknowledgements, does not also carry the system's send work
  // (on a veth pair that includes the peer's receive); the thread is woken only when it
  // sleeps. A burst of a few datagrams (an acknowledgement) is sent by its caller while
  // the thread has nothing in hand. On by default since the stack runs on one thread.
  // Off: the caller sends.
  bool udp_send_thread = true;
  // A received Exchange whose send time lies further than this from node time is
  // refused; within it, one Exchange opens a tunnel endpoint for one remote address.
  // At least the clock offset at which the key store still recognises a peer's mix
  // hashes (history::kAcceptedClockOffset), so the record refuses no peer the keys admit.
  std::chrono::nanoseconds exchange_window = history::kAcceptedClockOffset;
  // Exchanges remembered for that rule at most.
  size_t exchange_record_cap = 65536;
};

enum class UpdateOuterResult : uint8_t { None = 0, Update = 1, Reset = 2 };

// The biggest datagram the receive loop accepts; larger ones are dropped.
inline constexpr size_t kMaxDatagram = kBoxBufferSize;

class UdpInterface : public std::enable_shared_from_this<UdpInterface> {
 public:
  // Binds `local` (IPv6 and area Default bind the unspecified address of their family).
  static Result<std::shared_ptr<UdpInterface>> bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                    std::optional<uint16_t> mapping_port, InterfaceConfig config);
  ~UdpInterface();
  UdpInterface(const UdpInterface&) = delete;
  UdpInterface& operator=(const UdpInterface&) = delete;

  // Starts the receive thread; it holds the host weakly.
  void start(std::weak_ptr<InterfaceHost> host);
  // Ends the receive thread and closes the socket; later sends fail. Safe from any
  // thread, the receive thread included, and more than once.
  void stop();

  // As configured (port 0 stays 0); `bound_port` is the port the system gave.
  Endpoint local() const;
  uint16_t bound_port() const { return bound_port_; }
  std::optional<Endpoint> outer() const;
  std::optional<uint16_t> mapping_port() const { return mapping_port_; }
  const InterfaceConfig& config() const { return config_; }
  // Bursts the send thread has sent so far; 0 without one.
  uint64_t send_thread_bursts() const;
  UpdateOuterResult update_outer(const Endpoint& outer);

  Result<size_t> send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box, const Endpoint& remote);
  // Each box as send_box_to would send it (one datagram each, in order), in few system
  // calls. `sent` (as long as `boxes`) gets the bytes of each datagram that went out, 0
  // for a box that could not be encoded or sent; the others are still tried. Returns the
  // first failure.
  std::optional<quil_base::Error> send_boxes_to(const PackageBoxEncodeContext& ctx, std::span<const PackageBox> boxes,
                                     const Endpoint& remote, std::span<size_t> sent);
  // SessionData packages, each alone in a box under `key` (no key block, encrypted), as
  // send_boxes_to sends such boxes, without making them. Same `sent` and result, but
  // with the send thread (InterfaceConfig::udp_send_thread) the datagrams leave on that
  // thread: `sent` then counts what was handed to it, and a datagram the system refuses
  // later is lost as one lost on the path would be (and logged by the interface).
  std::optional<quil_base::Error> send_session_data_to(const protocol::SessionKey& key,
                                                       std::span<const protocol::SessionData> packages,
                                                       const Endpoint& remote, std::span<size_t> sent);
  using SendCallback = std::function<void(const UdpInterface&, const Endpoint&, const Result<size_t>&)>;
  // Encodes once and sends to every endpoint of this interface's IP version; returns
  // how many were sent to. Send errors reach only the callback.
  Result<size_t> send_box_mult(const PackageBox& box, const PackageBoxEncodeContext& ctx,
                               const std::vector<Endpoint>& remotes, const SendCallback& callback);
  // `buf` begins with 8 bytes reserved for the mix hash; the whole buffer is sent.
  Result<size_t> send_raw_data(const protocol::SessionKey& key, std::span<uint8_t> buf, const Endpoint& remote);
  // Several such buffers, in order, in few system calls. A datagram that cannot be sent
  // is dropped and the next one tried, as separate sends would; returns the bytes of
  // those that went out.
  Result<size_t> send_raw_data_many(const protocol::SessionKey& key, std::span<const std::span<uint8_t>> bufs,
                                    const Endpoint& remote);
  Result<size_t> send_to(std::span<const uint8_t> data, const Endpoint& remote);

  // One received datagram (the receive thread's path; tests call it directly).
  void on_recv(const std::shared_ptr<InterfaceHost>& host, std::span<uint8_t> datagram, const Endpoint& from);

  // A received datagram once opened (its key looked up, the box decrypted and decoded),
  // before it is handed to the host: on_recv is `deliver(open(..))`. Opening takes no
  // lock of the interface and changes nothing that delivery reads, so the datagrams of
  // a batch may be opened on several threads and delivered in order (udp.cpp).
  struct Opened {
    // Raw data under a known key: the bytes behind the mix hash.
    std::optional<history::FoundKey> raw_key;
    std::span<uint8_t> raw;
    // A decoded box (neither set: the datagram was dropped, its line written).
    std::optional<PackageBox> box;
  };
  Opened open(const std::shared_ptr<InterfaceHost>& host, std::span<uint8_t> datagram, const Endpoint& from);
  // The same under `keystore`, the host's (a receive batch asks the host for it once).
  Opened open(const history::Keystore& keystore, std::span<uint8_t> datagram, const Endpoint& from);
  void deliver(const std::shared_ptr<InterfaceHost>& host, Opened&& opened, const Endpoint& from);

  // "UdpInterface {local:<endpoint>}"
  std::string to_string() const;

  struct Core;

 private:
  UdpInterface(std::shared_ptr<Core> core, Endpoint local, std::optional<Endpoint> outer,
               std::optional<uint16_t> mapping_port, InterfaceConfig config, uint16_t bound_port);
  // Receives on `ex` (see InterfaceConfig::udp_receive_thread); false when the socket
  // cannot be watched there.
  bool start_on(const asio::any_io_executor& ex, std::weak_ptr<InterfaceHost> host);
  static void recv_loop(std::shared_ptr<Core> core, std::weak_ptr<UdpInterface> self,
                        std::weak_ptr<InterfaceHost> host);
  bool sim_drop() const;
  // Encodes `count` boxes with `encode(i, region)` (a Result<UnsealedUdpBox>; a failure
  // skips that box) and sends them in order, sealed a burst at a time: the body of
  // send_boxes_to and send_session_data_to.
  // `queued`: through the send thread, when the interface has one (see
  // InterfaceConfig::udp_send_thread).
  template <class Encode>
  std::optional<quil_base::Error> send_encoded(size_t count, Encode&& encode, const Endpoint& remote,
                                               std::span<size_t> sent, bool queued);
  // Sends the datagrams to one socket address in order, in few system calls. A datagram
  // that cannot be sent is dropped and the next one tried, as separate sends would:
  // `sent[i]` gets each one's bytes, 0 for those dropped, and the value is the first
  // failure. A stopped interface sends nothing and is the error.
  Result<std::optional<quil_base::Error>> send_datagrams(std::span<const quil_platform::socket::OutDatagram> datagrams,
                                              const void* addr, size_t addr_len, std::span<size_t> sent);
  // The host's record of seen Exchanges, or this interface's own.
  std::shared_ptr<ExchangeRecord> exchange_record(const InterfaceHost& host) const;
  // False (and logged) when the record refuses the Exchange.
  bool admissible(const ExchangeRecord& record, const ExchangeRecord::Check& c, const protocol::Exchange& exchange,
                  const Endpoint& from);
  // Checks the signature of a box's leading Exchange off the receive thread, then
  // delivers the box.
  void verify_exchange(const std::shared_ptr<InterfaceHost>& host, PackageBox box, const Endpoint& from,
                       std::shared_ptr<ExchangeRecord> record);

  std::shared_ptr<Core> core_;
  // Leaves, never held together nor across a send (the core's locks: udp.cpp).
  mutable std::shared_mutex local_mu_;
  Endpoint local_;
  mutable std::shared_mutex outer_mu_;
  std::optional<Endpoint> outer_;
  std::optional<uint16_t> mapping_port_;
  InterfaceConfig config_;
  uint16_t bound_port_;
  std::shared_ptr<ExchangeRecord> own_record_;
  // The receive path's lines that outside traffic can trigger, per remote address.
  types::LogLimiter log_limit_;
};

// SN traffic: first package 32 to 37, alone or behind an Exchange.
bool is_sn_box(const PackageBox& box);

// Selection over a list of interfaces.
std::vector<std::shared_ptr<UdpInterface>> ipv4_interfaces(const std::vector<std::shared_ptr<UdpInterface>>& all);
std::shared_ptr<UdpInterface> interface_of(const std::vector<std::shared_ptr<UdpInterface>>& all,
                                           const Endpoint& local);

}  // namespace quil_zav::interface
