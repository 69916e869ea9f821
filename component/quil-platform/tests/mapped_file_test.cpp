#include "quil_platform/mapped_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quil_platform/fs.h"
#include "quil_platform/process.h"
#include "quil_platform/temp_dir.h"

namespace mapped_file_test {

namespace fs = std::filesystem;
using quil_platform::Mapping;
using quil_platform::RawFile;

namespace {

std::vector<uint8_t> iota_bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// A fresh folder under the system's temporary folder, removed with its content.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(std::string_view prefix)
      : path(quil_platform::temp_dir::make_unique_dir(fs::temp_directory_path(), prefix).value()) {}
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The descriptors of this process whose target lies in `dir`.
size_t open_files_in(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

}  // namespace

// Every temporary name, whoever asks and from whichever thread, is a fresh one of the
// form the stale-file clean-up reads back.
TEST(TempFileName, NamesAreUniqueAndParseBackToTheirTarget) {
  const fs::path target = fs::path("/some/folder") / "gateway.toml";
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<fs::path>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(quil_platform::fs::temp_file_path(target));
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> all;
  for (const auto& names : got)
    for (const auto& p : names) {
      EXPECT_EQ(p.parent_path(), target.parent_path());
      auto parsed = quil_platform::fs::parse_temp_file_name(p.filename().string());
      ASSERT_TRUE(parsed) << p;
      EXPECT_EQ(parsed->target, "gateway.toml");
      EXPECT_EQ(parsed->pid, quil_platform::current_pid());
      all.insert(p);
    }
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  const std::string prefix = "gateway.toml.tmp." + std::to_string(quil_platform::current_pid()) + "-" +
                             std::to_string(quil_platform::process::start_ticks(quil_platform::current_pid()).value()) + ".";
  EXPECT_TRUE(all.begin()->filename().string().starts_with(prefix)) << *all.begin();
}

TEST(TempFileName, WriteTempFileTakesItsNameFromTheSameCounter) {
  const ScratchDir dir("quil_tmpname");
  const fs::path target = dir.path / "key.sec";
  const fs::path asked = quil_platform::fs::temp_file_path(target);
  const uint8_t byte = 7;
  auto written = quil_platform::fs::write_temp_file(target, std::span<const uint8_t>(&byte, 1), 0600);
  ASSERT_TRUE(written);
  EXPECT_NE(*written, asked);
  EXPECT_NE(*written, quil_platform::fs::temp_file_path(target));
}

TEST(RawFile, AnUnnamedFileLeavesNothingInItsFolderAndReadsWhatWasWrittenAtEachOffset) {
  const ScratchDir dir("quil_unnamed");
  {
    auto f = RawFile::create_unnamed(dir.path, "probe");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_EQ(open_files_in(dir.path), 1u);
    ASSERT_TRUE(f->set_len(10'000));
    EXPECT_EQ(f->size().value(), 10'000u);

    struct Piece {
      uint64_t at;
      size_t len;
    };
    const Piece pieces[] = {{0, 10}, {4096, 300}, {9'990, 10}, {5, 20}};
    std::vector<uint8_t> want(10'000, 0);
    for (const auto& p : pieces) {
      const auto bytes = iota_bytes(p.len, uint8_t(p.at));
      ASSERT_EQ(f->write_at(p.at, bytes).value(), p.len);
      std::copy(bytes.begin(), bytes.end(), want.begin() + std::ptrdiff_t(p.at));
    }
    std::vector<uint8_t> all(10'000, 0xEE);
    size_t done = 0;
    while (done < all.size()) {
      auto n = f->read_at(done, std::span<uint8_t>(all).subspan(done));
      ASSERT_TRUE(n);
      ASSERT_GT(*n, 0u);
      done += *n;
    }
    EXPECT_EQ(all, want);
    // Positional calls leave the file position where it was: a plain read starts at 0.
    std::vector<uint8_t> head(10);
    ASSERT_EQ(f->read(head).value(), 10u);
    EXPECT_EQ(head, std::vector<uint8_t>(want.begin(), want.begin() + 10));
    // Past the end a read gives nothing and a write extends the file.
    std::vector<uint8_t> past(5);
    EXPECT_EQ(f->read_at(20'000, past).value(), 0u);
    EXPECT_EQ(f->write_at(20'000, iota_bytes(5, 1)).value(), 5u);
    EXPECT_EQ(f->size().value(), 20'005u);
  }
  EXPECT_EQ(open_files_in(dir.path), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(RawFile, AnUnnamedFileInAMissingFolderFails) {
  const ScratchDir dir("quil_unnamed_missing");
  auto f = RawFile::create_unnamed(dir.path / "missing", "probe");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(Mapping, AnonymousPagesAreAlignedZeroAndWritable) {
  struct Case {
    size_t len, align, want_len;
  };
  const size_t mib2 = size_t(2) << 20;
  const Case cases[] = {
      {1, 4096, 4096},
      {4096, 4096, 4096},
      {mib2, mib2, mib2},
      {mib2 + 1, mib2, 2 * mib2},
      {3 * mib2 - 7, mib2, 3 * mib2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " at " + std::to_string(c.align));
    auto m = Mapping::anonymous(c.len, c.align, c.align == mib2);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->size(), c.want_len);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->data()) % c.align, 0u);
    // Untouched pages read as zero; the first and the last byte are writable.
    EXPECT_EQ(m->data()[0], 0);
    EXPECT_EQ(m->data()[m->size() / 2], 0);
    m->data()[0] = 1;
    m->data()[m->size() - 1] = 2;
    EXPECT_EQ(m->data()[m->size() - 1], 2);
  }
}

TEST(Mapping, AnonymousRefusesAZeroLengthAndABadAlignment) {
  for (auto [len, align] : {std::pair<size_t, size_t>{0, 4096}, {100, 3000}, {100, 100}, {100, 12288}}) {
    auto m = Mapping::anonymous(len, align, false);
    ASSERT_FALSE(m) << len << " at " << align;
    EXPECT_EQ(m.error(), std::errc::invalid_argument);
  }
}

// Populating readies pages without writing: bytes stored before it stay, ranges past
// the end are clamped, and an empty mapping has nothing to ready.
TEST(Mapping, PopulatingKeepsTheBytesAndClampsTheRange) {
  auto m = Mapping::anonymous(5 * 4096, 4096, false);
  ASSERT_TRUE(m);
  const auto bytes = iota_bytes(3000, 9);
  std::copy(bytes.begin(), bytes.end(), m->data() + 5000);
  m->populate_write(4097, 8000);
  m->populate_write(0, SIZE_MAX);
  m->populate_write(m->size() + 1, 10);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), m->data() + 5000));
  EXPECT_EQ(m->data()[4999], 0);
  EXPECT_EQ(m->data()[8000], 0);
  Mapping().populate_write(0, 100);
}

}  // namespace mapped_file_test
