// The service folder record: package.cfg loading, script binding, the package check
// with .hash and .lock, and installing a package file.
#include <gtest/gtest.h>

#include "hox_daemon/service/service_info.h"
#include "quil_base/log/log.h"
#include "service_support.h"

namespace hox_daemon::test::service_info_test {
namespace {
using service::PackageState;
using service::ServiceInfo;

struct Bound {
  TempDir tmp;
  fs::path root = tmp.path() / "services" / "svc";
  ServiceInfo info;
  explicit Bound(const std::string& fid = std::string(kFidA) + "/bin/pkg", const std::string& name = "svc")
      : info(service_config(name, fid)) {
    root = tmp.path() / "services" / name;
    info.bind_root(root);
  }
  fs::path pkg() const { return *info.current(); }
};

TEST(ServiceInfoTest, FidSplitAndRootBinding) {
  Bound b;
  EXPECT_EQ(b.info.fid(), kFidA);
  EXPECT_EQ(b.info.full_fid(), std::string(kFidA) + "/bin/pkg");
  EXPECT_EQ(b.pkg(), b.root / kFidA);
  EXPECT_TRUE(fs::is_directory(b.pkg()));
  // "{root}" stands for the package folder, every occurrence.
  write_text(b.pkg() / "package.cfg", R"({"scripts":{"start":"{root}/a {root}/b"}})");
  ASSERT_TRUE(b.info.load_package());
  EXPECT_EQ(*b.info.get_script("start"), (b.pkg() / "a").string() + " " + (b.pkg() / "b").string());
}

TEST(ServiceInfoTest, PackageCfgCases) {
  struct Case {
    const char* text;
    bool ok;
    PackageState state;
    std::optional<std::string> stop;  // the stop script afterwards
    std::optional<std::string> start;
    const char* version;
  };
  const std::string deep_arrays = R"({"scripts":{},"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(100000, '}');
  // Every case starts from scripts {start: "s0", stop: "t0"} and version "1.0.0".
  const Case cases[] = {
      {R"({"scripts":{"start":5,"stop":"t1"},"version":"2.0"})", true, PackageState::Ready, "t1", std::nullopt, "2.0"},
      {"{}", true, PackageState::Ready, "t0", "s0", "1.0.0"},
      {R"({"scripts":{}})", true, PackageState::Ready, std::nullopt, std::nullopt, "1.0.0"},
      {R"({"scripts":["a"],"version":"9"})", false, PackageState::Invalid, "t0", "s0", "1.0.0"},
      {R"({"version":3})", true, PackageState::Ready, "t0", "s0", "1.0.0"},
      {"[1]", false, PackageState::Invalid, "t0", "s0", "1.0.0"},
      {"{} x", false, PackageState::Invalid, "t0", "s0", "1.0.0"},
      // Nesting no package needs, from an archive: refused before the JSON reader.
      {deep_arrays.c_str(), false, PackageState::Invalid, "t0", "s0", "1.0.0"},
      {deep_objects.c_str(), false, PackageState::Invalid, "t0", "s0", "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text).substr(0, 60));
    Bound b;
    write_text(b.pkg() / "package.cfg", R"({"scripts":{"start":"s0","stop":"t0"}})");
    ASSERT_TRUE(b.info.load_package());
    write_text(b.pkg() / "package.cfg", c.text);
    auto r = b.info.load_package();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) { EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidData); }
    EXPECT_EQ(b.info.package_state(), c.state);
    EXPECT_EQ(b.info.get_script("stop"), c.stop);
    EXPECT_EQ(b.info.get_script("start"), c.start);
    EXPECT_EQ(b.info.version(), c.version);
  }
  Bound missing;
  auto r = missing.info.load_package();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::NotFound);
  EXPECT_EQ(missing.info.package_state(), PackageState::Missing);
}

TEST(ServiceInfoTest, HashAgreesWithPython) {
  if (!have_python()) GTEST_SKIP();
  Bound b;
  write_text(b.pkg() / "package.cfg", R"({"scripts":{}})");
  write_text(b.pkg() / "bin" / "a", "alpha");
  write_text(b.pkg() / "bin" / "b-c", "beta");   // '-' sorts before '/' but components compare first
  write_text(b.pkg() / "bin-x", "gamma");
  write_text(b.pkg() / ".hidden" / "skip", "not hashed");
  write_text(b.pkg() / ".lockx", "not hashed");
  std::string expected = python_folder_hash(b.tmp, b.pkg());
  ASSERT_GE(expected.size(), 32u);
  write_text(b.pkg() / ".hash", expected);
  EXPECT_TRUE(b.info.check_package());
  EXPECT_EQ(b.info.package_state(), PackageState::Ready);
  // Dot entries may change freely; covered ones may not.
  write_text(b.pkg() / ".hidden" / "skip", "changed");
  EXPECT_TRUE(b.info.check_package());
  write_text(b.pkg() / "bin" / "a", "altered");
  EXPECT_FALSE(b.info.check_package());
  EXPECT_EQ(b.info.package_state(), PackageState::Invalid);
}

TEST(ServiceInfoTest, CheckPackageCases) {
  Bound b;
  EXPECT_FALSE(fs::exists(b.pkg() / "package.cfg"));
  EXPECT_FALSE(b.info.check_package());
  EXPECT_EQ(b.info.package_state(), PackageState::Missing);
  write_text(b.pkg() / "package.cfg", "{}");
  EXPECT_FALSE(b.info.check_package());  // no .hash
  EXPECT_EQ(b.info.package_state(), PackageState::Invalid);
  quil_base::log::ScopedCapture cap;
  write_text(b.pkg() / ".lock", "");
  EXPECT_TRUE(b.info.check_package());
  EXPECT_EQ(cap.capture().count("dir lock file exists! name=svc"), 1u);
  fs::remove(b.pkg() / ".lock");
  // A .hash with a line end never matches.
  Bound h;
  write_text(h.pkg() / "package.cfg", "{}");
  if (have_python()) {
    write_text(h.pkg() / ".hash", python_folder_hash(h.tmp, h.pkg()) + "\n");
    EXPECT_FALSE(h.info.check_package());
  }
  // The daemon's own package needs only package.cfg.
  Bound d(kFidA, "hox-daemon");
  write_text(d.pkg() / "package.cfg", "{}");
  EXPECT_TRUE(d.info.check_package());
}

TEST(ServiceInfoTest, InstallPackage) {
  if (!have_python()) GTEST_SKIP();
  Bound b(kFidA);
  fs::path src = b.tmp.path() / "src";
  write_text(src / "package.cfg", R"({"scripts":{"start":"{root}/run.sh"},"version":"3.1"})");
  write_text(src / "run.sh", "echo hi\n");
  fs::path zip = b.tmp.path() / "tmp" / "repo" / "pkg.zip";
  fs::create_directories(zip.parent_path());
  zip_folder(b.tmp, src, zip);
  ASSERT_TRUE(b.info.install_package(zip));
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(read_text(b.pkg() / "run.sh"), "echo hi\n");
  EXPECT_EQ(*b.info.get_script("start"), (b.pkg() / "run.sh").string());
  EXPECT_EQ(b.info.version(), "3.1");
  EXPECT_EQ(read_text(b.root / "version"), kFidA);
  EXPECT_EQ(fs::read_symlink(b.root / "current"), b.pkg());
  // A file that is no zip: an error, the file stays.
  write_text(zip, "not a zip");
  EXPECT_FALSE(b.info.install_package(zip));
  EXPECT_TRUE(fs::exists(zip));
}

}  // namespace
}  // namespace hox_daemon::test::service_info_test
