// Feeds arbitrary command texts to the debug console's parser over a seeded device cache
// and a console folder with a signed desc file, a forged one and a junk file. Before
// parsing, "@0".."@2" in the input become the text ids of the three cached devices,
// "@9" the id of a device nobody cached, and "#F" the hex of an encoded File object,
// so the fuzzer reaches every argument loader. Invariants: a refusal has a text; a
// parsed command's name is one of the words; every remote it carries is in the cache
// (cached before, or a desc that verified); the forged desc never enters the cache.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "quil_base/base/overloaded.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_platform/platform.h"
#include "quil_zav/debug/command.h"
#include "zav_fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace qd = quil_zav::debug;
namespace obj = quil_base::objects;
using zav_fuzz::Signed;

#define CHECK(c) \
  if (!(c)) zav_fuzz::fail(__LINE__)

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct World {
  asio::io_context io;
  Signed d0{"fz-d0"}, d1{"fz-d1"}, d2{"fz-d2"}, stranger{"fz-stranger"}, in_file{"fz-in-file"},
      forged{"fz-forged"};
  fs::path folder;
  std::string file_hex;

  World() {
    zav_fuzz::quiet();
    folder = fs::temp_directory_path() / ("zav-debug-command-fuzz-" + std::to_string(quil_platform::current_pid()));
    fs::create_directories(folder / "sub");
    write_bytes(folder / "a.desc", quil_base::codec::encode_to_vec(in_file.device).value());
    write_bytes(folder / "sub" / "b.desc", quil_base::codec::encode_to_vec(d1.device).value());
    obj::Device bad = forged.device;
    bad.body->content.mut_endpoints().push_back(zav_fuzz::ep("L4udp127.0.0.1:9"));
    write_bytes(folder / "forged.desc", quil_base::codec::encode_to_vec(bad).value());
    write_bytes(folder / "junk", {1, 2, 3, 4});
    std::error_code ec;
    fs::create_symlink("/etc/hostname", folder / "out.desc", ec);
    obj::FileBodyContent body;
    body.chunk_list =
        obj::ChunkList(obj::ChunkInList{{obj::ChunkId::calculate(std::vector<uint8_t>(10, 1)).value()}});
    obj::object_impl::FileBuilder builder(obj::FileDescContent{10, quil_base::crypto::hash_data("x")},
                                          std::move(body));
    file_hex = quil_base::codec::raw_encode_to_hex(std::move(builder).build()).value();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  std::string expand(std::string_view in) const {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (i + 1 < in.size() && in[i] == '@' && (in[i + 1] == '0' || in[i + 1] == '1' || in[i + 1] == '2' ||
                                                in[i + 1] == '9')) {
        const Signed& d = in[i + 1] == '0' ? d0 : in[i + 1] == '1' ? d1 : in[i + 1] == '2' ? d2 : stranger;
        out += d.id.to_string();
        ++i;
      } else if (i + 1 < in.size() && in[i] == '#' && in[i + 1] == 'F') {
        out += file_hex;
        ++i;
      } else {
        out += in[i];
      }
    }
    return out;
  }
};

World& world() {
  static World w;
  return w;
}

bool cached(quil_zav::finder::DeviceCache& cache, const obj::DeviceDesc& desc) {
  auto id = obj::object_impl::device_id(desc);
  return id && cache.get_inner(*id).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  World& w = world();
  const std::string text = w.expand(std::string_view(reinterpret_cast<const char*>(data), size));
  auto cache = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{}, nullptr);
  for (const Signed* d : {&w.d0, &w.d1, &w.d2}) cache->add(d->id, d->device);

  auto f = asio::co_spawn(w.io, qd::parse_command(text, cache, w.folder), asio::use_future);
  w.io.restart();
  w.io.run();
  const auto result = f.get();

  CHECK(!cache->get_inner(w.forged.id));
  CHECK(!cache->get_inner(w.stranger.id));
  if (auto* refused = std::get_if<qd::Refusal>(&result)) {
    CHECK(!refused->text.empty());
    return 0;
  }
  const auto words = qd::split_command(text);
  auto has_word = [&](std::string_view name) {
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i] == name) return true;
    return false;
  };
  const auto& command = std::get<qd::DebugCommand>(result);
  static const char* const names[] = {"test",     "ping",    "nc",           "get_chunk",     "get_file",
                                      "put_chunk", "put_file", "sn_conn_status", "bench_datagram"};
  CHECK(has_word(names[command.index()]));
  std::visit(quil_base::base::Overloaded{
                 [&](const qd::cmd::Ping& c) { CHECK(cached(*cache, c.remote.desc)); },
                 [&](const qd::cmd::Nc& c) { CHECK(cached(*cache, c.remote.desc)); },
                 [&](const qd::cmd::BenchDatagram& c) { CHECK(cached(*cache, c.remote.desc)); },
                 [&](const qd::cmd::GetChunk& c) {
                   CHECK(!c.remotes.empty());
                   for (const auto& d : c.remotes) CHECK(cached(*cache, d));
                 },
                 [&](const qd::cmd::GetFile& c) {
                   CHECK(!c.remotes.empty());
                   for (const auto& id : c.remotes) CHECK(cache->get_inner(id).has_value());
                 },
                 [](const auto&) {},
             },
             command);
  return 0;
}
