// The --local mode's registration of the device on the meta chain, against the
// loopback meta service named by QUIL_META_URL.
#include <cctype>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer_test_support.h"
#include "tests/meta_service.h"

namespace installer_meta_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::read_bytes;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::TempDir;
using quil_meta_test::MetaService;
using testing::HasSubstr;
using testing::Not;

std::string all_logs(const fs::path& root) {
  std::string all;
  const fs::path dir = root / "log" / "app" / "hox-installer";
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) all += read_text(e.path());
  return all;
}

// The base58 word after `key` in its last occurrence.
std::string word_after(const std::string& text, const std::string& key) {
  size_t at = text.rfind(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = at;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at, end - at);
}

TEST(InstallerMeta, LocalModeRegistersTheDeviceAndMovesOn) {
  MetaService service;
  ASSERT_TRUE(service.running());
  TempDir tmp;
  const fs::path root = tmp.path();
  auto r = run_installer({"--root", root.string(), "--local"}, {"QUIL_META_URL=" + service.url()});
  const std::string log = all_logs(root);
  const std::string id = word_after(log, "gen new peerid: ");
  ASSERT_FALSE(id.empty()) << log;
  EXPECT_EQ(word_after(log, ", device="), id);
  const std::string txid = word_after(log, "create desc on meta success! txid=");
  ASSERT_FALSE(txid.empty()) << log;

  // The service holds the device under the id the installer logged, committed by the
  // transaction the installer logged.
  const auto state = service.state();
  EXPECT_TRUE(state["objects"].contains(id)) << state.dump();
  ASSERT_EQ(state["commits"].size(), 1u);
  EXPECT_EQ(state["commits"][0]["tx_id"], txid);
  EXPECT_EQ(state["commits"][0]["caller"], id);
  // The registration asks for the nonce, then commits; the later reads belong to the
  // device-config step (the default target's source is the meta chain).
  ASSERT_GE(state["requests"].size(), 2u);
  EXPECT_EQ(state["requests"][0]["path"], "/nonce");
  EXPECT_EQ(state["requests"][1]["path"], "/commit");
  for (size_t i = 2; i < state["requests"].size(); ++i) EXPECT_EQ(state["requests"][i]["path"], "/view") << i;

  // The run went on to the next steps: the target's files are written.
  EXPECT_TRUE(fs::exists(root / "etc" / "gateway" / "gateway.toml"));
  EXPECT_THAT(log, Not(HasSubstr("create desc on meta error!")));
  (void)r;
}

TEST(InstallerMeta, FailedRegistrationEndsTheRunAndKeepsTheIdentity) {
  MetaService service;
  ASSERT_TRUE(service.running());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* mode_call;
    nlohmann::json mode;
    const char* err;  // in the error line
  };
  const Case cases[] = {
      {"commit refused", {"QUIL_META_URL=" + service.url()}, "commit", {{"mode", "error"}, {"code", 7}}, "meta err"},
      {"service gone", {"QUIL_META_URL=http://127.0.0.1:1"}, "*", {{"mode", "normal"}}, "http_error: "},
      {"stable channel has no service", {"QUIL_CHANNEL=stable", "QUIL_META_URL=" + service.url()}, "*",
       {{"mode", "normal"}}, "not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset_modes();
    service.mode(c.mode_call, c.mode);
    TempDir tmp;
    const fs::path root = tmp.path();
    auto r = run_installer({"--root", root.string(), "--local"}, c.env);
    EXPECT_EQ(r.code, 255) << r.out << r.err;
    const std::string log = all_logs(root);
    const std::string id = word_after(log, "gen new peerid: ");
    ASSERT_FALSE(id.empty());
    const std::string line = "create desc on meta error! peerid=" + id + ", err=";
    EXPECT_THAT(log, HasSubstr(line));
    EXPECT_THAT(log.substr(log.find(line)), HasSubstr(c.err));
    EXPECT_THAT(r.out, HasSubstr(line));
    // The identity stays as written; no later step ran.
    const fs::path desc = root / "etc" / "desc";
    EXPECT_TRUE(fs::exists(desc / "device.desc"));
    EXPECT_TRUE(fs::exists(desc / "device.sec"));
    EXPECT_FALSE(fs::exists(root / "etc" / "gateway"));

    // The next run keeps the same device and registers it once the service answers.
    if (std::string(c.name) == "commit refused") {
      const auto kept = read_bytes(desc / "device.desc");
      service.reset_modes();
      auto again = run_installer({"--root", root.string(), "--local"}, c.env);
      const std::string log2 = all_logs(root);
      EXPECT_THAT(log2, HasSubstr("create desc on meta success! txid="));
      EXPECT_EQ(read_bytes(desc / "device.desc"), kept);
      EXPECT_TRUE(service.state()["objects"].contains(id));
      (void)again;
    }
  }
}

}  // namespace

}  // namespace installer_meta_test
