// The test peers seen from outside: curl fetches objects and chunks from the holder's
// TCP routes, so the peers the client tests rely on answer as a plain HTTP/1 client
// expects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "quil_base/codec/helpers.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/named_data/holder_node.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace holder_node_test {

namespace {

using namespace quil_testing::named_data;

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(HolderNode, TcpRoutesAnswerCurl) {
  auto holder = HolderNode::start(HolderOptions{.stack = false, .chunk_port = 0, .file_port = 0}).value();
  ASSERT_NE(holder->chunk_port(), 0);
  ASSERT_NE(holder->file_port(), 0);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quil-holder-{}", ::getpid());
  std::filesystem::create_directories(dir);

  // An object by id from the file port.
  auto peer = PeerIdentity::make("curl-object", {});
  auto encoded = peer.device.encode_to_vec().value();
  holder->put_object(peer.id.object_id(), encoded);
  const std::string url = fmt::format("http://127.0.0.1:{}/get_file?fileid={}", holder->file_port(), peer.id.to_string());
  EXPECT_EQ(quil_testing::trimmed_output(fmt::format("curl -s -o {} -w '%{{http_code}}' '{}'", (dir / "obj").string(), url)),
            "200");
  std::ifstream in(dir / "obj", std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, encoded);
  // Unknown ids and routes of the other port are 404.
  EXPECT_EQ(quil_testing::trimmed_output(fmt::format(
                "curl -s -o /dev/null -w '%{{http_code}}' 'http://127.0.0.1:{}/get_file?fileid={}'", holder->file_port(),
                PeerIdentity::make("absent", {}).id.to_string())),
            "404");
  EXPECT_EQ(quil_testing::trimmed_output(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X POST "
                                                     "'http://127.0.0.1:{}/get_chunk'",
                                                     holder->file_port())),
            "404");

  // A chunk by a 105-byte request body from the chunk port.
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  auto id = holder->put_chunk(data);
  auto req = quil_base::codec::encode_to_vec(
                 quil_chunk_client::chunk_get_request_new(holder->device_id().object_id(), peer.id.object_id(), id))
                 .value();
  std::ofstream(dir / "req.bin", std::ios::binary).write(reinterpret_cast<const char*>(req.data()), req.size());
  EXPECT_EQ(quil_testing::trimmed_output(fmt::format(
                "curl -s --data-binary @{} -H 'content-type: application/octet-stream' "
                "'http://127.0.0.1:{}/get_chunk' | xxd -p | tr -d '\\n'",
                (dir / "req.bin").string(), holder->chunk_port())),
            hex(data));
  // The status fault is what curl sees too.
  holder->set_fault(Route::GetChunk, Fault::Status500);
  EXPECT_EQ(quil_testing::trimmed_output(fmt::format(
                "curl -s -o /dev/null -w '%{{http_code}}' --data-binary @{} 'http://127.0.0.1:{}/get_chunk'",
                (dir / "req.bin").string(), holder->chunk_port())),
            "500");
  EXPECT_EQ(holder->counters().get_chunk, 2u);
  EXPECT_EQ(holder->counters().get_file, 2u);
  holder->stop();
  std::filesystem::remove_all(dir);
}

// A request the holder still holds on the real clock (a late head) when it stops: the
// stop destroys that request with the rest, so nothing of the holder outlives it. The
// held request owns the holder from its frame; left queued on the holder's stopped
// context it would keep the holder, and LeakSanitizer would find it unreachable.
TEST(HolderNode, StopDestroysARequestStillHeld) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  {
    auto holder = HolderNode::start(HolderOptions{.stack = false, .file_port = 0}).value();
    auto peer = PeerIdentity::make("held-object", {});
    holder->put_object(peer.id.object_id(), peer.device.encode_to_vec().value());
    holder->set_fault(Route::GetFile, FaultSettings{.fault = Fault::LateHead, .late_head = std::chrono::hours(1)});
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), holder->file_port()});
    const std::string req =
        fmt::format("GET /get_file?fileid={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", peer.id.to_string());
    asio::write(sock, asio::buffer(req));
    // The request has arrived and waits for its late head.
    (void)quil_testing::eventually([&] { return holder->counters().get_file != 0; });
    ASSERT_EQ(holder->counters().get_file, 1u);
    holder->stop();
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the held request kept the holder alive";
#endif
}

}  // namespace

}  // namespace holder_node_test
