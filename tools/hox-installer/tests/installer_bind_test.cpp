// hox-installer --bind: the bind service run by the installer program itself, bound by
// a test client; its QR code read back by zbarimg.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../service/hox-control/tests/bind_test_support.h"
#include "../../../service/hox-control/tests/restore_identity_support.h"
#include "installer_test_support.h"
#include "quil_testing/eventually.h"
#include "quil_testing/reserved_port.h"

namespace installer_bind_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::installer_logs;
using hox_installer::test::run_installer;
using ::testing::HasSubstr;


// Turns the console drawing (two module rows per text row) into a picture and reads it.
constexpr const char* kQrReader = R"PY(
import subprocess, sys
rows = open(sys.argv[1], encoding="utf-8").read().split("\n")
dark = []
for r in rows:
    dark.append([c in "\u2580\u2588" for c in r])
    dark.append([c in "\u2584\u2588" for c in r])
w, s = max(len(r) for r in dark), 4
with open(sys.argv[2], "wb") as f:
    f.write(b"P5\n%d %d\n255\n" % (w * s, len(dark) * s))
    for r in dark:
        line = bytes(0 if (x < len(r) and r[x]) else 255 for x in range(w) for _ in range(s))
        f.write(line * s)
out = subprocess.run(["zbarimg", "--raw", "-q", sys.argv[2]], capture_output=True)
sys.stdout.buffer.write(out.stdout)
sys.exit(out.returncode)
)PY";

struct Running {
  quil_platform::process::Child child;
  fs::path out;
};

TEST(InstallerBind, PrintsTheCodeWaitsForTheBindAndExits) {
  bind_test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const quil_testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0) << reserved.failure();
  const uint16_t port = reserved.port();
  quil_platform::process::Command cmd({QUIL_HOX_INSTALLER, "--bind", "--root", root.string(), "--port",
                                       std::to_string(port), "--ipv4-only"});
  cmd.stdout_file = tmp.path() / "out";
  cmd.stderr_file = tmp.path() / "err";
  auto child = quil_platform::process::spawn(cmd);
  ASSERT_TRUE(child.has_value());

  // Wait for the whole drawing: it is as many columns wide as its first line, and each
  // of its lines holds two rows of them.
  auto drawing_complete = [](const std::string& text) {
    const auto code_end = text.find("\n}\n");
    if (code_end == std::string::npos) return false;
    auto first = code_end + 3;
    while (first < text.size() && text[first] == '\n') ++first;  // the line after the code
    const auto first_end = text.find('\n', first);
    if (first_end == std::string::npos) return false;
    size_t columns = 0;  // code points of the first line
    for (size_t i = first; i < first_end; ++i) columns += (uint8_t(text[i]) & 0xC0) != 0x80;
    if (columns == 0) return false;
    const size_t lines = size_t(std::count(text.begin() + long(first), text.end(), '\n'));
    return lines >= (columns + 1) / 2;
  };
  // Read again each time the installer writes to its output file (inotify); the bound
  // is there only for a hang.
  std::string printed;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, cmd.stdout_file.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    printed = bind_test::read_text(cmd.stdout_file);
    if (drawing_complete(printed)) break;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char events[4096];
      (void)::read(watch, events, sizeof events);
    }
  }
  ::close(watch);
  const auto start = printed.find("\n{\n    \"flag\"");
  ASSERT_NE(start, std::string::npos) << printed << bind_test::read_text(cmd.stderr_file);
  const auto end = printed.find("\n}\n", start);
  ASSERT_NE(end, std::string::npos);
  const std::string code = printed.substr(start, end + 3 - start);
  const std::string drawing = printed.substr(end + 4, printed.size() - (end + 4) - 1);
  EXPECT_THAT(printed, HasSubstr("will run hox activate control service... \nport: Some(" + std::to_string(port) +
                                 "), \nhost: None, \ntype: V4\n"));
  EXPECT_THAT(printed, HasSubstr("will start hox control service at ["));
  EXPECT_THAT(printed, HasSubstr("hox activate control service launched\naccess_token: "));
  EXPECT_THAT(printed, HasSubstr("\nbind connect addr: [127.0.0.1:" + std::to_string(port)));

  std::smatch tok;
  ASSERT_TRUE(std::regex_search(code, tok, std::regex("\"access_token\": \"([A-Za-z0-9]{12})\"")));
  const std::string token = tok[1];
  EXPECT_EQ(bind_test::read_text(root / "data" / "hox-control" / "access-token"), token);
  EXPECT_THAT(code, HasSubstr("\"127.0.0.1:" + std::to_string(port) + "\""));
  EXPECT_THAT(installer_logs(root), Not(HasSubstr(token)));

  // The QR code holds exactly the code.
  bind_test::write_text(tmp.path() / "qr.txt", drawing);
  bind_test::write_text(tmp.path() / "qr.py", kQrReader);
  std::string decoded;
  int zrc = quil_testing::run(std::string(QUIL_PYTHON) + " " + (tmp.path() / "qr.py").string() + " " +
                                  (tmp.path() / "qr.txt").string() + " " + (tmp.path() / "qr.pgm").string(),
                              &decoded);
  EXPECT_EQ(zrc, 0);
  EXPECT_EQ(decoded, code + "\n");

  // Still waiting: nobody bound the node yet.
  auto early = child->try_wait();
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());

  const bind_test::Material& m = bind_test::base_material();
  bind_test::write_text(tmp.path() / "body.json", m.body_json());
  std::string reply;
  bind_test::curl("-X POST --data-binary @" + (tmp.path() / "body.json").string() + " 'http://127.0.0.1:" +
                      std::to_string(port) + "/bind?access_token=" + token + "'",
                  &reply);
  EXPECT_THAT(reply, HasSubstr(R"({"result":0,"msg":""})"));

  auto st = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->has_value()) << "the installer did not end after the bind";
  EXPECT_EQ((*st)->code.value_or(-1), 0);
  const std::string device_id = bind_test::objects::object_impl::device_id(m.device.desc)->to_string();
  const std::string owner_id = m.owner.calculate_id()->to_string();
  const std::string out = bind_test::read_text(cmd.stdout_file);
  EXPECT_THAT(out, HasSubstr("device: " + device_id + "\nzone's owner: " + owner_id +
                                 "\nHOX bind success!\nrun HOX bind service success!\n"));

  // A bound node: the next run reports it and ends at once.
  auto again = run_installer({"--bind", "--root", root.string(), "--port", std::to_string(port)});
  EXPECT_EQ(again.code, 0);
  EXPECT_THAT(again.out, HasSubstr("device: " + device_id + "\nzone's owner: " + owner_id +
                                       "\nHOX bind already!\nrun HOX bind service success!\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("will start hox control service")));
}

// Waits for the bind code; the access token it carries.
std::string wait_for_token(const fs::path& out) {
  std::string token;
  (void)quil_testing::eventually([&] {
    std::smatch tok;
    const std::string now = bind_test::read_text(out);
    if (now.find("\u2588") != std::string::npos &&
        std::regex_search(now, tok, std::regex("\"access_token\": \"([A-Za-z0-9]{12})\"")))
      token = tok[1];
    return !token.empty();
  });
  return token;
}

// A restore through the bind service of a normal backup, whose key data hold the
// node's identity files: the bind mode does not end while the restore runs. Every chunk
// lands, the status reaches Complete, and the installer, now bound, exits 0 only once
// the owner's app (polling once a second) has read that final status.
TEST(InstallerBind, ARestoreThatBringsTheIdentityRunsToItsEnd) {
  constexpr size_t kChunks = 500;
  bind_test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path www = tmp.path() / "www";
  fs::create_directories(www);
  const bind_test::Material& m = bind_test::base_material();
  restore_identity::build(www / "backup", m, kChunks, restore_identity::Identity::Whole);
  restore_identity::ArchiveServer server(www);

  const quil_testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0) << reserved.failure();
  const uint16_t port = reserved.port();
  quil_platform::process::Command cmd({QUIL_HOX_INSTALLER, "--bind", "--root", root.string(), "--port",
                                       std::to_string(port), "--ipv4-only"});
  cmd.stdout_file = tmp.path() / "out";
  cmd.stderr_file = tmp.path() / "err";
  // The archive server is on loopback.
  ::setenv("QUIL_RESTORE_ALLOW_LOCAL_HOSTS", "1", 1);
  auto child = quil_platform::process::spawn(cmd);
  ::unsetenv("QUIL_RESTORE_ALLOW_LOCAL_HOSTS");
  ASSERT_TRUE(child.has_value());
  const std::string token = wait_for_token(cmd.stdout_file);
  ASSERT_FALSE(token.empty()) << bind_test::read_text(cmd.stdout_file) << bind_test::read_text(cmd.stderr_file);
  const std::string base = "'http://127.0.0.1:" + std::to_string(port);
  bind_test::write_text(tmp.path() / "body.json",
                        R"({"id":"r1","remote_archive":")" + server.location("backup") + R"("})");
  std::string reply;
  bind_test::curl("--noproxy '*' -X POST --data-binary @" + (tmp.path() / "body.json").string() + " " + base +
                      "/restore?access_token=" + token + "'",
                  &reply);
  ASSERT_EQ(bind_test::parse_reply(reply).status, 200) << reply;

  // Follow the restore until the installer ends.
  nlohmann::json last;
  size_t landed = 0;
  std::optional<quil_platform::process::ExitStatus> ended;
  for (int i = 0; i < 600 && !ended; ++i) {
    auto st = child->try_wait();
    ASSERT_TRUE(st.has_value());
    if (*st) {
      ended = *st;
      break;
    }
    std::string got;
    bind_test::curl("--noproxy '*' " + base + "/restore/r1?access_token=" + token + "'", &got);
    auto r = bind_test::parse_reply(got);
    if (r.status == 200) {
      last = nlohmann::json::parse(r.body, nullptr, false);
      // The chunk count only grows, up to all the chunks the restore found (those of the
      // backup's own files among them).
      if (last.is_object() && last["phase"] == "Restore") {
        const auto& st = last["restore_status"];
        const size_t now = st["complete"]["chunks"]["count"].get<size_t>();
        EXPECT_GE(now, landed) << last.dump();
        EXPECT_LE(now, st["stat"]["chunks"]["count"].get<size_t>()) << last.dump();
        landed = std::max(landed, now);
      }
    }
    // The owner's app's pace.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(ended) << "the installer did not end after the restore";
  EXPECT_EQ(ended->code.value_or(-1), 0);
  // The app saw how its restore ended before the service went away.
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last["phase"], "Complete") << last.dump();
  EXPECT_TRUE(last["result"].contains("Ok")) << last.dump();
  // Every chunk landed.
  size_t chunks = 0;
  for (auto it = fs::recursive_directory_iterator(root / "data" / "chunk-cache" / "default");
       it != fs::recursive_directory_iterator(); ++it)
    chunks += it->is_regular_file() ? 1 : 0;
  EXPECT_EQ(chunks, kChunks);
  const std::string out = bind_test::read_text(cmd.stdout_file);
  EXPECT_THAT(out, HasSubstr("device: " + bind_test::objects::object_impl::device_id(m.device.desc)->to_string() +
                                 "\nzone's owner: " + m.owner.calculate_id()->to_string() +
                                 "\nHOX bind success!\nrun HOX bind service success!\n"));
  EXPECT_THAT(installer_logs(root), HasSubstr("run remote restore task complete! task=r1"));
}

TEST(InstallerBind, NoListenerMeansExitMinusOne) {
  bind_test::TempDir tmp;
  // 192.0.2.1 (a documentation address) is on no interface of this machine.
  const quil_testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0) << reserved.failure();
  auto r = run_installer({"--bind", "--root", tmp.path().string(), "--strict-host", "192.0.2.1", "--port",
                          std::to_string(reserved.port())});
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(r.out, HasSubstr("will start hox control service at [192.0.2.1:"));
  EXPECT_THAT(r.out, HasSubstr("run HOX bind service failed! err: (Failed, quil-control bind local address failed!"));
  EXPECT_THAT(installer_logs(tmp.path()), HasSubstr("quil-control bind local address failed!"));
}

}  // namespace

}  // namespace installer_bind_test
