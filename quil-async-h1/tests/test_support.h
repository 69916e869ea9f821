#pragma once
// Helpers shared by the codec's tests: running coroutines to completion, scripted
// streams with chosen read boundaries, and running the independent checkers.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"
#include "quil_platform/platform.h"

namespace h1test {

using quil_async_h1::AsyncStream;
using quil_async_h1::Body;
using quil_async_h1::BodyReader;
using quil_async_h1::io_fail;
using quil_async_h1::IoErrorKind;
using quil_async_h1::IoFailure;
using quil_async_h1::IoResult;

// Runs `a` on a fresh one-threaded io_context until everything spawned is done.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io(1);
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  if (!out) ADD_FAILURE() << "coroutine did not finish";
  return std::move(*out);
}

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A stream whose reads return the given pieces one by one (each at most the size
// asked for), then the end of the stream or `final_error`. Writes are collected.
class ScriptStream : public AsyncStream {
 public:
  explicit ScriptStream(std::vector<std::string> pieces, std::optional<IoFailure> final_error = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), final_error_(std::move(final_error)) {}

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override {
    ++reads;
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      if (final_error_) co_return std::unexpected(*final_error_);
      co_return size_t(0);
    }
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    co_return n;
  }
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
    if (write_limit && written.size() >= *write_limit) co_return io_fail(IoErrorKind::BrokenPipe, "broken pipe");
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  void cancel() override {}
  void close() override { closed = true; }

  std::string written;
  std::optional<size_t> write_limit;
  bool closed = false;
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  std::optional<IoFailure> final_error_;
};

// Reads the body of a message to its end (or to its error).
inline asio::awaitable<IoResult<std::string>> read_all(Body& body, size_t chunk = 8192) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A body reader over fixed pieces: each read returns the next piece (or less).
class PiecesReader : public BodyReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) override {
    ++reads;
    if (pieces_.empty()) co_return size_t(0);
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// A scratch folder for one test, removed at the end.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("quil_h1_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(quil_platform::current_pid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline bool have_python_h11() {
  return std::filesystem::exists(QUIL_PYTHON) && run_command(std::string(QUIL_PYTHON) + " -c 'import h11'").status == 0;
}

// Runs a python script (with h11 and the standard library) with arguments.
inline CommandResult run_python(const TempDir& dir, const std::string& script, const std::string& args = "") {
  auto path = dir.write("script.py", script);
  return run_command(std::string(QUIL_PYTHON) + " " + path.string() + " " + args);
}

}  // namespace h1test
