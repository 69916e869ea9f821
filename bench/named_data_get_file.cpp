// The client process of named_data_client_bench: one NamedDataClient::get_file in a
// process of its own, as a command-line fetch would run it (the client made and
// initialised, the file fetched into a local file, closed, the client dropped).
//
//   named_data_get_file MODE HOLDER FILE CHUNK_PORT LOCAL_PORT ROOT OUT
//     MODE        tcp_route (TcpOnly to CHUNK_PORT) or tcp_stream (transport streams)
//     HOLDER      the holder's Device, encoded, as this client is to see it
//     FILE        the File to fetch, encoded
//     LOCAL_PORT  the local chunk manager's port (one where nothing listens)
// Prints "init_s <s> get_file_s <s>" and exits 0 when the fetch succeeded; otherwise
// prints the error to stderr and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ndc_bench_client.h"
#include "quil_base/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

quil_base::Result<quil_base::objects::StandardObject> read_object(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto d = quil_base::objects::StandardObject::raw_decode(bytes);
  if (!d) return std::unexpected(d.error());
  return std::move(d->first);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "named_data_get_file: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return fail("usage: MODE HOLDER FILE CHUNK_PORT LOCAL_PORT ROOT OUT");
  quil_base::log::set_max_level(quil_base::log::Level::Error);
  const std::string mode = argv[1];
  if (mode != "tcp_route" && mode != "tcp_stream") return fail("unknown mode " + mode);
  auto holder = read_object(argv[2]);
  auto file = read_object(argv[3]);
  if (!holder || !holder->get_if<quil_base::objects::Device>()) return fail("holder is no Device");
  if (!file || !file->get_if<quil_base::objects::File>()) return fail("file is no File");

  const auto t0 = Clock::now();
  auto client = ndc_bench::make_client(mode == "tcp_route", uint16_t(std::atoi(argv[4])), uint16_t(std::atoi(argv[5])),
                                       argv[6], *holder->get_if<quil_base::objects::Device>());
  if (!client) return fail("init: " + client.error().to_string());
  const auto t1 = Clock::now();
  auto sink = quil_client::FileSink::create(argv[7]);
  if (!sink) return fail("open output: " + sink.error().to_string());
  auto r = (*client)->block_on((*client)->get_file(*file->get_if<quil_base::objects::File>(), **sink));
  auto closed = (*client)->block_on((*sink)->close());
  const auto t2 = Clock::now();
  if (!r) return fail("get_file: " + r.error().to_string());
  if (!closed) return fail("close: " + closed.error().to_string());
  std::printf("init_s %.6f get_file_s %.6f\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  return 0;
}
