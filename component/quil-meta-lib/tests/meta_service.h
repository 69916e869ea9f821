#pragma once
// Test support: the loopback meta chain service of tests/data/meta_service.py, started
// for the lifetime of the object, and its control calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "quil_platform/http_client.h"
#include "quil_testing/port_helper.h"

namespace quil_meta_test {

namespace fs = std::filesystem;

class MetaService {
 public:
  MetaService() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quil_meta_service_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    const std::string script = std::string(QUIL_SOURCE_DIR) + "/component/quil-meta-lib/tests/data/meta_service.py";
    const std::string cmd = std::string(QUIL_PYTHON) + " " + script + " " + dir_.string();
    // The script writes the file whole (renamed into place) once it listens.
    helper_.emplace(cmd, dir_ / "port");
    if (!helper_->running()) ADD_FAILURE() << helper_->failure();
  }
  ~MetaService() {
    helper_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  MetaService(const MetaService&) = delete;
  MetaService& operator=(const MetaService&) = delete;

  bool running() const { return helper_->running(); }
  int port() const { return helper_->port(); }
  // The service's base URL, without a trailing "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // A control call; returns the reply's JSON.
  nlohmann::json admin(const std::string& what, const nlohmann::json& body = nlohmann::json::object()) const {
    quil_platform::http::Request r;
    r.method = what == "state" ? "GET" : "POST";
    r.url = url() + "/_admin/" + what;
    if (r.method == "POST") r.body = body.dump();
    auto reply = client_.send(r);
    if (!reply) return nlohmann::json();
    return nlohmann::json::parse(reply->body, nullptr, false);
  }
  // Sets the failure mode of a call ("nonce", "view", "commit" or "*").
  void mode(const std::string& call, nlohmann::json spec) const {
    spec["call"] = call;
    admin("mode", spec);
  }
  void reset_modes() const {
    for (const char* c : {"nonce", "view", "commit", "*"}) mode(c, {{"mode", "normal"}});
  }
  nlohmann::json state() const { return admin("state"); }
  nlohmann::json requests() const { return state()["requests"]; }
  nlohmann::json commits() const { return state()["commits"]; }

 private:
  fs::path dir_;
  std::optional<quil_testing::PortHelper> helper_;
  quil_platform::http::Client client_;
};

}  // namespace quil_meta_test
