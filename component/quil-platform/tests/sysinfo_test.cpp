/*
 * Checks the Linux figures for processor, memory, uptime, mounts, disks and network at three
 * levels. Pure parsers are fed literal text first; then LinuxSystemInfo reads a fake /proc and
 * /sys built in a temporary folder; last, it reads the real machine and is compared with
 * command-line tools. In the fake-tree tests the files must exist before the object is built, and
 * a later change is looked at only after refresh_all. The real-machine tests skip themselves when
 * a tool they need for comparison cannot run, and allow slack for figures that move between two
 * readings.
 */
#include "quil_platform/sysinfo.h"
#include "quil_testing/command.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "quil_platform/platform.h"

namespace sysinfo_test {

namespace si = quil_platform::sysinfo;
namespace stdfs = std::filesystem;

namespace {

int run(const std::string& cmd, std::string* out) { return quil_testing::run(cmd, out); }

// Creates missing parent folders and replaces any earlier content, so a test can write the same
// path again to move a counter forward.
void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Reads until end of stream instead of asking for the file size first, which matters for /proc
// files because they report a size of zero. A file that cannot be opened gives an empty string.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a folder that lives as long as the object and is deleted with everything in it afterwards.
// The process id keeps parallel test runs apart, and the static counter keeps folders apart within
// one run even when the tag is the same.
struct TempDir {
  stdfs::path path;
  explicit TempDir(const std::string& tag) {
    static int n = 0;
    path = stdfs::temp_directory_path() /
           ("quil_sysinfo_" + tag + "_" + std::to_string(quil_platform::current_pid()) + "_" + std::to_string(n++));
    // Process ids get reused, so a folder left by a run that died early could carry the same name;
    // its stale files would mix with the new ones.
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

}  // namespace

TEST(SysinfoParse, ProcStatCpuLineAndBootTime) {
  const std::string stat =
      "cpu  100 20 30 400 50 6 7 8 90 10\n"
      "cpu0 50 10 15 200 25 3 3 4 0 0\n"
      "intr 12345 0 0\n"
      "btime 1700000000\n";
  // Busy comes to 171 and idle to 450: the fifth figure, iowait (50), counts as idle, while steal
  // (8) counts as busy. The cpu0 line must not be added to the sum line.
  auto t = si::parse_proc_stat_cpu(stat);
  ASSERT_TRUE(t);
  // guest and guest_nice are inside user and nice already
  EXPECT_EQ(t->busy, 100u + 20 + 30 + 6 + 7 + 8);
  EXPECT_EQ(t->idle, 400u + 50);
  EXPECT_EQ(si::parse_proc_stat_btime(stat), 1700000000u);

  // Old kernels list only four figures.
  auto old = si::parse_proc_stat_cpu("cpu 1 2 3 4\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->busy, 6u);
  EXPECT_EQ(old->idle, 4u);

  // A per-core line is no substitute for the sum line, and one unreadable figure voids the whole
  // result instead of counting as zero.
  EXPECT_FALSE(si::parse_proc_stat_cpu("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(si::parse_proc_stat_cpu("cpu 1 x 3 4\n"));
  EXPECT_FALSE(si::parse_proc_stat_btime("cpu 1 2 3 4\n"));
}

TEST(SysinfoParse, CpuUsageBetweenSamples) {
  // Each pair is {busy, idle}. Busy grows by 50 and idle by 50, so 50 of 100 ticks were busy.
  EXPECT_FLOAT_EQ(*si::cpu_usage_between({100, 300}, {150, 350}), 50.0f);
  EXPECT_FLOAT_EQ(*si::cpu_usage_between({100, 300}, {100, 400}), 0.0f);
  EXPECT_FLOAT_EQ(*si::cpu_usage_between({0, 0}, {30, 10}), 75.0f);
  // No tick passed: no figure rather than a division by zero.
  EXPECT_FALSE(si::cpu_usage_between({5, 5}, {5, 5}));
  // Counters that went backwards count as no time.
  EXPECT_FALSE(si::cpu_usage_between({9, 9}, {5, 5}));
}

TEST(SysinfoParse, HugeCountersGiveBoundedFigures) {
  // Counters near the top of 64 bits must neither wrap to small sums nor give a
  // processor use above 100 percent.
  const std::string big = "9223372036854775808";
  auto a = si::parse_proc_stat_cpu("cpu 0 0 0 0 0\n");
  // The constant is 2^63. Busy grows by 2^63 and idle by 2^63 + 1, so their sum is 2^64 + 1, which
  // would wrap to 1 in 64 bits and ruin the ratio.
  auto b = si::parse_proc_stat_cpu("cpu " + big + " 0 0 " + big + " 1\n");
  ASSERT_TRUE(a && b);
  auto u = si::cpu_usage_between(*a, *b);
  ASSERT_TRUE(u);
  EXPECT_NEAR(*u, 50.0f, 0.01f);
  // User plus nice is exactly 2^64, which would wrap to 0; the parser has to stop at the maximum.
  auto all = si::parse_proc_stat_cpu("cpu " + big + " " + big + " 0 0 0\n");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->busy, UINT64_MAX);
  auto u2 = si::cpu_usage_between({0, 0}, {UINT64_MAX, UINT64_MAX});
  ASSERT_TRUE(u2);
  EXPECT_GE(*u2, 0.0f);
  EXPECT_LE(*u2, 100.0f);

  // Two steps can overflow here: turning kB into bytes multiplies by 1024, and without
  // MemAvailable the cached amount is added to a free amount already at the maximum.
  auto m = si::parse_meminfo("MemTotal: 18446744073709551615 kB\nMemFree: 18446744073709551615 kB\nCached: 9 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, UINT64_MAX);
  EXPECT_EQ(m->available, UINT64_MAX);
}

TEST(SysinfoParse, MeminfoWithAndWithoutMemAvailable) {
  auto m = si::parse_meminfo("MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   12000 kB\nBuffers: 5 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000u * 1024);
  EXPECT_EQ(m->available, 12000u * 1024);
  // Without MemAvailable the estimate is free plus buffers plus cached, 100 + 20 + 300 = 420 kB.
  // MemTotal has no such fallback, so text lacking it gives no result.
  auto old = si::parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->available, 420u * 1024);
  EXPECT_FALSE(si::parse_meminfo("MemFree: 100 kB\n"));
}

TEST(SysinfoParse, Uptime) {
  // The fraction is cut off, not rounded: 12345.67 gives 12345. It must still be well formed,
  // which is why 12.x4 is refused.
  EXPECT_EQ(si::parse_uptime("12345.67 54321.00\n"), 12345u);
  EXPECT_EQ(si::parse_uptime("7 1\n"), 7u);
  EXPECT_FALSE(si::parse_uptime(""));
  EXPECT_FALSE(si::parse_uptime("12.x4 1"));
  EXPECT_FALSE(si::parse_uptime("abc"));
}

TEST(SysinfoParse, MountinfoFieldsAndEscapes) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "29 1 254:1 / / rw,relatime shared:1 master:2 - ext4 /dev/vda1 rw\n"
      "30 29 8:17 / /mnt/my\\040disk rw - xfs /dev/sdb1 rw\n"
      "broken line\n"
      "31 29 8:x / /bad rw - xfs /dev/sdc rw\n";
  // Bad lines are skipped one by one and the rest keep their order, so five lines give three
  // entries. The number of optional fields before the lone dash varies (none in the first line,
  // two in the second), so the file system type has to be found from the dash and not by a fixed
  // column.
  auto m = si::parse_mountinfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].major, 0u);
  EXPECT_EQ(m[1].major, 254u);
  EXPECT_EQ(m[1].minor, 1u);
  EXPECT_EQ(m[1].mount_point, "/");
  EXPECT_EQ(m[1].fs_type, "ext4");
  EXPECT_EQ(m[1].source, "/dev/vda1");
  // Mountinfo writes a space as a backslash and the octal code 040, which is 32.
  EXPECT_EQ(m[2].mount_point, "/mnt/my disk");
  EXPECT_EQ(m[2].minor, 17u);
}

// A fake /proc and /sys: a rotating disk's partition, a removable disk, a solid-state
// disk mounted twice, a loop device, a device unknown to /sys and a tmpfs. Every mount
// point is the test's own folder, so statvfs has a real answer.
TEST(SysinfoDisks, MapsMountsToTheirDisks) {
  TempDir t("disks");
  stdfs::path proc = t.path / "proc", sys = t.path / "sys", mnt = t.path / "mnt";
  stdfs::create_directories(mnt);
  std::string m = mnt.string();
  write(proc / "self" / "mountinfo",
        "1 0 8:1 / " + m + " rw - ext4 /dev/sda1 rw\n" +
        "2 0 8:16 / " + m + " rw - vfat /dev/sdb rw\n" +
        "3 0 259:0 / " + m + " rw - ext4 /dev/nvme0n1 rw\n" +
        "4 0 259:0 / " + m + " rw - ext4 /dev/nvme0n1 rw\n" +
        "5 0 7:0 / " + m + " ro - squashfs /dev/loop0 ro\n" +
        "6 0 9:9 / " + m + " rw - ext4 /dev/md9 rw\n" +
        "7 0 0:40 / " + m + " rw - tmpfs tmpfs rw\n");
  auto dev = sys / "devices";
  write(dev / "sda" / "removable", "0\n");
  write(dev / "sda" / "queue" / "rotational", "1\n");
  // The partition folder has neither a removable file nor a queue folder, so both answers for sda1
  // must come from the sda folder that encloses it.
  write(dev / "sda" / "sda1" / "partition", "1\n");
  write(dev / "sdb" / "removable", "1\n");
  write(dev / "sdb" / "queue" / "rotational", "1\n");
  write(dev / "nvme0n1" / "removable", "0\n");
  write(dev / "nvme0n1" / "queue" / "rotational", "0\n");
  write(dev / "loop0" / "removable", "0\n");
  write(dev / "loop0" / "queue" / "rotational", "1\n");
  // Links are named major:minor, matching the third mountinfo field. The link for 8:1 leads to the
  // nested partition folder, so its resolved parent is the whole disk. 9:9 and 0:40 get no link,
  // which leaves those mounts without a disk.
  stdfs::create_directories(sys / "dev" / "block");
  stdfs::create_directory_symlink(dev / "sda" / "sda1", sys / "dev" / "block" / "8:1");
  stdfs::create_directory_symlink(dev / "sdb", sys / "dev" / "block" / "8:16");
  stdfs::create_directory_symlink(dev / "nvme0n1", sys / "dev" / "block" / "259:0");
  stdfs::create_directory_symlink(dev / "loop0", sys / "dev" / "block" / "7:0");

  si::LinuxSystemInfo info({proc, sys});
  const auto& disks = info.disks();
  // Seven mounts shrink to four: the second 259:0 is a repeat, and 9:9 and 0:40 have no entry
  // under /sys.
  ASSERT_EQ(disks.size(), 4u);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(m.c_str(), &vfs), 0);
  std::map<std::string, si::DiskData> by;
  for (auto& d : disks) {
    by[d.device] = d;
    // statvfs counts blocks in units of f_frsize, and the cast widens the count before the
    // multiplication so that large disks cannot overflow a narrower type.
    EXPECT_EQ(d.total, uint64_t(vfs.f_blocks) * vfs.f_frsize) << d.device;
    EXPECT_GT(d.total, 0u);
    EXPECT_LE(d.available, d.total);
  }
  EXPECT_EQ(by["sda1"].kind, si::DiskKind::Hdd);
  EXPECT_FALSE(by["sda1"].removable);
  EXPECT_TRUE(by["sdb"].removable);
  EXPECT_EQ(by["nvme0n1"].kind, si::DiskKind::Ssd);
  // The loop device has rotational set to 1, yet must not pass for a hard disk.
  EXPECT_EQ(by["loop0"].kind, si::DiskKind::Unknown);
}

TEST(SysinfoNetworks, CountsConnectedInterfacesAndTheirDeltas) {
  TempDir t("net");
  stdfs::path proc = t.path / "proc", sys = t.path / "sys";
  auto net = sys / "class" / "net";
  // A null carrier or speed means the file is not written. It does not delete one from an earlier
  // call, so repeated calls for a name suit changing counters, not taking a link down.
  auto iface = [&](const std::string& name, const char* carrier, const char* addr, const char* speed, uint64_t rx,
                   uint64_t tx) {
    if (carrier) write(net / name / "carrier", carrier);
    write(net / name / "addr_len", "6\n");
    write(net / name / "address", addr);
    if (speed) write(net / name / "speed", speed);
    write(net / name / "statistics" / "rx_bytes", std::to_string(rx) + "\n");
    write(net / name / "statistics" / "tx_bytes", std::to_string(tx) + "\n");
  };
  // A speed of -1 still counts as connected, unlike the 0 of "zero" or the missing file of "lo".
  iface("eth0", "1\n", "02:fc:00:00:00:01\n", "-1\n", 1000, 500);
  iface("eth1", "1\n", "02:fc:00:00:00:02\n", "1000\n", 7, 9);
  iface("down0", nullptr, "02:fc:00:00:00:03\n", nullptr, 1, 1);  // carrier unreadable: down
  iface("nolink", "0\n", "02:fc:00:00:00:04\n", "1000\n", 1, 1);
  iface("zero", "1\n", "02:fc:00:00:00:05\n", "0\n", 1, 1);
  iface("lo", "1\n", "00:00:00:00:00:00\n", nullptr, 1, 1);  // no speed for loopback
  // Written by hand because the helper gives each interface an address length of 6, and this one
  // needs 0.
  write(net / "noaddr" / "carrier", "1\n");
  write(net / "noaddr" / "addr_len", "0\n");
  write(net / "noaddr" / "address", "\n");
  write(net / "noaddr" / "speed", "10\n");

  si::LinuxSystemInfo info({proc, sys});
  auto names = [&] {
    std::vector<std::string> v;
    for (auto& n : info.networks()) v.push_back(n.name);
    return v;
  };
  // The order is checked as well as the names, since the lines below reach eth0 and eth1 by index.
  EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1"}));
  // Nothing has moved since creation.
  for (auto& n : info.networks()) {
    EXPECT_EQ(n.received, 0u);
    EXPECT_EQ(n.transmitted, 0u);
  }
  EXPECT_EQ(info.networks()[0].total_received, 1000u);
  EXPECT_EQ(info.networks()[0].hw_addr, (std::vector<uint8_t>{2, 0xfc, 0, 0, 0, 1}));

  iface("eth0", "1\n", "02:fc:00:00:00:01\n", "-1\n", 1500, 800);
  // Received drops from 7 to 3, so its delta must be 0 and not a wrapped huge number, while the
  // total shows the new 3. Sent goes from 9 to 20, a delta of 11.
  iface("eth1", "1\n", "02:fc:00:00:00:02\n", "1000\n", 3, 20);  // rx counter restarted
  info.refresh_all();
  ASSERT_EQ(info.networks().size(), 2u);
  EXPECT_EQ(info.networks()[0].received, 500u);
  EXPECT_EQ(info.networks()[0].transmitted, 300u);
  EXPECT_EQ(info.networks()[1].received, 0u);
  EXPECT_EQ(info.networks()[1].transmitted, 11u);
  EXPECT_EQ(info.networks()[1].total_received, 3u);
}

TEST(SysinfoProc, FiguresFromAFakeProc) {
  TempDir t("proc");
  stdfs::path proc = t.path / "proc";
  write(proc / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1600000000\n");
  write(proc / "meminfo", "MemTotal: 2048 kB\nMemAvailable: 512 kB\n");
  write(proc / "uptime", "99.5 10.0\n");
  // Neither the sys folder nor self/mountinfo exists here, so construction has to cope with
  // missing sources and leave the disk and network lists empty.
  si::LinuxSystemInfo info({proc, t.path / "sys"});
  EXPECT_EQ(info.total_memory(), 2048u * 1024);
  EXPECT_EQ(info.available_memory(), 512u * 1024);
  EXPECT_EQ(info.boot_time(), 1600000000u);
  EXPECT_EQ(info.uptime(), 99u);
  EXPECT_FLOAT_EQ(info.global_cpu_usage(), 0.0f);  // one sample only
  // Busy goes from 200 to 260 and idle from 800 to 840, so 60 of 100 new ticks were busy. Use
  // since boot would be about 24 percent, so this also proves that the earlier sample is
  // subtracted.
  write(proc / "stat", "cpu  130 0 130 840 0 0 0 0 0 0\nbtime 1600000000\n");
  info.refresh_all();
  EXPECT_FLOAT_EQ(info.global_cpu_usage(), 60.0f);
  EXPECT_TRUE(info.disks().empty());
  EXPECT_TRUE(info.networks().empty());
}

// The real machine, checked against free, df, lsblk, /proc/uptime and ip.
TEST(SysinfoReal, MemoryAgreesWithFree) {
  std::string out;
  if (run("free -b", &out) != 0) GTEST_SKIP() << "free is not available";
  si::LinuxSystemInfo info;
  std::istringstream in(out);
  std::string line;
  uint64_t total = 0, available = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string label;
    ls >> label;
    if (label != "Mem:") continue;
    uint64_t used, free, shared, cache;
    // The column order is that of free: total, used, free, shared, buffers and cache, available.
    // The unused columns are read only to reach the last one.
    ls >> total >> used >> free >> shared >> cache >> available;
  }
  ASSERT_GT(total, 0u) << out;
  EXPECT_EQ(info.total_memory(), total);
  // Total memory must match exactly, but available memory shifts between the two readings, so a
  // twentieth of the total is allowed.
  uint64_t tolerance = total / 20;
  EXPECT_NEAR(double(info.available_memory()), double(available), double(tolerance));
}

TEST(SysinfoReal, UptimeAndBootTimeAgreeWithProcUptime) {
  si::LinuxSystemInfo info;
  std::string up = slurp("/proc/uptime");
  double seconds = std::stod(up);
  // Uptime is cut to whole seconds, which can cost nearly one second; the rest of the margin
  // covers the time between the two reads.
  EXPECT_NEAR(double(info.uptime()), seconds, 2.0);
  double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_NEAR(double(info.boot_time()), now - seconds, 3.0);
  ASSERT_TRUE(info.host_name());
  std::string hn;
  run("hostname", &hn);
  while (!hn.empty() && hn.back() == '\n') hn.pop_back();
  EXPECT_EQ(*info.host_name(), hn);
}

TEST(SysinfoReal, DisksAgreeWithDfAndLsblk) {
  std::string df, lsblk;
  // df can report failure over a single unreadable mount and still list the others, so the test
  // gives up only when there is no output either.
  if (run("df -B1 --output=source,size,avail 2>/dev/null", &df) != 0 && df.empty())
    GTEST_SKIP() << "df is not available";
  if (run("lsblk -b -n -P -o KNAME,PKNAME,ROTA,RM", &lsblk) != 0) GTEST_SKIP() << "lsblk is not available";
  struct Blk {
    std::string parent;
    bool rota = false, rm = false;
  };
  std::map<std::string, Blk> blk;
  {
    std::istringstream in(lsblk);
    std::string line;
    while (std::getline(in, line)) {
      // Takes the text between the quotes after a key. For KNAME="sda1" the key starts at 0, the
      // value at 5 + 2 = 7 and the closing quote is at 11, giving four characters. The search for
      // KNAME would also match inside PKNAME, so KNAME has to stay first in the lsblk column list.
      auto field = [&](const std::string& key) {
        auto p = line.find(key + "=\"");
        if (p == std::string::npos) return std::string();
        p += key.size() + 2;
        return line.substr(p, line.find('"', p) - p);
      };
      blk[field("KNAME")] = {field("PKNAME"), field("ROTA") == "1", field("RM") == "1"};
    }
  }
  uint64_t ssd_total = 0, ssd_avail = 0, hdd_total = 0, hdd_avail = 0;
  std::set<std::string> seen;
  std::istringstream in(df);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string source;
    uint64_t size = 0, avail = 0;
    ls >> source >> size >> avail;
    if (!source.starts_with("/dev/")) continue;
    // In a container the device node may be missing; its name is still the kernel's.
    std::error_code ec;
    // Follows links such as those in /dev/mapper to the kernel's own device name, which is the key
    // used in blk. The error code form keeps a missing node from throwing.
    auto real = stdfs::canonical(source, ec);
    std::string kname = ec ? stdfs::path(source).filename().string() : real.filename().string();
    // The insert stands last so that only accepted names are recorded; a device mounted in several
    // places is then summed once.
    if (kname.starts_with("loop") || !blk.count(kname) || !seen.insert(kname).second) continue;
    Blk b = blk[kname];
    // A partition takes its rotation and removable flags from its parent, one level up. The count
    // check comes first because indexing a missing name would add an empty entry.
    if (!b.parent.empty() && blk.count(b.parent)) b = blk[b.parent];
    if (b.rm) continue;
    (b.rota ? hdd_total : ssd_total) += size;
    (b.rota ? hdd_avail : ssd_avail) += avail;
  }
  si::LinuxSystemInfo info;
  uint64_t my_ssd_total = 0, my_ssd_avail = 0, my_hdd_total = 0, my_hdd_avail = 0;
  for (const auto& d : info.disks()) {
    if (d.removable) continue;
    // Disks of unknown kind go into neither sum, in step with the loop devices left out on the df
    // side.
    if (d.kind == si::DiskKind::Ssd) my_ssd_total += d.total, my_ssd_avail += d.available;
    if (d.kind == si::DiskKind::Hdd) my_hdd_total += d.total, my_hdd_avail += d.available;
  }
  EXPECT_EQ(my_ssd_total, ssd_total) << df << lsblk;
  EXPECT_EQ(my_hdd_total, hdd_total) << df << lsblk;
  // Other processes write while the test runs.
  const double slack = 1024.0 * 1024 * 1024;
  EXPECT_NEAR(double(my_ssd_avail), double(ssd_avail), slack);
  EXPECT_NEAR(double(my_hdd_avail), double(hdd_avail), slack);
}

TEST(SysinfoReal, NetworkCountersAgreeWithIp) {
  // Python turns the JSON into one line per interface with its name, received bytes and sent
  // bytes, the three tokens that parse reads back.
  const std::string cmd = std::string("ip -j -s link show | ") + QUIL_PYTHON +
                          " -c 'import json,sys\nfor l in json.load(sys.stdin):\n"
                          "  s=l.get(\"stats64\",{})\n"
                          "  print(l[\"ifname\"], s.get(\"rx\",{}).get(\"bytes\",0), s.get(\"tx\",{}).get(\"bytes\",0))'";
  std::string before, after;
  if (run(cmd, &before) != 0) GTEST_SKIP() << "ip -j or python is not available";
  si::LinuxSystemInfo info;
  // The second ip reading must come after the object is built: byte counters normally only grow,
  // so its totals have to lie between the two readings.
  run(cmd, &after);
  auto parse = [](const std::string& text) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> m;
    std::istringstream in(text);
    std::string name;
    uint64_t rx, tx;
    while (in >> name >> rx >> tx) m[name] = {rx, tx};
    return m;
  };
  auto b = parse(before), a = parse(after);
  for (const auto& n : info.networks()) {
    // Stops before the lookups below, since indexing a map with an unknown name would quietly
    // yield zeros.
    ASSERT_TRUE(b.count(n.name)) << n.name;
    EXPECT_GE(n.total_received, b[n.name].first) << n.name;
    EXPECT_LE(n.total_received, a[n.name].first) << n.name;
    EXPECT_GE(n.total_transmitted, b[n.name].second) << n.name;
    EXPECT_LE(n.total_transmitted, a[n.name].second) << n.name;
    EXPECT_NE(n.name, "lo");
  }
}

}  // namespace sysinfo_test
