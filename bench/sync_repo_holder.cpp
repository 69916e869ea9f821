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
//
//   sync_repo_holder ADDR MIB WWW_DIR OUT_DIR --demo SRC_DIR
//     also keeps, for scripts/demo-peers.sh, what the modes that read the meta chain's
//     service lists and application objects need (see publish_demo below), from the
//     files of SRC_DIR: hox-daemon.zip (a service package) and app/ (one version
//     folder of an application; its service.zip is published as
//     service/<build target>.zip). Their put bodies go to OUT_DIR/demo-puts.jsonl, one
//     a line, and what a user types to OUT_DIR/demo.txt.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "../tools/hox-installer/tests/app_objects_support.h"
#include "../tools/hox-installer/tests/named_data/holder_objects.h"
#include "holder_file.h"
#include "hox_daemon/config/system_config.h"
#include "hox_installer/asset.h"
#include "hox_installer/install_target.h"
#include "quil_base/base/channel.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/standard_object.h"
#include "quil_core/app/app_status.h"

namespace sync_repo_holder {

namespace fs = std::filesystem;
namespace nd = quil_testing::named_data;
using quil_base::objects::ObjectId;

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

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The demo's objects: the holder keeps the bytes, the meta service the objects.
class DemoPublisher {
 public:
  DemoPublisher(nd::HolderNode& holder, std::ofstream& puts) : holder_(holder), puts_(puts) {}

  // `content` in chunks on the holder, as a File owned by the holder.
  quil_base::objects::File file(const std::vector<uint8_t>& content) {
    quil_base::objects::File f = hox_installer::test::holder_file(holder_, content);
    put(holder_file::file_put(f));
    return f;
  }
  // A Dir of path -> File, its Files in its body.
  ObjectId dir(const std::map<std::string, quil_base::objects::File>& entries) {
    auto d = hox_installer::test::dir_of_files(entries);
    data(d.id, d.bytes);
    return d.id;
  }
  // An object the meta chain keeps as a data record (DecApp, AppList, Dir).
  void data(const ObjectId& id, const std::vector<uint8_t>& bytes) {
    put(holder_file::meta_put(id, hox_installer::test::saved_data_record(id, bytes), bytes));
  }
  void put(const nlohmann::json& body) { puts_ << body.dump() << "\n"; }

 private:
  nd::HolderNode& holder_;
  std::ofstream& puts_;
};

// The id of the descriptor `name` that the installer writes for `target`: the owner of
// the lists it reads.
ObjectId descriptor_owner(hox_installer::InstallTarget target, std::string_view name) {
  auto bytes = hox_installer::asset::content_for(target, quil_base::base::channel::get_channel(), name);
  return quil_base::objects::StandardObject::raw_decode(quil_base::codec::Input(bytes.data(), bytes.size()))
      .value()
      .first.calculate_id()
      .value();
}

// What the modes that read lists from the meta chain find there:
// - the service list of each target (`--target wemb|default|synology`), owned by that
//   target's quil_repo.desc, naming one "hox-daemon" service whose version folder holds
//   the package as <build target>.zip (wemb takes it from repo_store/<folder>/, the
//   others over named data from the holder);
// - an application ("demo-app", version 1.0.0.3, tagged latest) whose folder holds the
//   files of SRC_DIR/app (`--download-app`), and the system application list of each
//   target's app_repo.desc naming it (`--sync-app-repo`).
int publish_demo(nd::HolderNode& holder, const fs::path& src, const fs::path& out) {
  using hox_installer::InstallTarget;
  using quil_core::app::AppList;
  using quil_core::app::AppStatus;
  using quil_core::app::DecAppId;
  const std::string target(quil_base::base::channel::get_target());
  std::ofstream puts(out / "demo-puts.jsonl", std::ios::binary | std::ios::trunc);
  DemoPublisher pub(holder, puts);

  const std::string daemon_version = "1.2.3";
  const ObjectId daemon_dir = pub.dir({{target + ".zip", pub.file(read_bytes(src / "hox-daemon.zip"))}});
  const std::string list_version = hox_daemon::config::SystemConfig{}.service_list_version.to_string();
  std::set<ObjectId> service_owners;
  for (auto t : {InstallTarget::Wemb, InstallTarget::Default, InstallTarget::Synology})
    service_owners.insert(descriptor_owner(t, "quil_repo.desc"));
  for (const ObjectId& owner : service_owners) {
    auto app = hox_installer::test::encode_dec_app(owner, "hox-daemon", {{daemon_version, daemon_dir}}, {});
    pub.data(app.id, app.bytes);
    auto list = AppList::create(owner, list_version, "service");
    if (!list.set_app_status(AppStatus::make(owner, DecAppId::try_from(app.id).value(), daemon_version, true)))
      return fail("service list status");
    pub.data(list.calculate_id().value(), list.encode_to_vec().value());
  }

  std::map<std::string, quil_base::objects::File> entries;
  for (const auto& e : fs::recursive_directory_iterator(src / "app")) {
    if (!e.is_regular_file()) continue;
    std::string path = fs::relative(e.path(), src / "app").generic_string();
    if (path == "service.zip") path = "service/" + target + ".zip";
    entries.emplace(path, pub.file(read_bytes(e.path())));
  }
  const std::string app_version = "1.0.0.3";
  const ObjectId app_dir = pub.dir(entries);
  auto app = hox_installer::test::encode_dec_app(holder.device_id().object_id(), "demo-app", {{app_version, app_dir}},
                                                 {{"latest", app_version}});
  pub.data(app.id, app.bytes);
  std::set<ObjectId> app_owners;
  for (auto t : {InstallTarget::Solo, InstallTarget::Wemb, InstallTarget::Default, InstallTarget::Synology})
    app_owners.insert(descriptor_owner(t, "app_repo.desc"));
  for (const ObjectId& owner : app_owners) {
    auto list = AppList::create(owner, "", "app");
    if (!list.set_app_status(AppStatus::make(owner, DecAppId::try_from(app.id).value(), app_version, true)))
      return fail("app list status");
    pub.data(list.calculate_id().value(), list.encode_to_vec().value());
  }
  puts.close();
  if (!puts) return fail("cannot write " + (out / "demo-puts.jsonl").string());
  write_text(out / "demo.txt", "daemon_package=" + daemon_dir.to_string() + "/" + target + ".zip\n" +
                                   "app=" + app.id.to_string() + ":" + app_version + "\n" +
                                   "app_folder=" + app_dir.to_string() + "\n");
  return 0;
}

int run(int argc, char** argv) {
  const bool demo = argc == 7 && std::string(argv[5]) == "--demo";
  if (argc != 5 && !demo) return fail("usage: sync_repo_holder ADDR MIB WWW_DIR OUT_DIR [--demo SRC_DIR]");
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
  if (demo) {
    if (int rc = publish_demo(*holder, argv[6], out); rc != 0) return rc;
  }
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
