// One end of the chunk channel's two-process bench (bench/chunk_path_bench.py): a
// transport node with its NDN part, on one UDP endpoint, in a process of its own.
//
//   ndn_path_peer serve ADDR PORT MIB SEED DEVICE_OUT
//     holds MIB MiB of the seed's pattern as one chunk, writes its Device (encoded) to
//     DEVICE_OUT and prints "ready <chunk id>"; serves Interests until stdin closes.
//   ndn_path_peer fetch ADDR DEVICE_FILE PEER_ADDR PEER_PORT CHUNK MIB SEED
//     dials the holder over UDP from ADDR:42000, fetches the chunk through a ChunkTask over the UDP
//     channel, compares every byte with the pattern and prints
//     "fetched <bytes> in <seconds> s" (from the task's start to the reader's last byte);
//     exits 1 with the error on stderr otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ndn_bench_support.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/standard_object.h"
#include "quil_zav/ndn/download/chunk.h"

namespace ndn_path_peer {

using namespace ndn_bench;
using Clock = std::chrono::steady_clock;
// The fetcher's UDP port, fixed so that a loss rule can name it.
constexpr int kFetcherPort = 42000;

int fail(const std::string& what) {
  std::fprintf(stderr, "ndn_path_peer: %s\n", what.c_str());
  return 1;
}

int serve(int argc, char** argv) {
  if (argc != 7) return fail("usage: serve ADDR PORT MIB SEED DEVICE_OUT");
  const std::string ep = std::string("L4udp") + argv[2] + ":" + argv[3];
  auto node = NdnBenchNode::open("ndn-path-holder", {ep});
  const Bytes data = pattern_bytes(size_t(std::atoll(argv[4])) << 20, uint32_t(std::atoi(argv[5])));
  const ChunkId id = ChunkId::calculate(data).value();
  node->store()->add_now(id, std::make_shared<const Bytes>(data));
  if (!quil_base::codec::encode_to_file(quil_base::objects::StandardObject(node->local_device()), argv[6]))
    return fail("device not written");
  std::printf("ready %s\n", id.to_string().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  node->close();
  return 0;
}

asio::awaitable<std::string> read_all(quil_zav::ndn::download::DownloadTaskReader r, const Bytes* expect,
                                      Clock::time_point* last) {
  Bytes buf(size_t(256) << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return "read: " + n.error().to_string();
    if (*n == 0) break;
    if (got + *n > expect->size() || std::memcmp(buf.data(), expect->data() + got, *n) != 0)
      co_return "bytes differ at " + std::to_string(got);
    got += *n;
    *last = Clock::now();
  }
  if (got != expect->size()) co_return "short: " + std::to_string(got) + " of " + std::to_string(expect->size());
  co_return "";
}

int fetch(int argc, char** argv) {
  if (argc != 9) return fail("usage: fetch ADDR DEVICE_FILE PEER_ADDR PEER_PORT CHUNK MIB SEED");
  std::ifstream in(argv[3], std::ios::binary);
  const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto obj = quil_base::objects::StandardObject::raw_decode(raw);
  if (!obj || !obj->first.get_if<Device>()) return fail("holder file holds no Device");
  const Device holder = *obj->first.get_if<Device>();
  auto chunk = ChunkId::from_str(argv[6]);
  if (!chunk) return fail("bad chunk id");
  const Bytes expect = pattern_bytes(size_t(std::atoll(argv[7])) << 20, uint32_t(std::atoi(argv[8])));

  auto node = NdnBenchNode::open("ndn-path-fetcher", {std::string("L4udp") + argv[2] + ":" + std::to_string(kFetcherPort)});
  const auto peer = Endpoint::from_str(std::string("L4udp") + argv[4] + ":" + argv[5]);
  if (!peer) return fail("bad peer endpoint");
  auto container = bring_up_udp_to(*node, holder, *peer);

  auto context = std::make_shared<OneSource>(SharedDevice::make(holder).value());
  const auto t0 = Clock::now();
  auto opened = quil_zav::ndn::download::ChunkTask::open(node->ndn(), *chunk, context);
  if (!opened) return fail("open: " + opened.error().to_string());
  if (auto added = quil_zav::ndn::DownloadGroup::add_task_by_path(*node->ndn()->roots(), "", opened->task); !added)
    return fail("add_task_by_path: " + added.error().to_string());
  Clock::time_point last = t0;
  auto done = node->spawn(read_all(std::move(opened->reader), &expect, &last));
  if (done.wait_for(std::chrono::seconds(600)) != std::future_status::ready) {
    (void)opened->task->cancel();
    return fail("not finished within 600 s");
  }
  const std::string err = done.get();
  if (!err.empty()) return fail(err);
  std::printf("fetched %zu in %.6f s\n", expect.size(), std::chrono::duration<double>(last - t0).count());
  std::fflush(stdout);
  node->close();
  return 0;
}

}  // namespace ndn_path_peer

int main(int argc, char** argv) {
  // NDN_PATH_PEER_DEBUG=1: the transport's debug lines on stderr (the channel tunnel's
  // estimates and window), to see what holds a path's rate.
  const char* debug = std::getenv("NDN_PATH_PEER_DEBUG");
  quil_base::log::set_max_level(debug && *debug == '1' ? quil_base::log::Level::Debug : quil_base::log::Level::Error);
  if (argc >= 2 && std::string(argv[1]) == "serve") return ndn_path_peer::serve(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "fetch") return ndn_path_peer::fetch(argc, argv);
  return ndn_path_peer::fail("usage: ndn_path_peer serve|fetch ...");
}
