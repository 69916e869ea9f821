#include "debug_support.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "quil_testing/command.h"

namespace debug_test {

asio::awaitable<void> RecordingConn::write(std::string_view piece) {
  std::lock_guard lk(mu_);
  pieces_.emplace_back(piece);
  co_return;
}

std::vector<std::string> RecordingConn::pieces() const {
  std::lock_guard lk(mu_);
  return pieces_;
}

std::string RecordingConn::text() const {
  std::string out;
  for (const auto& p : pieces()) out += p;
  return out;
}

ConsoleFolder::ConsoleFolder(std::string_view name) {
  parent = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(parent);
  dir = parent / "console";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
}

ConsoleFolder::~ConsoleFolder() {
  std::error_code ec;
  fs::remove_all(parent, ec);
}

std::string ConsoleFolder::find_files() const {
  return quil_testing::trimmed_output("cd " + parent.string() + " && find . -type f -o -type l | sort");
}

void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::string sha256sum(const fs::path& p) {
  auto line = quil_testing::trimmed_output("sha256sum " + p.string());
  return line.substr(0, line.find(' '));
}

std::string mode_of(const fs::path& p) { return quil_testing::trimmed_output("stat -c %a " + p.string()); }

quil_base::objects::File make_file(const std::vector<quil_base::objects::ChunkId>& chunks, uint64_t len,
                                   quil_base::crypto::HashValue hash) {
  namespace objects = quil_base::objects;
  objects::FileBodyContent body;
  body.chunk_list = objects::ChunkList(objects::ChunkInList{chunks});
  objects::object_impl::FileBuilder builder(objects::FileDescContent{len, hash}, std::move(body));
  return std::move(builder).build();
}

quil_base::objects::File file_of_parts(const std::vector<Bytes>& parts) {
  std::vector<quil_base::objects::ChunkId> chunks;
  Bytes whole;
  for (const auto& p : parts) {
    chunks.push_back(quil_base::objects::ChunkId::calculate(p).value());
    whole.insert(whole.end(), p.begin(), p.end());
  }
  return make_file(chunks, whole.size(), quil_base::crypto::hash_data(whole));
}

bool DebugStacks::open() {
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

const std::shared_ptr<quil_zav::stack::ZavStack>& DebugStacks::A() const { return a->stack(); }

const std::shared_ptr<quil_zav::stack::ZavStack>& DebugStacks::B() const { return b->stack(); }

DebugStacks::~DebugStacks() {
  b.reset();
  a.reset();
}

Console::Console(std::shared_ptr<quil_zav::stack::ZavStack> stack,
                 std::shared_ptr<quil_zav::utils::ndn::MemChunkStore> store, fs::path files) {
  cx.stack = std::move(stack);
  cx.chunk_store = std::move(store);
  cx.files = std::move(files);
  cx.conn = conn;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

asio::awaitable<void> Responder::one(StreamGuard s, Bytes answer, bool close_at_once) {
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

asio::awaitable<void> Responder::run(quil_zav::stream::StreamListenerIncoming incoming, Bytes answer,
                                     bool close_at_once) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = incoming.next();
    auto pre = co_await std::move(next);
    if (!pre) co_return;
    asio::co_spawn(ex, one(std::move(pre->stream), answer, close_at_once), asio::detached);
  }
}

bool Responder::start(quil_zav::stack::ZavStack& b, uint16_t vport, Bytes answer, bool close_at_once) {
  auto l = b.stream_manager()->listen(vport);
  if (!l) {
    ADD_FAILURE() << l.error().to_string();
    return false;
  }
  guard.emplace(std::move(*l));
  serving = asio::co_spawn(b.executor(), run(guard->incoming(), std::move(answer), close_at_once), asio::use_future);
  return true;
}

}  // namespace debug_test
