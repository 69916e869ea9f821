#include "quil_util/pkg/zip_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "quil_platform/process.h"

namespace zip_package_test {

namespace fs = std::filesystem;
namespace qp = quil_platform::process;
using quil_util::pkg::ZipPackage;

namespace {

class ZipPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quil_zip_pkg_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string hash_of(const fs::path& root) {
    ZipPackage pkg;
    pkg.load(root);
    auto h = pkg.calc_hash();
    return h ? *h : "error: " + h.error().msg();
  }

  // Runs a python program with the arguments; its standard output.
  std::string python(const std::string& program, const std::vector<std::string>& args) {
    fs::path script = dir_ / "oracle.py";
    std::ofstream(script) << program;
    std::vector<std::string> argv = {QUIL_PYTHON, script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    qp::Command cmd{argv};
    cmd.stdout_file = dir_ / "oracle.out";
    auto c = qp::spawn(cmd);
    if (!c) return "spawn failed";
    auto st = c->wait();
    if (!st || !st->success()) return "python failed";
    return read(dir_ / "oracle.out");
  }

  fs::path dir_;
};

// The independent computation: every non-folder entry that is not hidden and not below a
// hidden folder, links not followed, sorted by path components (bytes), contents
// concatenated into one SHA-256, each digest byte as "%X".
const char* kOracle = R"(
import hashlib, os, sys
root = sys.argv[1]
found = []
def walk(d, rel):
    for name in os.listdir(d):
        if name.startswith('.'):
            continue
        p = os.path.join(d, name)
        r = rel + [os.fsencode(name)]
        if os.path.isdir(p) and not os.path.islink(p):
            walk(p, r)
        else:
            found.append(r)
walk(root, [])
found.sort()
h = hashlib.sha256()
for r in found:
    with open(os.path.join(root, *[os.fsdecode(c) for c in r]), 'rb') as f:
        h.update(f.read())
print(''.join('%X' % b for b in h.digest()), end='')
)";

TEST_F(ZipPackageTest, HashEqualsAnIndependentComputation) {
  fs::path root = dir_ / "pkg";
  // "a/z" sorts before "a!" and "a0" by components, though not as plain text.
  put(root / "a" / "z", "zz");
  put(root / "a!", "bang");
  put(root / "a0", "a-zero");
  put(root / "b" / "c" / "d" / "deep", "deep content");
  put(root / "empty", "");
  std::string big(20000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
  put(root / "big.bin", big);  // more than two 8192-byte pieces
  put(root / ".hash", "OLDHASH");
  put(root / ".git" / "config", "hidden folder");
  put(root / "b" / ".cache" / "x", "hidden below");
  fs::create_directories(root / "emptydir");
  fs::create_symlink("a0", root / "link-to-a0");  // listed, read through the link

  ZipPackage pkg;
  pkg.load(root);
  std::vector<fs::path> want = {root / "a" / "z", root / "a!", root / "a0", root / "b" / "c" / "d" / "deep",
                                root / "big.bin", root / "empty", root / "link-to-a0"};
  EXPECT_EQ(pkg.all(), want);
  auto h = pkg.calc_hash();
  ASSERT_TRUE(h.has_value()) << h.error().msg();
  std::string oracle = python(kOracle, {root.string()});
  EXPECT_EQ(*h, oracle);
  EXPECT_EQ(pkg.hash(), oracle);
  EXPECT_GE(h->size(), 32u);
  EXPECT_LE(h->size(), 64u);
}

TEST_F(ZipPackageTest, KnownDigestsAndUnpaddedHex) {
  put(dir_ / "abc" / "f", "abc");
  // 0x15, 0x0A... of the digest of "abc" show as one digit each.
  EXPECT_EQ(hash_of(dir_ / "abc"), "BA7816BF8F1CFEA414140DE5DAE2223B0361A396177A9CB410FF61F2015AD");

  const std::string kEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  fs::create_directories(dir_ / "none");
  EXPECT_EQ(hash_of(dir_ / "none"), kEmpty);
  fs::create_directories(dir_ / "only_dirs" / "x" / "y");
  put(dir_ / "only_dirs" / "e", "");
  put(dir_ / "only_dirs" / ".hash", "ignored");
  EXPECT_EQ(hash_of(dir_ / "only_dirs"), kEmpty);

  const uint8_t bytes[] = {0x00, 0x0A, 0xB0, 0xFF};
  EXPECT_EQ(quil_util::pkg::unpadded_upper_hex(bytes, 4), "0AB0FF");
}

TEST_F(ZipPackageTest, OnlyContentsInPathOrderCount) {
  // The same files in two places hash alike.
  for (const char* where : {"one", "deep/er/two"}) {
    put(dir_ / where / "a" / "1", "first");
    put(dir_ / where / "b", "second");
  }
  std::string h = hash_of(dir_ / "one");
  EXPECT_EQ(hash_of(dir_ / "deep" / "er" / "two"), h);

  // Splitting a file into two consecutive files with the same bytes keeps the hash.
  put(dir_ / "joined" / "f", "firstsecond");
  EXPECT_EQ(hash_of(dir_ / "joined"), h);

  // A rename that changes the order of different contents changes it.
  put(dir_ / "swapped" / "0", "second");
  put(dir_ / "swapped" / "a" / "1", "first");
  EXPECT_NE(hash_of(dir_ / "swapped"), h);
}

TEST_F(ZipPackageTest, MissingFilesAndFoldersFailInsteadOfHashingLess) {
  fs::path root = dir_ / "pkg";
  put(root / "keep", "k");
  put(root / "gone", "g");
  ZipPackage pkg;
  pkg.load(root);
  auto first = pkg.calc_hash();
  ASSERT_TRUE(first.has_value());

  fs::remove(root / "gone");
  quil_base::log::ScopedCapture cap;
  auto again = pkg.calc_hash();
  ASSERT_FALSE(again.has_value());
  std::string want = "open file error! file=" + (root / "gone").string() + ", err=No such file or directory (os error 2)";
  EXPECT_EQ(again.error().msg(), want);
  EXPECT_EQ(cap.capture().count(want, quil_base::log::Level::Error), 1u);
  EXPECT_EQ(pkg.hash(), *first);  // the stored hash stays

  // A root that does not exist never hashes like an empty package.
  ZipPackage missing;
  auto loaded = missing.load_dir(dir_ / "no-such-folder");
  EXPECT_FALSE(loaded.has_value());
  EXPECT_FALSE(missing.calc_hash().has_value());
  EXPECT_FALSE(missing.hash().has_value());
}

TEST_F(ZipPackageTest, LinksToFoldersAreListedNotWalked) {
  fs::path root = dir_ / "pkg";
  put(dir_ / "outside" / "secret", "s");
  put(root / "f", "f");
  fs::create_directory_symlink(dir_ / "outside", root / "dirlink");
  ZipPackage pkg;
  pkg.load(root);
  std::vector<fs::path> want = {root / "dirlink", root / "f"};
  EXPECT_EQ(pkg.all(), want);
  // Such an entry has no content of its own to read: the package does not hash.
  auto h = pkg.calc_hash();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().msg().rfind("read file error! file=" + (root / "dirlink").string(), 0), 0u) << h.error().msg();
}

TEST_F(ZipPackageTest, SecondLoadIsAProgrammingError) {
  put(dir_ / "pkg" / "f", "f");
  EXPECT_DEATH(
      {
        ZipPackage pkg;
        pkg.load(dir_ / "pkg");
        pkg.load(dir_ / "pkg");
      },
      "assertion failed: self.all.is_empty\\(\\)");
  // A first load that found nothing leaves the list empty, so loading again is fine.
  ZipPackage empty;
  empty.load(dir_ / "no-such-folder");
  empty.load(dir_ / "pkg");
  EXPECT_EQ(empty.all().size(), 1u);
}

// Runs inside a private mount namespace (started by the next test) where a folder of
// the package is a bind mount of the package itself: an endless loop for a naive walk.
TEST_F(ZipPackageTest, BindMountLoopInsideNamespace) {
  const char* root = std::getenv("QUIL_TEST_LOOP_ROOT");
  if (!root) GTEST_SKIP() << "run by FolderReachedTwiceIsWalkedOnce";
  ZipPackage pkg;
  pkg.load(root);
  std::vector<fs::path> want = {fs::path(root) / "f"};
  EXPECT_EQ(pkg.all(), want);
  EXPECT_TRUE(pkg.calc_hash().has_value());
}

TEST_F(ZipPackageTest, FolderReachedTwiceIsWalkedOnce) {
  fs::path root = dir_ / "pkg";
  put(root / "f", "f");
  fs::create_directories(root / "sub" / "loop");
  auto exe = quil_platform::current_exe();
  ASSERT_TRUE(exe.has_value());
  qp::Command cmd{{"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$1\" \"$1/sub/loop\" || exit 77; QUIL_TEST_LOOP_ROOT=\"$1\" exec \"$2\" "
                   "--gtest_filter=ZipPackageTest.BindMountLoopInsideNamespace",
                   "sh", root.string(), exe->string()}};
  cmd.stdout_file = dir_ / "inner.out";
  auto c = qp::spawn(cmd);
  ASSERT_TRUE(c.has_value());
  auto st = c->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(st.has_value() && st->has_value());
  if ((*st)->code == 77 || ((*st)->code == 1 && read(dir_ / "inner.out").empty()))
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ((*st)->code, 0) << read(dir_ / "inner.out");
  EXPECT_NE(read(dir_ / "inner.out").find("[  PASSED  ] 1 test"), std::string::npos) << read(dir_ / "inner.out");
}

}  // namespace

}  // namespace zip_package_test
