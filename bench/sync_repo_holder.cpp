// The holder end of the `--sync-repo` two-process bench (bench/sync_repo_bench.py): a
// named-data holder node in a process of its own, on one address of its network
// namespace, keeping one file package of noise bytes in 4 MiB chunks.
//
//   sync_repo_holder ADDR MIB WWW_DIR OUT_DIR
//     starts the holder on ADDR (stack endpoints udp and tcp on free ports, the chunk
//     port 5310 and the file port 5312 on ADDR), writes WWW_DIR/package.bin (the same
//     bytes, for nginx) and into OUT_DIR the meta service's put bodies (file.json, and
//     the holder's device as each road needs it: holder-package.json with only its UDP
//     endpoints, holder-tcpstream.json with its stack's UDP and TCP endpoints,
//     holder-tcp.json with a static WAN TCP endpoint on its chunk port too), the encoded device of a super node on ADDR that
//     never answers (sn.desc) and the device configuration listing the package
//     (device-config.toml); then prints "ready fid=<file id> sha256=<hex>" and serves
//     until stdin closes, when it prints the holder's request counters.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "holder_file.h"
#include "quil_base/log/log.h"

namespace sync_repo_holder {

namespace fs = std::filesystem;
namespace nd = quil_testing::named_data;

constexpr size_t kChunk = size_t(4) << 20;
constexpr uint16_t kChunkPort = 5310;
constexpr uint16_t kFilePort = 5312;

int fail(const std::string& what) {
  std::fprintf(stderr, "sync_repo_holder: %s\n", what.c_str());
  return 1;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

int run(int argc, char** argv) {
  if (argc != 5) return fail("usage: sync_repo_holder ADDR MIB WWW_DIR OUT_DIR");
  const std::string addr = argv[1];
  const size_t bytes = size_t(std::strtoull(argv[2], nullptr, 10)) << 20;
  const fs::path www = argv[3], out = argv[4];
  auto h = nd::HolderNode::start(nd::HolderOptions{.stack_endpoints = {"L4udp" + addr + ":0", "L4tcp" + addr + ":0"},
                                                   .chunk_port = kChunkPort,
                                                   .file_port = kFilePort,
                                                   .tcp_bind = addr});
  if (!h) return fail("holder: " + h.error().to_string());
  auto holder = *h;
  std::error_code ec;
  fs::create_directories(www, ec);
  fs::create_directories(out, ec);
  const auto file = holder_file::publish_noise_file(*holder, www / "package.bin", bytes, kChunk);
  const std::string fid = file.calculate_id().value().to_string();

  asio::io_context io;
  asio::ip::udp::socket silent(io);
  silent.open(asio::ip::udp::v4(), ec);
  if (!ec) silent.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(addr), 0), ec);
  if (ec) return fail("silent SN socket: " + ec.message());
  const auto sn = holder_file::silent_sn_desc("L4udp" + addr + ":" + std::to_string(silent.local_endpoint().port()));

  write_text(out / "file.json", holder_file::file_put(file).dump());
  write_text(out / "holder-package.json", holder_file::holder_put(*holder, holder_file::Publish::Udp, addr, kChunkPort).dump());
  write_text(out / "holder-tcpstream.json",
             holder_file::holder_put(*holder, holder_file::Publish::Stack, addr, kChunkPort).dump());
  write_text(out / "holder-tcp.json", holder_file::holder_put(*holder, holder_file::Publish::TcpRoute, addr, kChunkPort).dump());
  write_text(out / "sn.desc", std::string(sn.begin(), sn.end()));
  write_text(out / "device-config.toml", holder_file::device_config_toml(fid));
  std::printf("ready fid=%s sha256=%s\n", fid.c_str(), file.desc.desc_content.hash.to_string().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  const auto c = holder->counters();
  std::printf("counters get_chunk=%llu stream_requests=%llu tcp_requests=%llu\n", (unsigned long long)c.get_chunk,
              (unsigned long long)c.stream_requests, (unsigned long long)c.tcp_requests);
  std::fflush(stdout);
  holder->stop();
  return 0;
}

}  // namespace sync_repo_holder

int main(int argc, char** argv) {
  quil_base::log::set_max_level(quil_base::log::Level::Warn);
  return sync_repo_holder::run(argc, argv);
}
