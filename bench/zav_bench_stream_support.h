#pragma once
// What the stream benches share: the transport tests' stream stacks (tests/
// stream_support.h; its helpers report through gtest, so these benches link gtest) and a
// few awaitables run on a stack's io thread.
//
// The test headers name the tests' data folder and python; nothing here uses either.
#ifndef QUIL_TEST_DATA_DIR
#define QUIL_TEST_DATA_DIR ""
#endif
#ifndef QUIL_PYTHON
#define QUIL_PYTHON "python3"
#endif

#include "../component/quil-zav/tests/stream_support.h"
#include "zav_bench_support.h"

namespace zav_bench {

// Reads exactly `n` bytes (fewer when the stream ends or fails); the count read.
inline asio::awaitable<size_t> read_exact(quil_zav::stream::StreamGuard g, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    auto op = g.read_some(std::span<uint8_t>(buf.data() + got, n - got));
    auto r = co_await std::move(op);
    if (!r || *r == 0) break;
    got += *r;
  }
  co_return got;
}

}  // namespace zav_bench
