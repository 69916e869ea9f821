#pragma once
// What the console handler tests share: a connection that records every piece a
// handler writes, a console folder inside a private parent (so a test can list
// everything written beside it), stacks A and B opened for real, B knowing A, each
// with its own memory chunk store as its named-data store, and a stream responder for
// B's side of nc. Handlers are called
// directly with a HandlerContext, on the stack's executor.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_platform/platform.h"
#include "quil_zav/debug/console.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include "stack_support.h"

namespace debug_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
namespace qd = quil_zav::debug;

class RecordingConn final : public qd::ConsoleConn {
 public:
  asio::awaitable<void> write(std::string_view piece) override;
  std::vector<std::string> pieces() const;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> pieces_;
};

// <tmp>/<name>-<pid>/console (0700) and its parent, removed at the end.
struct ConsoleFolder {
  fs::path parent, dir;
  explicit ConsoleFolder(std::string_view name);
  ~ConsoleFolder();
  fs::path operator/(std::string_view name) const { return dir / name; }
  // Every regular file and link under the parent, as `find` lists them.
  std::string find_files() const;
};

void write_file(const fs::path& p, const Bytes& data);
std::string sha256sum(const fs::path& p);
std::string mode_of(const fs::path& p);

// A File object over `chunks` whose desc gives `len` and `hash`.
quil_base::objects::File make_file(const std::vector<quil_base::objects::ChunkId>& chunks, uint64_t len,
                                   quil_base::crypto::HashValue hash);
// The File of `parts` laid back to back, each part one chunk, with the true length and
// hash of the whole.
quil_base::objects::File file_of_parts(const std::vector<Bytes>& parts);

// A, then B knowing A's published device; each with its own chunk store.
struct DebugStacks {
  stack_test::LocalIdentity ia = stack_test::LocalIdentity::make("dbg-a"),
                            ib = stack_test::LocalIdentity::make("dbg-b");
  std::shared_ptr<quil_zav::utils::ndn::MemChunkStore> store_a = quil_zav::utils::ndn::MemChunkStore::create(),
                                                       store_b = quil_zav::utils::ndn::MemChunkStore::create();
  std::optional<stack_test::StackGuard> a, b;
  // How long a stream connect of either stack may take; set before open().
  std::chrono::milliseconds stream_connect_timeout = quil_zav::stream::StreamConfig{}.stream_connect_timeout;

  bool open();
  const std::shared_ptr<quil_zav::stack::ZavStack>& A() const;
  const std::shared_ptr<quil_zav::stack::ZavStack>& B() const;
  ~DebugStacks();
};

// A handler context over `stack` with its own recording connection.
struct Console {
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  qd::HandlerContext cx;
  Console(std::shared_ptr<quil_zav::stack::ZavStack> stack, std::shared_ptr<quil_zav::utils::ndn::MemChunkStore> store,
          fs::path files);
  // Runs a handler on the stack's executor; "timeout" in the reply when it did not end.
  template <class Cmd>
  qd::Reply run(asio::awaitable<qd::Reply> (*handler)(const qd::HandlerContext&, Cmd), Cmd c,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto r = stack_test::run_on(*cx.stack, handler(cx, std::move(c)), limit);
    if (!r) {
      ADD_FAILURE() << "handler did not end in time";
      return std::string("timeout");
    }
    return *r;
  }
};

Bytes bytes(std::string_view s);

// B's side: every stream is confirmed with `answer`; its first data is echoed, the rest
// read and dropped (a bench must not wait on A reading echoes back). With
// `close_at_once`, the stream is shut down right after its confirm.
struct Responder {
  using StreamGuard = quil_zav::stream::StreamGuard;
  std::optional<quil_zav::stream::StreamListenerGuard> guard;
  std::future<void> serving;

  static asio::awaitable<void> one(StreamGuard s, Bytes answer, bool close_at_once);
  static asio::awaitable<void> run(quil_zav::stream::StreamListenerIncoming incoming, Bytes answer, bool close_at_once);
  bool start(quil_zav::stack::ZavStack& b, uint16_t vport, Bytes answer, bool close_at_once = false);
  ~Responder() { guard.reset(); }
};

}  // namespace debug_test
