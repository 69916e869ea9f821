#pragma once
// TCP connections of the transport: the connecting side (`TcpInterface`), the
// accepted side (`AcceptInterface`, made by a `TcpListener` once the first box checked)
// and the established connection both turn into (`PackageInterface`).
//
// Everything but accept runs as coroutines on the stack's executor. A listener has one
// thread that blocks in accept and spawns one task per connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_platform/socket.h"
#include "quil_zav/interface/host.h"
#include "quil_zav/interface/tcp_box.h"

namespace quil_zav::interface {

using Socket = asio::ip::tcp::socket;

// One frame off a connection: a box body or raw data, inside the reader's buffer.
struct RawFrame {
  FrameKind kind;
  std::span<uint8_t> body;
};
// Reads one whole frame into `buf` (length word included). A frame longer than the
// buffer is OutOfLimit "buffer not enough"; a connection closed mid-frame UnexpectedEof.
asio::awaitable<Result<RawFrame>> receive_box_raw(Socket& socket, std::span<uint8_t> buf);

class TcpInterface {
 public:
  // Connects within `timeout` (Timeout when it passes).
  static asio::awaitable<Result<std::shared_ptr<TcpInterface>>> connect(Endpoint remote, DeviceId remote_id,
                                                                        quil_base::objects::DeviceDesc remote_desc,
                                                                        protocol::SessionKey key,
                                                                        std::chrono::milliseconds timeout);

  // Sends the first box (with a signed Exchange in front while the key is Unconfirmed)
  // and reads the answer box; one deadline covers both. `packages` must not be empty.
  asio::awaitable<Result<PackageBox>> confirm_connect(history::Keystore keystore,
                                                      std::vector<protocol::DynamicPackage> packages,
                                                      std::chrono::milliseconds timeout);

  // One frame off this connection into `buf` (at least 2 bytes), as the free function
  // above; the connection is held for the whole read. After OutOfLimit the frame's body
  // is still unread, so no further frame may be read from the connection. One reader at
  // a time.
  asio::awaitable<Result<RawFrame>> receive_box_raw(std::span<uint8_t> buf);

  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }
  const DeviceId& remote_device_id() const { return remote_id_; }
  const protocol::SessionKey& key() const { return key_; }
  // "TcpInterface{local:<ep>,remote:<ep>}"
  std::string to_string() const;

  TcpInterface(std::shared_ptr<Socket> socket, Endpoint local, Endpoint remote, DeviceId remote_id,
               quil_base::objects::DeviceDesc remote_desc, protocol::SessionKey key);

 private:
  friend class PackageInterface;
  std::shared_ptr<Socket> socket_;
  Endpoint local_;
  Endpoint remote_;
  DeviceId remote_id_;
  quil_base::objects::DeviceDesc remote_desc_;
  protocol::SessionKey key_;
};

class AcceptInterface {
 public:
  AcceptInterface(std::shared_ptr<Socket> socket, Endpoint local, Endpoint remote, DeviceId remote_id,
                  protocol::SessionKey key, uint64_t sent_at = 0)
      : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)), remote_id_(remote_id),
        key_(std::move(key)), sent_at_(sent_at) {}
  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }
  const DeviceId& remote_device_id() const { return remote_id_; }
  const protocol::SessionKey& key() const { return key_; }
  // The node time (microseconds) the first box was sent at, as its sender gave it: an
  // Exchange's or a SynTunnel's send time, else the start of the minute its mix hash was
  // made for. 0 when not known.
  uint64_t sent_at() const { return sent_at_; }
  // "AcceptInterface{local:<ep>,remote:<ep>,remote_device_id:<id>}"
  std::string to_string() const;

 private:
  friend class PackageInterface;
  std::shared_ptr<Socket> socket_;
  Endpoint local_;
  Endpoint remote_;
  DeviceId remote_id_;
  protocol::SessionKey key_;
  uint64_t sent_at_ = 0;
};

class PackageInterface {
 public:
  static std::shared_ptr<PackageInterface> from(const TcpInterface& iface);
  static std::shared_ptr<PackageInterface> from(const AcceptInterface& iface);

  // All packages as one later box. Sends wait their turn: one frame is written at a time.
  asio::awaitable<Result<void>> send_package(std::vector<protocol::DynamicPackage> packages);
  // One package as one later box, encoded in the caller's buffer.
  asio::awaitable<Result<void>> send_package_with_buffer(std::span<uint8_t> buf, protocol::DynamicPackage package);
  // `buf` begins with 2 bytes reserved for the length word; the payload (1 to 32767
  // bytes) follows.
  asio::awaitable<Result<void>> send_raw_data(std::span<uint8_t> buf);
  // Writes the length word of a raw data frame (the payload is the rest of `frame`,
  // 1 to 32767 bytes) into its first 2 bytes.
  static Result<void> put_raw_header(std::span<uint8_t> frame);
  // Frames already encoded back to back (e.g. several raw data frames), written as one
  // write in one turn: the bytes on the wire are those of the frames sent one by one.
  asio::awaitable<Result<void>> send_frames(std::span<const uint8_t> frames);

  using Frame = std::variant<PackageBox, std::span<uint8_t>>;
  // One frame: a decoded box, or raw data inside `buf` (the frame is copied there, its
  // length word first). One reader at a time. The connection is read in bulk into a
  // buffer of the interface, so several frames cost one read; once this was called,
  // the socket's read side belongs to this reader (no stream takes it over).
  asio::awaitable<Result<Frame>> receive_package(std::span<uint8_t> buf);
  // Shuts the connection down both ways; failures are ignored.
  void close();
  // How far the peer's kernel has taken what was sent (acknowledged, and still queued),
  // where the system can say.
  std::optional<quil_platform::socket::TcpSendProgress> send_progress() const;

  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }
  const DeviceId& remote_device_id() const { return remote_id_; }
  const protocol::SessionKey& key() const { return key_; }
  // The connection itself, for a TCP stream that takes it over once established.
  const std::shared_ptr<Socket>& socket() const { return socket_; }
  // "PackageInterface{local:<ep>,remote:<ep>}"
  std::string to_string() const;

  PackageInterface(std::shared_ptr<Socket> socket, Endpoint local, Endpoint remote, DeviceId remote_id,
                   protocol::SessionKey key);

 private:
  asio::awaitable<Result<void>> write_frame(std::span<const uint8_t> frame);
  asio::awaitable<Result<void>> send_package_in(std::span<uint8_t> buf, std::vector<protocol::DynamicPackage> packages);

  std::shared_ptr<Socket> socket_;
  Endpoint local_;
  Endpoint remote_;
  DeviceId remote_id_;
  protocol::SessionKey key_;
  // Holds one token while a frame is being written.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> write_turn_;
  // Bytes read from the connection and not handed out yet: [head, tail) of `data`.
  struct ReadAhead {
    std::vector<uint8_t> data;
    size_t head = 0;
    size_t tail = 0;
  };
  // Ensures at least `n` bytes are buffered (reads as much as the socket has).
  asio::awaitable<Result<void>> fill(size_t n);
  ReadAhead ahead_;
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // IPv6 and area Default listen on the unspecified address of their family.
  static Result<std::shared_ptr<TcpListener>> bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                   std::optional<uint16_t> mapping_port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Starts the accept thread; it holds the host weakly and only while handing over.
  void start(std::weak_ptr<InterfaceHost> host);
  // Ends the accept thread and closes the socket. Any thread, more than once.
  void stop();

  Endpoint local() const;
  uint16_t bound_port() const { return bound_port_; }
  std::optional<Endpoint> outer() const;
  std::optional<uint16_t> mapping_port() const { return mapping_port_; }
  // True when the outer endpoint was set or changed.
  bool update_outer(const Endpoint& outer);
  // "TcpListener {local:<ep>}"
  std::string to_string() const;

  struct Core;

 private:
  TcpListener(std::shared_ptr<Core> core, Endpoint local, std::optional<Endpoint> outer,
              std::optional<uint16_t> mapping_port, uint16_t bound_port);
  static void accept_loop(std::shared_ptr<Core> core, std::string name, std::weak_ptr<InterfaceHost> host);

  std::shared_ptr<Core> core_;
  // Leaves, never held together nor across a send: a send waits for its write turn
  // (a channel, no mutex) and holds no lock of the listener.
  mutable std::shared_mutex local_mu_;
  Endpoint local_;
  mutable std::shared_mutex outer_mu_;
  std::optional<Endpoint> outer_;
  std::optional<uint16_t> mapping_port_;
  uint16_t bound_port_;
};

// The task of one accepted connection: reads and checks its first box within the
// host's time-out and hands it to the host. Public for tests.
// Refusal lines go through `log_limit` (the listener's; a connection of its own without).
// A first box that opens with an Exchange passes the host's Exchange record (the one all
// its interfaces share), else `record` (the listener's), else a record of its own. A
// first box under a key the host already knows passes the host's opening record, else
// `openings` (the listener's), else one of its own.
asio::awaitable<void> accept_task(std::shared_ptr<Socket> socket, std::weak_ptr<InterfaceHost> host,
                                  std::shared_ptr<types::LogLimiter> log_limit = nullptr,
                                  std::shared_ptr<ExchangeRecord> record = nullptr,
                                  std::shared_ptr<OpeningRecord> openings = nullptr);

}  // namespace quil_zav::interface
