#pragma once
// What the console handler tests share: a connection that records every piece a
// handler writes, a console folder inside a private parent (so a test can list
// everything written beside it), stacks A and B opened for real, B knowing A, each
// with its own memory chunk store as its named-data store, and a stream responder for
// B's side of nc. Handlers are called
// directly with a HandlerContext, on the stack's executor.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "quil_platform/platform.h"
#include "quil_testing/command.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_zav/debug/console.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include "stack_support.h"

namespace debug_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace qd = quil_zav::debug;

class RecordingConn final : public qd::ConsoleConn {
 public:
  asio::awaitable<void> write(std::string_view piece) override {
    std::lock_guard lk(mu_);
    pieces_.emplace_back(piece);
    co_return;
  }
  std::vector<std::string> pieces() const {
    std::lock_guard lk(mu_);
    return pieces_;
  }
  std::string text() const {
    std::string out;
    for (const auto& p : pieces()) out += p;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> pieces_;
};

// <tmp>/<name>-<pid>/console (0700) and its parent, removed at the end.
struct ConsoleFolder {
  fs::path parent, dir;
  explicit ConsoleFolder(std::string_view name) {
    parent = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(quil_platform::current_pid()));
    fs::remove_all(parent);
    dir = parent / "console";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  ~ConsoleFolder() {
    std::error_code ec;
    fs::remove_all(parent, ec);
  }
  fs::path operator/(std::string_view name) const { return dir / name; }
  // Every regular file and link under the parent, as `find` lists them.
  std::string find_files() const {
    return quil_testing::trimmed_output("cd " + parent.string() + " && find . -type f -o -type l | sort");
  }
};

inline void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
inline std::string sha256sum(const fs::path& p) {
  auto line = quil_testing::trimmed_output("sha256sum " + p.string());
  return line.substr(0, line.find(' '));
}
inline std::string mode_of(const fs::path& p) { return quil_testing::trimmed_output("stat -c %a " + p.string()); }

// A File object over `chunks` whose desc gives `len` and `hash`.
inline quil_base::objects::File make_file(const std::vector<quil_base::objects::ChunkId>& chunks, uint64_t len,
                                          quil_base::crypto::HashValue hash) {
  namespace objects = quil_base::objects;
  objects::FileBodyContent body;
  body.chunk_list = objects::ChunkList(objects::ChunkInList{chunks});
  objects::object_impl::FileBuilder builder(objects::FileDescContent{len, hash}, std::move(body));
  return std::move(builder).build();
}
// The File of `parts` laid back to back, each part one chunk, with the true length and
// hash of the whole.
inline quil_base::objects::File file_of_parts(const std::vector<Bytes>& parts) {
  std::vector<quil_base::objects::ChunkId> chunks;
  Bytes whole;
  for (const auto& p : parts) {
    chunks.push_back(quil_base::objects::ChunkId::calculate(p).value());
    whole.insert(whole.end(), p.begin(), p.end());
  }
  return make_file(chunks, whole.size(), quil_base::crypto::hash_data(whole));
}

// A, then B knowing A's published device; each with its own chunk store.
struct DebugStacks {
  stack_test::LocalIdentity ia = stack_test::LocalIdentity::make("dbg-a"), ib = stack_test::LocalIdentity::make("dbg-b");
  std::shared_ptr<quil_zav::utils::ndn::MemChunkStore> store_a = quil_zav::utils::ndn::MemChunkStore::create(),
                                                       store_b = quil_zav::utils::ndn::MemChunkStore::create();
  std::optional<stack_test::StackGuard> a, b;
  // How long a stream connect of either stack may take; set before open().
  std::chrono::milliseconds stream_connect_timeout = quil_zav::stream::StreamConfig{}.stream_connect_timeout;

  bool open() {
    auto pa = stack_test::StackOpenParams::make();
    pa.config.stream.stream_connect_timeout = stream_connect_timeout;
    pa.chunk_store = store_a;
    auto ga = stack_test::open_stack(ia, std::move(pa));
    if (!ga) {
      ADD_FAILURE() << ga.error().to_string();
      return false;
    }
    a.emplace(std::move(*ga));
    auto pb = stack_test::StackOpenParams::make();
    pb.config.stream.stream_connect_timeout = stream_connect_timeout;
    pb.chunk_store = store_b;
    pb.known_device = std::vector<quil_base::objects::Device>{A()->local_device()};
    auto gb = stack_test::open_stack(ib, std::move(pb));
    if (!gb) {
      ADD_FAILURE() << gb.error().to_string();
      return false;
    }
    b.emplace(std::move(*gb));
    return true;
  }
  const std::shared_ptr<quil_zav::stack::ZavStack>& A() const { return a->stack(); }
  const std::shared_ptr<quil_zav::stack::ZavStack>& B() const { return b->stack(); }
  ~DebugStacks() {
    b.reset();
    a.reset();
  }
};

// A handler context over `stack` with its own recording connection.
struct Console {
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  qd::HandlerContext cx;
  Console(std::shared_ptr<quil_zav::stack::ZavStack> stack, std::shared_ptr<quil_zav::utils::ndn::MemChunkStore> store,
          fs::path files) {
    cx.stack = std::move(stack);
    cx.chunk_store = std::move(store);
    cx.files = std::move(files);
    cx.conn = conn;
  }
  // Runs a handler on the stack's executor; "timeout" in the reply when it did not end.
  template <class Cmd>
  qd::Reply run(asio::awaitable<qd::Reply> (*handler)(const qd::HandlerContext&, Cmd), Cmd c,
                std::chrono::milliseconds limit = 30000ms) {
    auto r = stack_test::run_on(*cx.stack, handler(cx, std::move(c)), limit);
    if (!r) {
      ADD_FAILURE() << "handler did not end in time";
      return std::string("timeout");
    }
    return *r;
  }
};

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// B's side: every stream is confirmed with `answer`; its first data is echoed, the rest
// read and dropped (a bench must not wait on A reading echoes back). With
// `close_at_once`, the stream is shut down right after its confirm.
struct Responder {
  using StreamGuard = quil_zav::stream::StreamGuard;
  std::optional<quil_zav::stream::StreamListenerGuard> guard;
  std::future<void> serving;

  static asio::awaitable<void> one(StreamGuard s, Bytes answer, bool close_at_once) {
    auto c = s.stream()->confirm(answer);
    if (!co_await std::move(c)) co_return;
    if (close_at_once) {
      (void)s.shutdown(quil_zav::stream::ShutdownHow::Both);
      co_return;
    }
    Bytes buf(64 * 1024);
    bool echoed = false;
    for (;;) {
      auto r = s.read_some(buf);
      auto n = co_await std::move(r);
      if (!n || *n == 0) co_return;
      if (!echoed) {
        echoed = true;
        auto w = s.write_all(std::span<const uint8_t>(buf).first(*n));
        (void)co_await std::move(w);
      }
    }
  }
  static asio::awaitable<void> run(quil_zav::stream::StreamListenerIncoming incoming, Bytes answer, bool close_at_once) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto next = incoming.next();
      auto pre = co_await std::move(next);
      if (!pre) co_return;
      asio::co_spawn(ex, one(std::move(pre->stream), answer, close_at_once), asio::detached);
    }
  }
  bool start(quil_zav::stack::ZavStack& b, uint16_t vport, Bytes answer, bool close_at_once = false) {
    auto l = b.stream_manager()->listen(vport);
    if (!l) {
      ADD_FAILURE() << l.error().to_string();
      return false;
    }
    guard.emplace(std::move(*l));
    serving = asio::co_spawn(b.executor(), run(guard->incoming(), std::move(answer), close_at_once), asio::use_future);
    return true;
  }
  ~Responder() { guard.reset(); }
};

}  // namespace debug_test
