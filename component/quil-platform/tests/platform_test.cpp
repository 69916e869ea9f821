/*
 * Runs the platform helpers against real files and processes and checks the results through
 * independent means such as /proc and plain streams. The tests that write files use a folder named
 * after the pid, cleared before use and removed at the end. The atomic-write tests revolve around
 * one name pattern, target.tmp.pid.number with an optional start time after the pid: the writer
 * produces it, the parser takes it apart, and the stale-file scan uses it to tell whether the
 * writer still runs. The write-back tests compare the whole file with a string built alongside the
 * writes.
 */
#include "quil_platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include "quil_platform/file.h"
#include "quil_platform/fs.h"
#include "quil_platform/process.h"

namespace platform_test {

namespace fs = std::filesystem;

TEST(Platform, CurrentExeAndPid) {
  auto exe = quil_platform::current_exe();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to the name of its binary: renaming the target breaks this check.
  EXPECT_NE(exe->filename().string().find("quil_platform_tests"), std::string::npos);
  std::ifstream stat("/proc/self/stat");
  uint32_t pid = 0;
  // The first field of this file is the pid as the kernel reports it, a source independent of
  // current_pid().
  stat >> pid;
  EXPECT_EQ(pid, quil_platform::current_pid());
  EXPECT_GE(quil_platform::processor_count(), 1u);
}

TEST(AtomicWrite, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  fs::path dir = fs::temp_directory_path() / ("quil_atomic_" + std::to_string(quil_platform::current_pid()));
  // An earlier process with the same pid may have left its folder behind after a failed assertion.
  fs::remove_all(dir);
  ASSERT_TRUE(quil_platform::fs::create_dir_with_mode(dir, 0700));
  EXPECT_EQ(*quil_platform::fs::file_mode(dir), 0700u);
  fs::path f = dir / "key.sec";
  // The first content is longer on purpose. Writing the second over it in place without truncating
  // would leave "shorth longer first content".
  ASSERT_TRUE(quil_platform::fs::write_file_atomic(f, std::string_view("a much longer first content"), 0600));
  ASSERT_TRUE(quil_platform::fs::write_file_atomic(f, std::string_view("short"), 0600));
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "short");
  EXPECT_EQ(*quil_platform::fs::file_mode(f), 0600u);
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  // One entry is the target itself, so neither write left its temporary file behind.
  EXPECT_EQ(n, 1u);
  // A target in a missing folder fails and creates nothing.
  EXPECT_FALSE(quil_platform::fs::write_file_atomic(dir / "missing" / "x", std::string_view("x")));
  fs::remove_all(dir);
}

TEST(AtomicWrite, TemporaryFileNamesAreRecognised) {
  struct Want {
    std::string target;
    uint32_t pid;
    std::optional<uint64_t> start;
  };
  struct Case {
    const char* name;
    std::optional<Want> want;
  };
  // The last ".tmp." splits the name, so a target may contain the pattern itself:
  // "a.tmp.7-1.tmp.8-2.3" is target "a.tmp.7-1", pid 8, start 2. An empty target, a missing
  // number, pid 0 and an empty or doubled start are refused. Values that overflow are refused, not
  // wrapped: 99999999999 does not fit 32 bits, and 18446744073709551616 is one more than 64 bits
  // hold.
  const Case cases[] = {
      {"device.sec.tmp.4242.0", Want{"device.sec", 4242, std::nullopt}},
      {"a.tmp.b.tmp.7.12", Want{"a.tmp.b", 7, std::nullopt}},
      {"device.sec.tmp.4242-889123.0", Want{"device.sec", 4242, 889123}},
      {"a.tmp.7-1.tmp.8-2.3", Want{"a.tmp.7-1", 8, 2}},
      {"x.tmp.9-18446744073709551615.1", Want{"x", 9, UINT64_MAX}},
      {".tmp.1.0", std::nullopt},
      {"device.sec.tmp.4242", std::nullopt},
      {"device.sec.tmp.x.0", std::nullopt},
      {"device.sec.tmp.0.0", std::nullopt},
      {"device.sec.tmp.99999999999.0", std::nullopt},
      {"device.sec.tmp.12.", std::nullopt},
      {"device.sec.temp.12.3", std::nullopt},
      {"device.sec", std::nullopt},
      {"device.sec.tmp.12-.0", std::nullopt},
      {"device.sec.tmp.-5.0", std::nullopt},
      {"device.sec.tmp.12-5-6.0", std::nullopt},
      {"device.sec.tmp.12-18446744073709551616.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = quil_platform::fs::parse_temp_file_name(c.name);
    // This must stop the test on a mismatch: past the `continue` below, both optionals are
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->target, c.want->target) << c.name;
    EXPECT_EQ(got->pid, c.want->pid) << c.name;
    EXPECT_EQ(got->start, c.want->start) << c.name;
  }
}

// A file is stale when its pid no longer runs, or when the pid runs but with another start time
// than the name records. Without a start time, a running pid is enough to keep the file.
TEST(AtomicWrite, OnlyTemporaryFilesOfEndedWritersAreStale) {
  fs::path dir = fs::temp_directory_path() / ("quil_stale_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // The child is run and waited for only to obtain the pid of a process that has ended.
  auto child = quil_platform::process::spawn(quil_platform::process::Command({"/bin/true"}));
  ASSERT_TRUE(child);
  (void)child->wait();
  const std::string gone = std::to_string(child->pid());
  const std::string self = std::to_string(quil_platform::current_pid());
  auto touch = [&](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(dir / ("a.toml.tmp." + gone + ".0"));
  // Lies one level down, so the scan has to enter subfolders.
  touch(dir / "sub" / ("key.sec.tmp." + gone + ".5"));
  touch(dir / ("b.toml.tmp." + self + ".1"));  // this process: a write may be in progress
  touch(dir / "c.toml.tmp.1.0");               // pid 1 still runs
  touch(dir / "d.toml");
  // The link's name has the form of a stale file, yet it must stay: only its target is removed.
  // From then on it dangles, which is why the check further down uses is_symlink; exists would
  // follow the link and say false.
  fs::create_symlink(dir / ("a.toml.tmp." + gone + ".0"), dir / ("link.tmp." + gone + ".9"));
  // With the writer's start time: pid 1 at its own start is its writer; at another start
  // the writer has ended and a later process has its id. The same for this process's id.
  const uint64_t init_start = quil_platform::process::start_ticks(1).value();
  const uint64_t self_start = quil_platform::process::start_ticks(quil_platform::current_pid()).value();
  touch(dir / ("e.toml.tmp.1-" + std::to_string(init_start) + ".2"));
  // Start times are compared for equality, so one tick of difference already marks pid 1 as a
  // different process from the writer.
  touch(dir / ("f.toml.tmp.1-" + std::to_string(init_start + 1) + ".3"));
  touch(dir / ("g.toml.tmp." + self + "-" + std::to_string(self_start) + ".4"));
  touch(dir / ("h.toml.tmp." + self + "-" + std::to_string(self_start + 7) + ".5"));
  // The pid has ended, so the start time in the name no longer matters.
  touch(dir / ("i.toml.tmp." + gone + "-" + std::to_string(self_start) + ".6"));
  // What this process writes is its own.
  const fs::path own = quil_platform::fs::temp_file_path(dir / "j.toml");
  touch(own);

  auto removed = quil_platform::fs::remove_stale_temp_files(dir);
  // Folders are walked in no particular order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> want = {dir / ("a.toml.tmp." + gone + ".0"),
                                dir / ("f.toml.tmp.1-" + std::to_string(init_start + 1) + ".3"),
                                dir / ("h.toml.tmp." + self + "-" + std::to_string(self_start + 7) + ".5"),
                                dir / ("i.toml.tmp." + gone + "-" + std::to_string(self_start) + ".6"),
                                dir / "sub" / ("key.sec.tmp." + gone + ".5")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(fs::exists(dir / ("e.toml.tmp.1-" + std::to_string(init_start) + ".2")));
  EXPECT_TRUE(fs::exists(dir / ("g.toml.tmp." + self + "-" + std::to_string(self_start) + ".4")));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(dir / ("b.toml.tmp." + self + ".1")));
  EXPECT_TRUE(fs::exists(dir / "c.toml.tmp.1.0"));
  EXPECT_TRUE(fs::exists(dir / "d.toml"));
  EXPECT_TRUE(fs::is_symlink(dir / ("link.tmp." + gone + ".9")));
  // A second scan finds nothing, so the first removed all it held stale, and the dangling link is
  // not listed either.
  EXPECT_TRUE(quil_platform::fs::stale_temp_files(dir).empty());
  fs::remove_all(dir);
}

TEST(AtomicWrite, ATemporaryFileIsCompleteBeforeItIsCommitted) {
  fs::path dir = fs::temp_directory_path() / ("quil_commit_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path f = dir / "key.sec";
  std::ofstream(f) << "old";
  const std::string data = "new content";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto tmp = quil_platform::fs::write_temp_file(f, bytes, 0600);
  ASSERT_TRUE(tmp);
  // The temporary file must lie in the target's folder, as a rename replaces a file atomically
  // only within one file system.
  EXPECT_EQ(tmp->parent_path(), dir);
  auto name = quil_platform::fs::parse_temp_file_name(tmp->filename().string());
  ASSERT_TRUE(name);
  EXPECT_EQ(name->target, "key.sec");
  EXPECT_EQ(name->pid, quil_platform::current_pid());
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Between writing and committing, a reader of the target still sees the old content in full,
  // while the temporary file already has all its bytes and its mode. The commit then only has to
  // rename.
  EXPECT_EQ(read(f), "old");
  EXPECT_EQ(read(*tmp), data);
  EXPECT_EQ(*quil_platform::fs::file_mode(*tmp), 0600u);
  ASSERT_TRUE(quil_platform::fs::commit_temp_file(*tmp, f));
  EXPECT_EQ(read(f), data);
  EXPECT_FALSE(fs::exists(*tmp));
  // A rename that fails removes the temporary file.
  auto tmp2 = quil_platform::fs::write_temp_file(f, std::span<const uint8_t>(), 0644);
  ASSERT_TRUE(tmp2);
  // The target's folder does not exist, which makes the rename fail.
  EXPECT_FALSE(quil_platform::fs::commit_temp_file(*tmp2, dir / "missing" / "x"));
  EXPECT_FALSE(fs::exists(*tmp2));
  fs::remove_all(dir);
}

// Write-back started piece by piece as a file is written, ranges past its end and
// empty ones included, leaves exactly the written bytes; a closed file is an error,
// not a silent success.
TEST(WriteBack, StartedAsWrittenKeepsTheBytesAndReportsABadFile) {
  fs::path dir = fs::temp_directory_path() / ("quil_writeback_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path p = dir / "pkg";
  auto f = quil_platform::file::File::open_write_nofollow(p, 0644);
  ASSERT_TRUE(f);
  std::string expect;
  uint64_t at = 0;
  for (int i = 0; i < 8; ++i) {
    // Lengths of 70000 to 70007 bytes make the ranges start and end inside pages: the second
    // starts at 70000, the third at 140001. Each piece has its own letter, so a lost or misplaced
    // one shows in the comparison.
    const std::string piece(size_t(70000 + i), char('a' + i));
    ASSERT_TRUE(f->write_all({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}));
    ASSERT_TRUE(quil_platform::fs::start_write_back(*f, at, piece.size()));
    at += piece.size();
    expect += piece;
  }
  EXPECT_TRUE(quil_platform::fs::start_write_back(*f, at, 1 << 20));  // past the end
  EXPECT_TRUE(quil_platform::fs::start_write_back(*f, 0, 0));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), expect);
  // The File object still exists but its descriptor was closed above, so the call must report
  // failure.
  EXPECT_FALSE(quil_platform::fs::start_write_back(*f, 0, 10));
  fs::remove_all(dir);
}

// Direct writes: aligned ones land (the position follows them, so a plain write goes on
// after them), misaligned ones (buffer, offset or length) write nothing and say so, and
// the file holds exactly what was written. A file system without direct writes answers
// false for the aligned ones too, and the plain writes alone make up the file.
TEST(WriteBack, DirectWritesLandAlignedAndRefuseTheRest) {
  fs::path dir = fs::temp_directory_path() / ("quil_direct_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path p = dir / "pkg";
  auto f = quil_platform::file::File::open_write_nofollow(p, 0644);
  ASSERT_TRUE(f);
  constexpr size_t kAlign = quil_platform::fs::kDirectWriteAlign;
  // aligned_alloc wants a size that is a multiple of the alignment, and its memory must go back
  // through free, hence the deleter.
  std::unique_ptr<uint8_t, void (*)(void*)> mem(static_cast<uint8_t*>(std::aligned_alloc(kAlign, 4 * kAlign)), &std::free);
  ASSERT_TRUE(mem);
  // The bytes run 3, 10, 17 and so on, wrapping at 256 (index 36 gives 255, index 37 gives 6), so
  // data shifted by one byte does not compare equal.
  for (size_t i = 0; i < 4 * kAlign; ++i) mem.get()[i] = uint8_t(i * 7 + 3);
  const std::span<const uint8_t> blocks(mem.get(), 4 * kAlign);
  std::string expect;
  auto wrote = quil_platform::fs::write_direct(*f, 0, blocks.first(2 * kAlign));
  ASSERT_TRUE(wrote);
  // There are three outcomes: an error, true for written, and false for not written. Only true
  // adds to the expected content.
  const bool direct = *wrote;
  if (direct) expect.append(reinterpret_cast<const char*>(blocks.data()), 2 * kAlign);
  // Misaligned: the buffer, the length, the offset.
  for (const auto& [offset, data] : {std::pair{uint64_t(2 * kAlign), blocks.subspan(1, kAlign)},
                                     std::pair{uint64_t(2 * kAlign), blocks.first(kAlign + 1)},
                                     std::pair{uint64_t(2 * kAlign + 1), blocks.first(kAlign)}}) {
    // Each case breaks one condition and keeps the other two. The refusal is a false value, not an
    // error, so the caller can fall back to a plain write.
    auto r = quil_platform::fs::write_direct(*f, offset, data);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  const std::string tail(1234, 'z');
  // Lands at 2 * kAlign if the direct write moved the position, or at 0 if nothing was written
  // directly; `expect` matches in both cases.
  ASSERT_TRUE(f->write_all({reinterpret_cast<const uint8_t*>(tail.data()), tail.size()}));
  expect += tail;
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().size(), expect.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary content.
  EXPECT_TRUE(ss.str() == expect);
  fs::remove_all(dir);
}

}  // namespace platform_test
