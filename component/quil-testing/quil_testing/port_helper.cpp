#include "quil_testing/port_helper.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "quil_testing/command.h"
#include "quil_testing/eventually.h"

namespace quil_testing {

namespace port_helper {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The port in a whole port file: digits, then blanks at most; 0 for anything else (a
// file still being written, or none).
int port_in(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const size_t from = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  const size_t to = i;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (from == to || to - from > 5 || i != text.size()) return 0;
  const int port = std::stoi(text.substr(from, to - from));
  return port > 0 && port < 65536 ? port : 0;
}

}  // namespace port_helper

PortHelper::PortHelper(const std::string& cmd, std::filesystem::path port_file, std::chrono::seconds limit)
    : stderr_file_(port_file.string() + ".stderr"), status_file_(port_file.string() + ".status") {
  std::error_code ec;
  std::filesystem::remove(status_file_, ec);
  // The helper's exit status lands in a file of its own, so a helper that ends before it
  // wrote its port is seen at once.
  const std::string shell = "(" + cmd + ") 2>" + sh_quote(stderr_file_.string()) + "; echo $? >" +
                            sh_quote(status_file_.string());
  pipe_ = ::popen(shell.c_str(), "w");
  if (!pipe_) {
    failure_ = "the helper could not start: " + cmd;
    return;
  }
  // Ends on the port or on the helper's exit; the port may come just before the exit.
  const auto port_or_exit = [&] {
    port_ = port_helper::port_in(port_helper::read_all(port_file));
    return port_ != 0 || std::filesystem::exists(status_file_);
  };
  if (eventually(port_or_exit, limit) && port_ == 0) port_or_exit();
  if (port_ != 0) return;
  if (std::filesystem::exists(status_file_)) {
    std::string status = port_helper::read_all(status_file_);
    while (!status.empty() && std::isspace(static_cast<unsigned char>(status.back()))) status.pop_back();
    failure_ = "the helper exited with status " + status + " before it wrote its port";
  } else {
    failure_ = "the helper wrote no port within " + std::to_string(limit.count()) + " s";
  }
  failure_ += " (" + cmd + "); its standard error:\n" + port_helper::read_all(stderr_file_);
}

PortHelper::~PortHelper() {
  if (pipe_) ::pclose(pipe_);
  std::error_code ec;
  std::filesystem::remove(stderr_file_, ec);
  std::filesystem::remove(status_file_, ec);
}

}  // namespace quil_testing
