// The installer program as a user runs it: command line, exit codes, the files of each
// target, the identity files, and the steps that this build does not carry yet.
#include <filesystem>
#include <cctype>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer_test_support.h"
#include "quil_base/objects/object_impl/standard_objects.h"
#include "quil_base/objects/standard_object.h"

namespace installer_program_test {

namespace {

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
using hox_installer::test::read_bytes;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::run_program;
using hox_installer::test::snapshot;
using hox_installer::test::TempDir;
using hox_installer::test::write_text;
using testing::HasSubstr;
using testing::Not;

std::string logs(const fs::path& root) { return hox_installer::test::installer_logs(root); }

// The text of the log files that appeared since `seen`, which is updated.
std::string new_logs(const fs::path& root, std::set<fs::path>& seen) {
  std::string all;
  const fs::path dir = root / "log" / "app" / "hox-installer";
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (seen.insert(e.path()).second) all += read_text(e.path());
  }
  return all;
}

// The line of the text that contains `needle`, or "".
std::string line_with(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// The install road's own line when the daemon environment step fails, whatever its cause.
constexpr const char* kDaemonEnvFailed = "init daemon env error! ";

TEST(InstallerProgram, HelpListsEveryOptionWithTheDefaults) {
  auto r = run_installer({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* o : {"-f,--force", "--local", "--target", "--no-start", "--overwrite", "--root", "--sync-repo",
                        "--sync-app-repo", "--download-app", "--init-hox-daemon", "--bind", "--port", "--host",
                        "--strict-host", "--ipv4-only", "--ipv6-only", "--start-hox", "-h,--help", "-V,--version"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("  ") + o)) << o;
  }
  EXPECT_THAT(r.out, testing::StartsWith("hox installer tools 1.1.1.33-beta (23-05-15)\n"));
  EXPECT_THAT(r.out, HasSubstr("hox installer tools for quil system"));
  EXPECT_THAT(line_with(r.out, "  --root"), testing::EndsWith("default is /quil"));
  EXPECT_THAT(line_with(r.out, "  --port"), testing::EndsWith("default is 1325"));
  EXPECT_THAT(line_with(r.out, "  --target"), HasSubstr("=default"));
}

TEST(InstallerProgram, VersionFollowsTheChannel) {
  struct Case {
    std::vector<std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {{}, "hox installer tools 1.1.1.33-beta (23-05-15)\n"},
      {{"QUIL_CHANNEL=nightly"}, "hox installer tools 1.1.0.33-nightly (23-05-15)\n"},
      {{"QUIL_CHANNEL=stable"}, "hox installer tools 1.1.2.33-stable (23-05-15)\n"},
      {{"QUIL_CHANNEL=bogus"}, "hox installer tools 1.1.0.33-nightly (23-05-15)\n"},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"--version", "-V"}) {
      auto r = run_installer({flag}, c.env);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, c.want) << flag;
    }
  }
}

TEST(InstallerProgram, ParseErrorsShowTheMessageAndUsageExitOneAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // the parser's message: the first line on standard error
  };
  const Case cases[] = {
      {{"--ignore"}, "The following argument was not expected: --ignore"},
      {{"--target"}, "--target: 1 required TEXT missing"},
      {{"--force", "--force"}, "--force: At Most 1 required but received 2"},
      {{"--local=yes"}, "local was given a disallowed flag override"},
      {{"extra"}, "The following argument was not expected: extra"},
      {{"--target", "a", "--target", "b"}, "--target: At Most 1 required but received 2"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    std::vector<std::string> full = {"--root", root.string()};
    full.insert(full.end(), c.args.begin(), c.args.end());
    auto r = run_installer(full);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_THAT(r.err.substr(0, r.err.find('\n')), HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("Usage: hox installer tools [OPTIONS]")) << c.message;
    EXPECT_THAT(r.err, HasSubstr("  --root TEXT")) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_FALSE(fs::exists(root)) << c.message;
  }
}

TEST(InstallerProgram, EachTargetWritesItsFilesAndSystemConfig) {
  const bool tomllib = hox_installer::test::python_has_tomllib();
  struct Case {
    const char* target;
    const char* folder;
    const char* config_desc;
    const char* repo_type;
  };
  const Case cases[] = {{"default", "default", "quil_repo", "named_data"},
                        {"synology", "synology", "quil_repo", "named_data"},
                        {"wemb", "wemb", "quil_repo", "local"},
                        {"solo", "default", "local", "local"}};
  for (const auto& c : cases) {
    TempDir tmp;
    // Two levels that do not exist yet.
    const fs::path root = tmp.path() / "new" / "root";
    auto r = run_installer({"--root", root.string(), "--target", c.target, "--no-start"});
    // The run ends at the daemon environment step: this root has no device configuration.
    EXPECT_EQ(r.code, 255) << c.target;
    EXPECT_THAT(r.out, HasSubstr("bind quil_root dir: " + root.string() + "\n"));
    const auto log = logs(root);
    EXPECT_THAT(log, HasSubstr("root dir is " + root.string()));
    EXPECT_THAT(log, HasSubstr(std::string("current target: ") + c.target));
    EXPECT_THAT(log, HasSubstr(kDaemonEnvFailed));
    EXPECT_THAT(log, Not(HasSubstr("init hox finished!!!")));
    EXPECT_TRUE(fs::exists(root / "run" / "hox-installer.pid"));

    const fs::path src = QUIL_ASSET_SOURCE_DIR;
    auto asset = [&](const char* name) {
      fs::path own = src / c.folder / name;
      return read_text(fs::exists(own) ? own : src / "default" / name);
    };
    EXPECT_EQ(read_text(root / "etc" / "gateway" / "gateway.toml"), asset("gateway.toml")) << c.target;
    EXPECT_EQ(read_text(root / "etc" / "app-manager" / "app-manager.toml"), asset("app-manager.toml")) << c.target;
    EXPECT_EQ(read_text(root / "etc" / "debug.toml"), asset("debug.toml")) << c.target;
    EXPECT_EQ(read_text(root / "etc" / "acl" / "acl.toml"), asset("acl.toml")) << c.target;

    // The descriptors decode with our codec; the default channel (beta) gets its own variants.
    for (const char* d : {"quil_repo.desc", "pn.desc", "app_repo.desc"}) {
      auto obj = objects::StandardObject::raw_decode(read_bytes(root / "etc" / "desc" / d));
      ASSERT_TRUE(obj) << d;
      EXPECT_EQ(obj->first.value().index(), std::string(d) == "app_repo.desc" ? 1u : 0u) << d;
    }

    if (!tomllib) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().extension() == ".toml") {
        EXPECT_TRUE(hox_installer::test::tomllib_load(e.path())) << e.path();
      }
    }
    auto sys = hox_installer::test::tomllib_load(root / "etc" / "hox-daemon" / "system-config.toml");
    ASSERT_TRUE(sys);
    EXPECT_EQ((*sys)["device"]["target"], "x86_64-unknown-linux-gnu");
    EXPECT_EQ((*sys)["device"]["config_desc"], c.config_desc);
    EXPECT_EQ((*sys)["repository"][0]["type"], c.repo_type);
    EXPECT_EQ((*sys)["repository"][0]["local_store"], (root / "repo_store").string());
  }
}

TEST(InstallerProgram, ChannelSelectsTheDescriptorVariant) {
  TempDir a, b;
  run_installer({"--root", a.path().string(), "--no-start"}, {"QUIL_CHANNEL=nightly"});
  run_installer({"--root", b.path().string(), "--no-start"});
  EXPECT_NE(read_text(a.path() / "etc" / "desc" / "quil_repo.desc"), read_text(b.path() / "etc" / "desc" / "quil_repo.desc"));
  EXPECT_NE(read_text(a.path() / "etc" / "desc" / "pn.desc"), read_text(b.path() / "etc" / "desc" / "pn.desc"));
  EXPECT_EQ(read_text(a.path() / "etc" / "desc" / "app_repo.desc"), read_text(b.path() / "etc" / "desc" / "app_repo.desc"));
}

TEST(InstallerProgram, SecondRunKeepsBytesAndOverwriteReplacesThem) {
  TempDir tmp;
  const fs::path root = tmp.path();
  run_installer({"--root", root.string(), "--target", "wemb"});
  const auto first = snapshot(root / "etc");
  ASSERT_THAT(first, testing::SizeIs(8));

  write_text(root / "etc" / "gateway" / "gateway.toml", "# mine\n");
  write_text(root / "etc" / "hox-daemon" / "system-config.toml", "# mine too\n");
  run_installer({"--root", root.string(), "--target", "wemb"});
  auto second = snapshot(root / "etc");
  EXPECT_EQ(second.at("gateway/gateway.toml"), "# mine\n");
  EXPECT_EQ(second.at("hox-daemon/system-config.toml"), "# mine too\n");
  second.erase("gateway/gateway.toml");
  second.erase("hox-daemon/system-config.toml");
  auto rest = first;
  rest.erase("gateway/gateway.toml");
  rest.erase("hox-daemon/system-config.toml");
  EXPECT_EQ(second, rest);

  auto r = run_installer({"--root", root.string(), "--target", "wemb", "--overwrite"});
  EXPECT_EQ(snapshot(root / "etc"), first);
  EXPECT_THAT(logs(root), HasSubstr("hox-installer will overwrite all config files!"));
  EXPECT_EQ(r.code, 255);
}

TEST(InstallerProgram, UnknownTargetFailsBeforeAnyFile) {
  TempDir tmp;
  auto r = run_installer({"--root", tmp.path().string(), "--target", "Default"});
  EXPECT_EQ(r.code, 255);
  EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
  EXPECT_THAT(logs(tmp.path()), HasSubstr("unknown install target: Default"));
}

// The device id the run logged after "gen new peerid: ", in its last occurrence.
std::string logged_new_id(const std::string& log) {
  const std::string key = "gen new peerid: ";
  size_t at = log.rfind(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = at;
  while (end < log.size() && std::isalnum(static_cast<unsigned char>(log[end]))) ++end;
  return log.substr(at, end - at);
}

TEST(InstallerProgram, LocalIdentityFilesAreCheckedByIndependentTools) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path desc = root / "etc" / "desc";
  std::set<fs::path> seen;
  const std::vector<std::string> closed = {hox_installer::test::kClosedMetaService};
  auto r = run_installer({"--root", root.string(), "--local"}, closed);
  const std::string log1 = new_logs(root, seen);
  // No meta service answers on the loopback address: the upload fails and the run ends
  // there, before any asset.
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(log1, HasSubstr("http connect error! host="));
  EXPECT_FALSE(fs::exists(root / "etc" / "gateway"));

  const std::string id = logged_new_id(log1);
  ASSERT_FALSE(id.empty());
  auto device = objects::Device::raw_decode(read_bytes(desc / "device.desc"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->first.calculate_id()->to_string(), id);
  EXPECT_THAT(log1, HasSubstr("create desc on meta error! peerid=" + id));

  auto mode = run_program({"/usr/bin/stat", "-c", "%a", (desc / "device.sec").string(), desc.string()});
  EXPECT_EQ(mode.out, "600\n700\n");

  // The key inside device.sec: type byte 0, a u16 length, then the RSAPrivateKey DER.
  auto sec = read_bytes(desc / "device.sec");
  ASSERT_GT(sec.size(), 3u);
  ASSERT_EQ(sec[0], 0);
  ASSERT_EQ(size_t(sec[1]) << 8 | sec[2], sec.size() - 3);
  const fs::path der = tmp.path() / "key.der";
  write_text(der, std::string(sec.begin() + 3, sec.end()));
  auto check = run_program({"/usr/bin/openssl", "rsa", "-inform", "DER", "-in", der.string(), "-check", "-noout"});
  if (check.code == 127) GTEST_SKIP() << "openssl not installed";
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_THAT(check.out + check.err, HasSubstr("RSA key ok"));

  // Kept on the next run; the upload then registers that same device.
  const auto kept = read_bytes(desc / "device.desc");
  run_installer({"--root", root.string(), "--local"}, closed);
  const std::string log2 = new_logs(root, seen);
  EXPECT_THAT(log2, HasSubstr("device.desc & device.sec already exists: id=" + id));
  EXPECT_THAT(log2, HasSubstr("create desc on meta error! peerid=" + id));
  EXPECT_EQ(read_bytes(desc / "device.desc"), kept);

  // Forced: the old pair moves aside and the upload names the new device, not the old.
  run_installer({"--root", root.string(), "--local", "--force"}, closed);
  const std::string log3 = new_logs(root, seen);
  const std::string fresh = logged_new_id(log3);
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, id);
  EXPECT_THAT(log3, HasSubstr("create desc on meta error! peerid=" + fresh));
  EXPECT_THAT(log3, Not(HasSubstr("peerid=" + id)));
  int moved = 0;
  for (const auto& e : fs::directory_iterator(desc)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("device_") && (name.ends_with(".desc") || name.ends_with(".sec"))) ++moved;
  }
  EXPECT_EQ(moved, 2);
}

TEST(InstallerProgram, HalfMadeIdentity) {
  TempDir tmp;
  const fs::path desc = tmp.path() / "etc" / "desc";
  write_text(desc / "device.desc", "half");
  auto refused = run_installer({"--root", tmp.path().string(), "--local"});
  EXPECT_EQ(refused.code, 255);
  EXPECT_THAT(logs(tmp.path()), HasSubstr("device.desc or device.sec already exists!"));
  EXPECT_FALSE(fs::exists(desc / "device.sec"));
  EXPECT_FALSE(fs::exists(tmp.path() / "etc" / "gateway"));

  run_installer({"--root", tmp.path().string(), "--local", "--force"});
  EXPECT_TRUE(fs::exists(desc / "device.sec"));
  EXPECT_TRUE(objects::Device::raw_decode(read_bytes(desc / "device.desc")).has_value());
}

TEST(InstallerProgram, BindModeRunsAloneWithItsConsoleOff) {
  TempDir tmp;
  auto bad = run_installer({"--root", tmp.path().string(), "--bind", "--port", "70000", "--local"});
  EXPECT_EQ(bad.code, 255);
  EXPECT_THAT(bad.out, HasSubstr("invalid port: 70000, number too large to fit in target type\n"));

  // A strict host on no interface of this machine: no listener starts, so the bind
  // mode ends at once with -1, having ignored the other modes' options.
  auto r = run_installer({"--root", tmp.path().string(), "--bind", "--local", "--start-hox", "--strict-host",
                          "192.0.2.1"});
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(r.out, HasSubstr("will start hox control service at [192.0.2.1:1325]"));
  EXPECT_THAT(r.err, Not(HasSubstr("[hox_installer")));
  EXPECT_FALSE(fs::exists(tmp.path() / "etc" / "desc" / "device.desc"));
  EXPECT_THAT(logs(tmp.path()), HasSubstr("hox activate control: host=Some(Strict(192.0.2.1)), port=None, type=All"));
}

TEST(InstallerProgram, StartModeIgnoresTheInstallSteps) {
  TempDir tmp;
  auto r = run_installer({"--root", tmp.path().string(), "--start-hox", "--no-start", "--local"});
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(logs(tmp.path()), HasSubstr(kDaemonEnvFailed));
  EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
}

}  // namespace

namespace {

TEST(InstallerProgram, AnotherRunningInstanceEndsThisOne) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "flock(1) not installed";
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "run");
  // flock(1) holds the installer's process mutex while the second copy starts.
  auto r = run_program({"/usr/bin/flock", "-o", (root / "run" / "quil_plock_hox-installer.lock").string(),
                        QUIL_HOX_INSTALLER, "--root", root.string(), "--no-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("process mutex already exists! service=hox-installer\n"));
  EXPECT_FALSE(fs::exists(root / "run" / "hox-installer.pid"));
  EXPECT_FALSE(fs::exists(root / "etc"));
  EXPECT_FALSE(fs::exists(root / "log" / "app" / "hox-installer"));
}

}  // namespace

}  // namespace installer_program_test
