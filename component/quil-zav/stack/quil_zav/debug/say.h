#pragma once
// Writing one piece on a console connection from a handler: the piece is owned by the
// writing coroutine, so a text built in the call stays alive until the write is done.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "quil_zav/debug/console.h"

namespace quil_zav::debug {

inline asio::awaitable<void> say(ConsoleConnPtr conn, std::string piece) {
  auto op = conn->write(piece);
  co_await std::move(op);
}

}  // namespace quil_zav::debug
