// The installer's named-data modes end to end against a holder node on vport 80 and on
// the fixed ports 5310 and 5312 of this test's own network namespace, with the objects
// on the loopback meta service: packages and application folders compared with their
// sources (sha256sum, diff -r against python's zipfile), a second sync that asks
// nothing, and tampered chunks and files that install nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "app_objects_support.h"
#include "holder_objects.h"
#include "hox_installer/asset.h"
#include "hox_installer/install_target.h"
#include "installer_test_support.h"
#include "nd_install_support.h"
#include "netns_guard.h"
#include "quil_base/base/channel.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/standard_object.h"
#include "quil_base_meta/tx.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/app_status.h"
#include "quil_platform/process.h"
#include "quil_platform/process_group.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/named_data/holder_node.h"

namespace installer_holder_test {

namespace {

namespace fs = std::filesystem;
namespace nd = quil_testing::named_data;
using quil_testing::sh_quote;
using hox_installer::test::encode_dec_app;
using hox_installer::test::errors_of;
using hox_installer::test::hex;
using hox_installer::test::id_of;
using hox_installer::test::service_entry;
using hox_installer::test::installer_logs;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::saved_data_record;
using hox_installer::test::write_text;
using quil_base::objects::ChunkId;
using quil_base::objects::Dir;
using quil_base::objects::File;
using quil_base::objects::ObjectId;
using quil_base_meta::SavedMetaObject;
using ::testing::HasSubstr;

using ::testing::Not;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTarget = "x86_64-unknown-linux-gnu";
// The namespace's LAN address: the client's endpoints, the holder's stack and its TCP
// routes all sit on it.
constexpr const char* kLanIp = "10.38.0.1";


// The end of a run's stderr, where a sanitizer's report lands.
std::string stderr_tail(const std::string& err) { return err.substr(err.size() > 12000 ? err.size() - 12000 : 0); }

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

Bytes file_bytes(const fs::path& p) {
  std::string s = read_text(p);
  return Bytes(s.begin(), s.end());
}

std::string sha256sum(const fs::path& p) {
  std::string out = quil_testing::trimmed_output("sha256sum " + sh_quote(p.string()));
  return out.substr(0, out.find(' '));
}


class HolderInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    HOX_REQUIRE_OWN_NETNS();
    if (!fs::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
    ASSERT_TRUE(meta.running());
    holder = shared_holder();
    ASSERT_TRUE(holder) << "the holder node did not start";
    publish_holder(holder->device());
    ASSERT_TRUE(silent_sn()) << "no SN device";
    write_sn_list();
  }
  // The node's SN list: the app downloader hands it to its client.
  void write_sn_list() {
    const Bytes sn = *quil_base::codec::encode_to_vec(*silent_sn());
    write_text(root / "etc" / "desc" / "sn" / "sn.desc", std::string(sn.begin(), sn.end()));
  }
  void publish_holder(const quil_base::objects::Device& dev) {
    put_meta(holder->device_id().object_id(), *SavedMetaObject::device(dev).encode_to_vec(),
             *quil_base::codec::encode_to_vec(dev));
  }
  // The holder as a device with a static WAN TCP endpoint on the LAN address: a client
  // that goes TCP first takes its TCP routes.
  quil_base::objects::Device tcp_route_device() {
    quil_base::objects::Device dev = holder->device();
    auto eps = dev.body->content.endpoints();
    eps.push_back(quil_base::base::Endpoint::from_str(std::string("W4tcp") + kLanIp + ":5310").value());
    return nd::with_endpoints(dev, holder->identity().key, eps).value();
  }

  // A super node on the LAN address that never answers (a bound socket nobody reads).
  // A call through it times out, and the caller then dials the callee's own endpoints.
  // Without a local SN list the app downloader's client would take the built-in SNs,
  // whose addresses have no route in this namespace.
  static std::optional<quil_base::objects::Device> silent_sn() {
    static asio::io_context io;
    static asio::ip::udp::socket sock(io);
    static std::optional<quil_base::objects::Device> dev = []() -> std::optional<quil_base::objects::Device> {
      std::error_code ec;
      sock.open(asio::ip::udp::v4(), ec);
      if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(kLanIp), 0), ec);
      if (ec) return std::nullopt;
      const std::string ep = std::string("L4udp") + kLanIp + ":" + std::to_string(sock.local_endpoint().port());
      return nd::PeerIdentity::make("silent-sn", {ep}).device;
    }();
    return dev;
  }
  void TearDown() override {
    kill_daemon();
    if (holder) holder->clear_faults();
  }

  // One holder for the whole process: its fixed ports are taken once.
  static std::shared_ptr<nd::HolderNode> shared_holder() {
    static std::shared_ptr<nd::HolderNode> node = [] {
      // The installer's client binds only the namespace's LAN address and so never
      // dials loopback: the holder's stack sits on that address too. Published without a
      // static WAN endpoint it is reached over transport streams on vport 80; published
      // with one (tcp_route_device) over its TCP routes, the fixed ports 5310 and 5312 on
      // that address.
      auto h = nd::HolderNode::start(nd::HolderOptions{.stack_endpoints = {"L4udp10.38.0.1:0", "L4tcp10.38.0.1:0"},
                                                       .chunk_port = 5310,
                                                       .file_port = 5312,
                                                       .tcp_bind = kLanIp});
      return h ? *h : nullptr;
    }();
    return node;
  }

  void put_meta(const ObjectId& id, const Bytes& saved, const Bytes& raw) {
    meta.admin("put", {{"id", hex(id.as_slice())}, {"saved", hex(saved)}, {"raw", hex(raw)}});
    hox_installer::test::keep_fixture_object(id, raw);
  }
  void put_data(const ObjectId& id, Bytes bytes) { put_meta(id, saved_data_record(id, bytes), bytes); }

  // The content in chunks on the holder, as a File owned by the holder, on the chain.
  File publish_file(const Bytes& content, size_t chunk = 64 * 1024) {
    File f = hox_installer::test::holder_file(*holder, content, chunk, &last_chunks);
    auto saved = SavedMetaObject::make<SavedMetaObject::File>(f).encode_to_vec();
    auto raw = quil_base::codec::encode_to_vec(f);
    EXPECT_TRUE(saved && raw);
    put_meta(f.calculate_id().value(), saved.value_or(Bytes{}), raw.value_or(Bytes{}));
    return f;
  }
  // A Dir of path -> File entries (the Files in its body), stored on the chain as data.
  ObjectId publish_dir(const std::map<std::string, File>& entries,
                       const std::map<std::string, File>& body_override = {}) {
    auto dir = hox_installer::test::dir_of_files(entries, body_override);
    put_data(dir.id, std::move(dir.bytes));
    return dir.id;
  }

  // Files of a folder tree, by relative path, each published.
  std::map<std::string, File> publish_tree(const fs::path& src, const std::string& prefix) {
    std::map<std::string, File> out;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      out[prefix + fs::relative(e.path(), src).generic_string()] = publish_file(file_bytes(e.path()), 4096);
    }
    return out;
  }

  void zip_tree(const fs::path& src, const fs::path& zip) {
    std::string out;
    int rc = quil_testing::run(std::string(QUIL_PYTHON) + " -c " +
                                   sh_quote("import os, sys, zipfile\n"
                                            "src, out = sys.argv[1], sys.argv[2]\n"
                                            "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                            "    for base, dirs, files in sorted(os.walk(src)):\n"
                                            "        for f in sorted(files):\n"
                                            "            p = os.path.join(base, f)\n"
                                            "            z.write(p, os.path.relpath(p, src))\n") +
                                   " " + sh_quote(src.string()) + " " + sh_quote(zip.string()),
                               &out, true);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string diff_with_zipfile(const fs::path& zip, const fs::path& dir) {
    const fs::path oracle = tmp.path() / ("oracle-" + zip.filename().string());
    quil_testing::run(std::string(QUIL_PYTHON) + " -c " +
                      sh_quote("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n") + " " +
                      sh_quote(zip.string()) + " " + sh_quote(oracle.string()));
    return quil_testing::trimmed_output("diff -r " + sh_quote(oracle.string()) + " " + sh_quote(dir.string()) +
                                        " && echo same");
  }

  // Runs `--sync-repo`, which does not end by itself while a package fails, until its
  // log holds `line` (bounded generously: only a hang reaches it), then kills it.
  // Returns the log.
  std::string run_until_logged(const std::string& line) {
    quil_platform::process::Command cmd({"/usr/bin/env", "QUIL_META_URL=" + meta.url(), QUIL_HOX_INSTALLER, "--root",
                                         root.string(), "--target", "solo", "--sync-repo"});
    auto child = quil_platform::process::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << "spawn failed: " << child.error().message();
      return {};
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::string log = installer_logs(root);
    while (log.find(line) == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto ended = child->wait_for(std::chrono::milliseconds(100));
      if (ended && *ended) {
        // Ended by itself: its log is complete.
        log = installer_logs(root);
        break;
      }
      log = installer_logs(root);
    }
    (void)child->kill();
    (void)child->wait();
    return installer_logs(root);
  }

  void device_config(const std::string& entries) { write_text(root / "repo_store" / "device-config.toml", entries); }

  // The names in repo_store.
  std::vector<std::string> store_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(root / "repo_store", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  // Runs `--sync-repo` and kills it (SIGKILL) once the temporary file of package `name`
  // in repo_store holds at least `bytes` (bounded generously: only a hang reaches it).
  void kill_when_partly_written(const std::string& name, uint64_t bytes) {
    quil_platform::process::Command cmd({"/usr/bin/env", "QUIL_META_URL=" + meta.url(), QUIL_HOX_INSTALLER, "--root",
                                         root.string(), "--target", "solo", "--sync-repo"});
    auto child = quil_platform::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < end) {
      auto ended = child->wait_for(std::chrono::milliseconds(20));
      if (ended && *ended) break;
      std::error_code ec;
      for (fs::directory_iterator it(root / "repo_store", ec), stop; !ec && it != stop; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.rfind(name + ".tmp.", 0) == 0 && fs::file_size(it->path(), ec) >= bytes) reached = true;
      }
    }
    (void)child->kill();
    (void)child->wait();
    EXPECT_TRUE(reached) << "the package's temporary file never held " << bytes << " bytes";
  }

  hox_installer::test::RunResult install(std::vector<std::string> args, const std::string& target = "solo") {
    std::vector<std::string> full = {"--root", root.string(), "--target", target};
    full.insert(full.end(), args.begin(), args.end());
    return run_installer(full, {"QUIL_META_URL=" + meta.url()});
  }

  void kill_daemon() {
    const fs::path pid_file = root / "services" / "hox-daemon" / "daemon.pid";
    std::string text = read_text(pid_file);
    if (text.empty()) return;
    uint32_t pid = uint32_t(std::stoul(text));
    (void)quil_platform::process::kill_process_group(pid);
    (void)quil_testing::eventually([&] { return !quil_platform::process::process_alive(pid); });
    fs::remove(pid_file);
  }

  // A service package zip that starts a stand-in daemon.
  Bytes daemon_package() {
    fs::path src = tmp.path() / "daemon-pkg";
    write_text(src / "package.cfg", R"({"scripts":{"start":"sh {root}/start.sh"},"version":"1.2.3"})");
    // The service runs in its service folder {root}/services/hox-daemon.
    write_text(src / "start.sh", "echo $$ > daemon.pid\nexec sleep 60\n");
    zip_tree(src, tmp.path() / "daemon.zip");
    return file_bytes(tmp.path() / "daemon.zip");
  }

  quil_meta_test::MetaService meta;
  std::shared_ptr<nd::HolderNode> holder;
  std::vector<ChunkId> last_chunks;  // of the last published file
  hox_installer::test::TempDir tmp;
  fs::path root = tmp.path() / "root";
};

TEST_F(HolderInstall, SyncRepoStoresEveryPackageAndAsksNothingTheSecondTime) {
  const Bytes dir_pkg = daemon_package();
  const Bytes file_pkg = random_bytes(300 * 1024 + 17, 5);
  File in_dir = publish_file(dir_pkg);
  File alone = publish_file(file_pkg);
  const ObjectId dir = publish_dir({{"bin/x86/pkg.zip", in_dir}, {"other.txt", publish_file(random_bytes(10, 1))}});
  const std::string fid_dir = dir.to_string() + "/bin/x86/pkg.zip";
  const std::string fid_file = alone.calculate_id()->to_string();
  device_config(service_entry("hox-daemon", fid_dir) + service_entry("svc-file", fid_file));

  auto run = install({"--sync-repo"});
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
  const fs::path store = root / "repo_store";
  const fs::path p_dir = store / (dir.to_string() + "_bin_x86_pkg.zip");
  const fs::path p_file = store / fid_file;
  EXPECT_EQ(sha256sum(p_dir), quil_base::crypto::hash_data(dir_pkg).to_string());
  EXPECT_EQ(sha256sum(p_file), quil_base::crypto::hash_data(file_pkg).to_string());
  EXPECT_LOG_HAS(log, "download repo package success! file=" + p_dir.string());
  EXPECT_LOG_HAS(log, "download repo package success! file=" + p_file.string());
  EXPECT_EQ(read_text(store / "device-config.toml"), read_text(root / "etc" / "hox-daemon" / "device-config.toml"));

  const auto before = holder->counters();
  EXPECT_GT(before.get_chunk, 0u);
  // Published without a static WAN endpoint, the holder was asked over streams only.
  EXPECT_GT(before.stream_requests, 0u);
  EXPECT_EQ(before.tcp_requests, 0u);
  auto again = install({"--sync-repo"});
  std::string log2 = installer_logs(root);
  ASSERT_EQ(again.code, 0) << errors_of(log2);
  EXPECT_LOG_HAS(log2, "local file already exists! file=" + p_dir.string());
  EXPECT_LOG_HAS(log2, "local file already exists! file=" + p_file.string());
  const auto after = holder->counters();
  EXPECT_EQ(after.get_chunk, before.get_chunk);
  EXPECT_EQ(after.get_file, before.get_file);
  EXPECT_EQ(after.tcp_requests + after.stream_requests, before.tcp_requests + before.stream_requests);
}

// Each package reaches the disk once, straight into the store: it is written into a
// temporary file in repo_store, its write-back started as the chunks land, synced once
// and renamed into place; nothing goes through the repository manager's cache (a copy
// from there would write the same bytes to the disk a second time, and the sync would
// wait for both). For a file package and for a file inside a Dir package (the client's
// directory download, synced file by file). strace -y names the file of every sync
// call the installer's threads make.
TEST_F(HolderInstall, SyncRepoSyncsEachPackageOnceInTheStore) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace (scripts/install-deps.sh installs it)";
  if (quil_testing::run("/usr/bin/strace -f -qq -o /dev/null /bin/true") != 0) GTEST_SKIP() << "strace cannot trace here";
  const Bytes alone = random_bytes(700 * 1024 + 3, 11), inner = random_bytes(300 * 1024 + 5, 12);
  const std::string fid_file = publish_file(alone).calculate_id()->to_string();
  const std::string fid_dir =
      publish_dir({{"bin/x86/pkg.zip", publish_file(inner)}, {"other.txt", publish_file(random_bytes(10, 2))}}).to_string() +
      "/bin/x86/pkg.zip";
  device_config(service_entry("svc-file", fid_file) + service_entry("svc-dir", fid_dir));
  const fs::path trace = tmp.path() / "sync.trace";
  auto run = hox_installer::test::run_program(
      {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,sync_file_range,syncfs", "-o", trace.string(),
       QUIL_HOX_INSTALLER, "--root", root.string(), "--target", "solo", "--sync-repo"},
      {"QUIL_META_URL=" + meta.url()});
  const std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
  const std::string trace_text = read_text(trace);

  struct Case {
    const char* kind;
    std::string name;  // the file's name in the store
    const Bytes& bytes;
    bool written_back;  // its write-back started chunk by chunk
  };
  std::string dir_name = fid_dir;
  std::replace(dir_name.begin(), dir_name.end(), '/', '_');
  for (const Case& c : {Case{"file package", fid_file, alone, true}, Case{"file in a Dir package", dir_name, inner, false}}) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(sha256sum(root / "repo_store" / c.name), quil_base::crypto::hash_data(c.bytes).to_string());
    // Each sync call on a file named after the package (its temporary name starts
    // with it), by the folder it is in; write-back starts apart.
    std::vector<std::string> in_store, write_backs, elsewhere;
    std::istringstream lines(trace_text);
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find('<'), close = line.find('>', open);
      if (open == std::string::npos || close == std::string::npos) continue;
      const fs::path file = line.substr(open + 1, close - open - 1);
      if (file.filename().string().rfind(c.name, 0) != 0) continue;
      if (file.parent_path() != root / "repo_store") elsewhere.push_back(line);
      else if (line.find("sync_file_range(") != std::string::npos) write_backs.push_back(line);
      else in_store.push_back(line);
    }
    EXPECT_EQ(in_store.size(), 1u) << ::testing::PrintToString(in_store);
    // Synced under its temporary name, before it took its own.
    ASSERT_FALSE(in_store.empty());
    EXPECT_THAT(in_store[0], HasSubstr(c.name + ".tmp."));
    if (c.written_back) {
      EXPECT_FALSE(write_backs.empty());
    }
    EXPECT_THAT(elsewhere, ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(root / "tmp" / "repo" / c.name));
  }
  EXPECT_THAT(store_names(), ::testing::UnorderedElementsAre(fid_file, dir_name, "device-config.toml"));
}

// A --sync-repo stopped dead (SIGKILL) in the middle of a download, after a package
// was fetched and synced but before its rename, and after the rename but before the
// configuration copy: no package ever shows under its own name unless it is whole, and
// a second run completes, removing the temporary file the killed one left.
TEST_F(HolderInstall, AKilledSyncRepoRunsAgainToItsEnd) {
  const Bytes content = random_bytes(24 * 65536 + 11, 31);
  File f = publish_file(content, 65536);
  const std::string fid = f.calculate_id()->to_string();
  const std::string sha = quil_base::crypto::hash_data(content).to_string();
  const fs::path stored = root / "repo_store" / fid;
  struct Case {
    const char* name;
    std::string kill_at;  // a kill point, or empty: killed once some chunks are written
    bool stored;          // the package in place when the run died
  };
  for (const Case& c : {Case{"mid-download", "", false}, Case{"fetched, not renamed", "repo-package-fetched", false},
                        Case{"renamed, no configuration copy", "repo-package-stored", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    device_config(service_entry("svc", fid));
    if (c.kill_at.empty()) {
      // Four chunks are answered; the rest wait at the holder, so the run is killed
      // with part of the package written.
      holder->gate_get_chunk(4, 1000);
      kill_when_partly_written(fid, 2 * 65536);
      holder->gate_get_chunk(0, 1);
    } else {
      auto run = run_installer({"--root", root.string(), "--target", "solo", "--sync-repo"},
                               {"QUIL_META_URL=" + meta.url(), "QUIL_RESTORE_KILL_AT=" + c.kill_at});
      ASSERT_NE(run.code, 0);
      if (!c.stored) {
        EXPECT_THAT(installer_logs(root), Not(HasSubstr("download repo package success!")));
      }
    }
    EXPECT_EQ(fs::exists(stored), c.stored);
    if (c.stored) {
      EXPECT_EQ(sha256sum(stored), sha);
    }
    // What the killed run left: its temporary file, unless the package was in place.
    size_t temps = 0;
    for (const auto& n : store_names()) temps += n.rfind(fid + ".tmp.", 0) == 0;
    EXPECT_EQ(temps, c.stored ? 0u : 1u) << ::testing::PrintToString(store_names());

    auto again = install({"--sync-repo"});
    const std::string log = installer_logs(root);
    ASSERT_EQ(again.code, 0) << errors_of(log) << stderr_tail(again.err);
    EXPECT_EQ(sha256sum(stored), sha);
    EXPECT_THAT(store_names(), ::testing::UnorderedElementsAre(fid, "device-config.toml"));
    if (!c.stored) {
      EXPECT_LOG_HAS(log, "removed temporary file of an interrupted write: ");
    }
  }
}

TEST_F(HolderInstall, SyncRepoThenDaemonInitFromTheLocalStore) {
  File pkg = publish_file(daemon_package());
  const ObjectId dir = publish_dir({{"pkg.zip", pkg}});
  device_config(service_entry("hox-daemon", dir.to_string() + "/pkg.zip"));
  auto run = install({"--sync-repo", "--init-hox-daemon"});
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
  EXPECT_LOG_HAS(log, "init hox finished!!!");
  EXPECT_TRUE(fs::exists(root / "services" / "hox-daemon" / dir.to_string() / "package.cfg"));
  EXPECT_LOG_HAS(log, "got package from local repo: ");
  EXPECT_TRUE(quil_testing::eventually([&] { return !read_text(root / "services" / "hox-daemon" / "daemon.pid").empty(); }));
}

// The holder published with a static WAN TCP endpoint: the repository's client goes
// TCP first, so every chunk comes over the holder's TCP chunk route on port 5310 of the
// published address and no stream is opened.
TEST_F(HolderInstall, SyncRepoOverTheTcpRoutes) {
  publish_holder(tcp_route_device());
  const Bytes content = random_bytes(700 * 1024 + 3, 21);
  File f = publish_file(content);
  const ObjectId dir = publish_dir({{"a/b/pkg.zip", f}});
  const std::string fid = dir.to_string() + "/a/b/pkg.zip";
  device_config(service_entry("hox-daemon", fid));
  holder->clear_seen();
  const auto before = holder->counters();

  auto run = install({"--sync-repo"});
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
  const fs::path stored = root / "repo_store" / (dir.to_string() + "_a_b_pkg.zip");
  EXPECT_EQ(sha256sum(stored), quil_base::crypto::hash_data(content).to_string());
  const auto after = holder->counters();
  EXPECT_GE(after.get_chunk - before.get_chunk, last_chunks.size());
  EXPECT_GT(after.tcp_requests, before.tcp_requests);
  EXPECT_EQ(after.stream_requests, before.stream_requests);
  EXPECT_EQ(after.stream_connections, before.stream_connections);
  for (const auto& r : holder->seen()) {
    EXPECT_EQ(r.transport, nd::Transport::Tcp);
    EXPECT_EQ(r.path, "/get_chunk");
  }
}

// The default target: the device configuration comes from the service list on the meta
// chain, the repository is "named_data", and the plain install fetches hox-daemon from
// the holder through it, installs it and starts it.
TEST_F(HolderInstall, DefaultTargetInstallsTheDaemonThroughTheNamedDataRepository) {
  // The owner of the service list: the descriptor the installer writes for this target
  // and the build's channel.
  auto desc = hox_installer::asset::content_for(hox_installer::InstallTarget::Default,
                                                quil_base::base::channel::get_channel(), "quil_repo.desc");
  const ObjectId owner = quil_base::objects::StandardObject::raw_decode(quil_base::codec::Input(desc.data(), desc.size()))
                             .value()
                             .first.calculate_id()
                             .value();
  File pkg = publish_file(daemon_package());
  const ObjectId dir = publish_dir({{std::string(kTarget) + ".zip", pkg}});
  auto app = encode_dec_app(owner, "hox-daemon", {{"1.2.3", dir}}, {});
  put_data(app.id, app.bytes);
  auto list = quil_core::app::AppList::create(owner, "nightly", "service");
  ASSERT_TRUE(list.set_app_status(
      quil_core::app::AppStatus::make(owner, quil_core::app::DecAppId::try_from(app.id).value(), "1.2.3", true)));
  put_data(list.calculate_id().value(), list.encode_to_vec().value());
  const auto before = holder->counters();

  auto run = install({}, "default");
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
  const std::string fid = dir.to_string() + "/" + kTarget + ".zip";
  // The daemon's device configuration was built from the list on the meta chain.
  EXPECT_THAT(read_text(root / "etc" / "hox-daemon" / "device-config.toml"), HasSubstr("fid = \"" + fid + "\""));
  EXPECT_LOG_HAS(log, "will download pkg from named_data");
  EXPECT_LOG_HAS(log, "download pkg from named_data success!");
  EXPECT_LOG_HAS(log, "init hox-daemon success! fid=" + fid + ", version=1.2.3");
  EXPECT_LOG_HAS(log, "init hox finished!!!");
  EXPECT_TRUE(fs::exists(root / "services" / "hox-daemon" / dir.to_string() / "package.cfg"));
  EXPECT_GT(holder->counters().get_chunk, before.get_chunk);
  EXPECT_TRUE(quil_testing::eventually([&] { return !read_text(root / "services" / "hox-daemon" / "daemon.pid").empty(); }));
}

TEST_F(HolderInstall, TamperedPackagesAreNotStored) {
  // A chunk whose bytes the holder changed, and a Dir whose body holds another File
  // under the entry's id: the sync fails and the store holds neither package.
  const Bytes content = random_bytes(200 * 1024, 9);
  File f = publish_file(content);
  const auto chunks = last_chunks;
  Bytes wrong = content;
  wrong[70000] ^= 0xff;
  holder->put_chunk_as(chunks[1], std::span<const uint8_t>(wrong).subspan(65536, 65536));
  struct Case {
    const char* name;
    std::string fid;
  };
  File decoy = publish_file(random_bytes(1000, 4));
  const ObjectId swapped = publish_dir({{"p.zip", publish_file(random_bytes(2000, 3))}}, {{"p.zip", decoy}});
  for (const Case& c : {Case{"tampered chunk", f.calculate_id()->to_string()}, Case{"file swapped in the dir", swapped.to_string() + "/p.zip"}}) {
    SCOPED_TRACE(c.name);
    device_config(service_entry("svc", c.fid));
    // One attempt is enough to see it refused: the repository retries only after
    // minutes, so the run is ended once the first attempt has failed (the partial file
    // is removed before that failure is logged).
    std::string log = run_until_logged("download named data error! info=");
    EXPECT_LOG_HAS(log, "download named data error! info=");
    std::string name = c.fid;
    for (char& ch : name)
      if (ch == '/') ch = '_';
    EXPECT_FALSE(fs::exists(root / "repo_store" / name));
    EXPECT_FALSE(fs::exists(root / "tmp" / "repo" / name));
    // Not under a temporary name either: the failed attempt removed what it wrote.
    EXPECT_THAT(store_names(), ::testing::UnorderedElementsAre("device-config.toml"));
  }
}

class HolderApp : public HolderInstall {
 protected:
  // The version folder: acl, dependent, the service zip for this target and the web
  // files (zip, folder or none).
  ObjectId publish_version(const std::string& web, bool with_service) {
    src = tmp.path() / "app-src";
    write_text(src / "acl" / "acl.toml", "[acl]\n");
    write_text(src / "dep" / "lib" / "a.txt", "dependency");
    write_text(src / "svc" / "package.cfg", "{}");
    // Random bytes: deflate cannot shrink them, so the service zip spans several 8 KiB
    // chunks (a tampered chunk in the middle of it has something to break).
    const Bytes noise = random_bytes(40000, 17);
    write_text(src / "svc" / "bin" / "run.sh", std::string(noise.begin(), noise.end()));
    write_text(src / "web" / "index.html", "<html/>");
    write_text(src / "web" / "js" / "app.js", std::string(9000, 'j'));
    zip_tree(src / "svc", src / "service.zip");
    zip_tree(src / "web", src / "web.zip");
    std::map<std::string, File> entries = publish_tree(src / "acl", "acl/");
    for (auto& [k, v] : publish_tree(src / "dep", "dependent/")) entries.emplace(k, v);
    if (with_service) entries.emplace(std::string("service/") + kTarget + ".zip", publish_file(file_bytes(src / "service.zip"), 8192));
    entries.emplace("service/other-target.zip", publish_file(random_bytes(100, 2)));
    if (web == "zip") entries.emplace("web.zip", publish_file(file_bytes(src / "web.zip"), 8192));
    if (web == "folder")
      for (auto& [k, v] : publish_tree(src / "web", "web/")) entries.emplace(k, v);
    return publish_dir(entries);
  }
  fs::path src;
};

TEST_F(HolderApp, DownloadAppFillsTheFolderLikeZipfile) {
  struct Case {
    const char* web;
    bool service;
  };
  for (const Case c : {Case{"zip", true}, Case{"folder", false}}) {
    SCOPED_TRACE(c.web);
    fs::remove_all(root);
    write_sn_list();
    const ObjectId dir = publish_version(c.web, c.service);
    auto app = encode_dec_app(holder->device_id().object_id(), std::string("demo-") + c.web, {{"1.0.0.3", dir}},
                              {{"latest", "1.0.0.3"}});
    put_data(app.id, app.bytes);
    device_config("service = []\n");
    auto run = install({"--download-app", app.id.to_string() + ":1.0.0.3"});
    std::string log = installer_logs(root);
    ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
    const fs::path a = root / "app_repo" / dir.to_string();
    EXPECT_EQ(quil_testing::trimmed_output("diff -r " + sh_quote((src / "acl").string()) + " " + sh_quote((a / "acl").string()) + " && echo same"), "same");
    EXPECT_EQ(quil_testing::trimmed_output("diff -r " + sh_quote((src / "dep").string()) + " " + sh_quote((a / "dep").string()) + " && echo same"), "same");
    if (c.service) {
      EXPECT_EQ(diff_with_zipfile(src / "service.zip", a / "service"), "same");
    } else {
      EXPECT_FALSE(fs::exists(a / "service"));
    }
    if (std::string(c.web) == "zip") {
      EXPECT_EQ(diff_with_zipfile(src / "web.zip", a / "web"), "same");
    } else {
      EXPECT_EQ(quil_testing::trimmed_output("diff -r " + sh_quote((src / "web").string()) + " " + sh_quote((a / "web").string()) + " && echo same"), "same");
    }
    EXPECT_FALSE(fs::exists(a / "service.dl"));
    EXPECT_FALSE(fs::exists(root / "tmp" / (dir.to_string() + "-web.zip")));
  }
}

TEST_F(HolderApp, TamperedServiceZipExtractsNothing) {
  const ObjectId good_dir = publish_version("zip", true);
  (void)good_dir;
  // The service zip's second chunk served with other bytes.
  const Bytes zip = file_bytes(src / "service.zip");
  ASSERT_GT(zip.size(), 2 * 8192u);
  File f = publish_file(zip, 8192);
  const auto chunks = last_chunks;
  Bytes wrong(zip.begin() + 8192, zip.begin() + std::min<size_t>(zip.size(), 16384));
  wrong[0] ^= 0x55;
  holder->put_chunk_as(chunks[1], wrong);
  const ObjectId dir = publish_dir({{std::string("service/") + kTarget + ".zip", f}});
  auto app = encode_dec_app(holder->device_id().object_id(), "tampered", {{"1.0.0.1", dir}}, {});
  put_data(app.id, app.bytes);
  device_config("service = []\n");
  auto run = install({"--download-app", app.id.to_string() + ":1.0.0.1"});
  std::string log = installer_logs(root);
  EXPECT_EQ(run.code, 255) << errors_of(log);
  EXPECT_LOG_HAS(log, "download app " + app.id.to_string() + " ver 1.0.0.1 failed: ");
  EXPECT_FALSE(fs::exists(root / "app_repo" / dir.to_string() / "service"));
}

TEST_F(HolderApp, SyncAppRepoDownloadsTheIncludedAppAndStoresTheList) {
  const ObjectId dir = publish_version("zip", true);
  auto app = encode_dec_app(holder->device_id().object_id(), "included", {{"1.0.0.3", dir}}, {{"latest", "1.0.0.3"}});
  put_data(app.id, app.bytes);
  auto bytes = hox_installer::asset::content_for(hox_installer::InstallTarget::Solo,
                                                 quil_base::base::channel::get_channel(), "app_repo.desc");
  const ObjectId owner = quil_base::objects::StandardObject::raw_decode(quil_base::codec::Input(bytes.data(), bytes.size()))
                             .value()
                             .first.calculate_id()
                             .value();
  const ObjectId list_id = *quil_core::app::AppList::generate_id(owner, "", "app");
  put_data(list_id, *quil_core::app::AppList::create(owner, "", "app").encode_to_vec());
  device_config("service = []\n");
  write_text(root / "etc" / "app-manager" / "app-manager.toml", "[app]\ninclude = [\"" + app.id.to_string() + "\"]\n");
  auto run = install({"--sync-app-repo"});
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log) << stderr_tail(run.err);
  EXPECT_LOG_HAS(log, "add include app " + app.id.to_string() + " ver 1.0.0.3");
  EXPECT_LOG_HAS(log, "sync app repo from " + list_id.to_string() + " success!");
  EXPECT_EQ(diff_with_zipfile(src / "web.zip", root / "app_repo" / dir.to_string() / "web"), "same");
  auto stored = file_bytes(root / "app_repo" / "app_list.obj");
  auto list = quil_core::app::AppList::raw_decode(quil_base::codec::Input(stored));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list->first.calculate_id(), list_id);
  ASSERT_EQ(list->first.body->content.source.size(), 1u);
  const auto& status = list->first.body->content.source.begin()->second;
  EXPECT_EQ(status.app_id(), app.id);
  EXPECT_EQ(*status.version(), "1.0.0.3");
  EXPECT_TRUE(*status.status());
}

}  // namespace

}  // namespace installer_holder_test
