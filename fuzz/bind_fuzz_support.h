#pragma once
// What the bind service targets share: a controller whose root (identity folder
// included) is a new temporary folder, its monitor never started.
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <asio/io_context.hpp>

#include "hox_control/controller.h"

namespace bind_fuzz {

struct Node {
  asio::io_context io;  // never run: the monitor's first pass never starts
  std::filesystem::path root;
  std::shared_ptr<hox_control::HoxController> controller;
  explicit Node(const std::string& prefix) {
    root = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root);
    hox_control::ControllerConfig config;
    config.root = root;
    config.executor = io.get_executor();
    config.hosts = [] { return quil_base::Result<quil_util::net::SystemHostInfo>(quil_util::net::SystemHostInfo{}); };
    config.device_sources.sn_file = root / "sn";
    controller = hox_control::HoxController::create(std::move(config));
  }
};

}  // namespace bind_fuzz
