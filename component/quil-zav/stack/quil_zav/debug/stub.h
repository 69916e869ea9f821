#pragma once
// `DebugStub`: the stack's text debug console. A TCP listener on the debug entry's
// loopback host and port takes one command per connection: the client sends the
// command text and closes its sending side; the console parses it (debug/command),
// runs its handler against the stack and writes the handler's pieces back on the
// same connection; the end of the reply is the end of the connection.
//
// The stack opens it (bind, not serving yet) while it opens and starts it serving
// near the end of its open; `stop` (at the stack's close) ends the accept loop and
// every connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/debug/console.h"
#include "quil_zav/stack/config.h"

namespace quil_zav::stack {
class ZavStack;
}

namespace quil_zav::debug {

// Connections served at once; more are closed at accept.
inline constexpr size_t kMaxConnections = 16;
// Most bytes of one command text; a longer input is refused with "command too long\r\n".
inline constexpr size_t kMaxCommandLen = 64 * 1024;
// A client must close its sending side within this long of its accept.
inline constexpr std::chrono::seconds kReadTimeout{30};

class DebugConnection;

class DebugStub : public std::enable_shared_from_this<DebugStub> {
 public:
  // Binds a listener on `config.host`:`config.port` on the stack's executor; the
  // bind's error converted. The stack must be alive.
  static quil_base::Result<std::shared_ptr<DebugStub>> open(std::weak_ptr<stack::ZavStack> stack,
                                                            const stack::StackDebugConfig& config);
  DebugStub(const DebugStub&) = delete;
  DebugStub& operator=(const DebugStub&) = delete;
  ~DebugStub();

  // Spawns the accept loop (once); a stopped console stays stopped. It cannot fail, so the
  // stack calls it after its threads run.
  void start();
  // Closes the listener and every open connection; the loop and the connection tasks
  // end. Idempotent.
  void stop();
  // Drops the listener and its strand. The stack calls it once its executor has stopped
  // for good, so a stub still held after the stack closed never touches it again.
  void release();

  // The bound port (the system's choice for a configured port 0).
  uint16_t port() const { return port_; }
  // Connections being served now.
  size_t connections() const { return active_.load(); }

  // Runs one command text to its end on `conn`: the "command:" line on standard output,
  // the parse, the handler, its final reply. A refusal is the whole reply; a stack that
  // is gone answers "stack closed\r\n".
  asio::awaitable<void> handle_command(std::string text, ConsoleConnPtr conn);

 private:
  DebugStub(std::weak_ptr<stack::ZavStack> stack, const stack::StackDebugConfig& config,
            asio::strand<asio::any_io_executor> strand);
  static asio::awaitable<void> serve(std::shared_ptr<DebugStub> self);
  static asio::awaitable<void> read_command(std::shared_ptr<DebugStub> self, std::shared_ptr<DebugConnection> conn);
  void track(const std::shared_ptr<DebugConnection>& conn);

  std::weak_ptr<stack::ZavStack> stack_;
  std::shared_ptr<utils::ndn::MemChunkStore> chunk_store_;
  std::filesystem::path files_;
  // The listener and its strand; empty once released.
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> active_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<DebugConnection>> conns_;
};

}  // namespace quil_zav::debug
