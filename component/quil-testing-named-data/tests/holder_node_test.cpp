// The test peers seen from outside: curl fetches objects and chunks from the holder's
// TCP routes, so the peers the client tests rely on answer as a plain HTTP/1 client
// expects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "quil_base/codec/helpers.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_testing/command.h"
#include "quil_testing/named_data/holder_node.h"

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

}  // namespace
