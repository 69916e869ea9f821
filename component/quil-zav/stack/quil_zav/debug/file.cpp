#include "quil_zav/debug/file.h"

#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "quil_zav/debug/say.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_zav/utils/ndn/context.h"
#include "quil_zav/utils/ndn/download.h"
#include "quil_zav/utils/ndn/local_store.h"
#include "quil_base/async/timer.h"

namespace quil_zav::debug {

namespace debug_file {
namespace {

std::string download_err(const quil_base::Error& e) { return "download err: " + e.to_string() + "\r\n"; }

// Hands `piece` to the connection and waits at most `limit` for it to go out; a write
// still pending then is left to finish (or fail) on its own.
asio::awaitable<void> write_within(ConsoleConnPtr conn, std::string piece, std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto [signal, waiter] = types::WaiterSignal::make();
  auto body = [](ConsoleConnPtr conn, std::string piece, types::WaiterSignal done) -> asio::awaitable<void> {
    co_await say(std::move(conn), std::move(piece));
    done.signal();
  };
  asio::co_spawn(ex, body(std::move(conn), std::move(piece), std::move(signal)), asio::detached);
  if (waiter.fired()) co_return;
  auto wait = quil_base::async::with_timeout(waiter.wait(), limit);
  (void)co_await std::move(wait);
}

}  // namespace
}  // namespace debug_file

asio::awaitable<Reply> handle_get_file(const HandlerContext& cx, cmd::GetFile c) {
  // The target is checked before anything is fetched.
  auto path = resolve_console_path(cx.files, c.local_path);
  if (!path) co_return path.error().msg() + "\r\n";

  co_await say(cx.conn, "start downloading file..\r\n");
  auto made = utils::ndn::SourceListContext::from_ids(cx.stack, "", std::move(c.remotes));
  auto context = co_await std::move(made);
  if (!context) co_return debug_file::download_err(context.error());

  auto started = utils::ndn::download_file(cx.stack, c.file, std::nullopt, *context);
  if (!started) co_return debug_file::download_err(started.error());
  // Released when the command ends: an unfinished download is cancelled then.
  auto reader = std::move(started->reader);

  {
    auto op = debug_file::write_within(cx.conn, "waitting..\r\n", std::chrono::seconds(c.timeout));
    co_await std::move(op);
  }

  auto writer = utils::ndn::LocalChunkListWriter::create(*path, c.file);
  if (!writer) co_return debug_file::download_err(writer.error());
  auto op = (*writer)->write(reader);
  auto written = co_await std::move(op);
  if (!written) co_return debug_file::download_err(written.error());
  co_await say(cx.conn, "download file finish.\r\n");
  co_return std::nullopt;
}

asio::awaitable<Reply> handle_put_file(const HandlerContext&, cmd::PutFile) { co_return std::string(kPutFileReply); }

}  // namespace quil_zav::debug
