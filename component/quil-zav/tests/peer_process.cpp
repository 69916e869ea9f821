/*
 * Spawns a child with its standard streams redirected, then shares its output between one reader
 * thread and the waiting callers. The reader cuts the byte stream into lines_ under mu_ and
 * signals cv_; waiters scan by index, which stays valid because lines_ only grows. Writes use a
 * separate lock, in_mu_, so a blocked write does not stop lines from being collected.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

namespace peer_test {

std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& argv, const std::string& log_path,
                                                std::string& error) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    error = "open " + log_path + ": " + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe ends are close-on-exec, but the copies dup2 makes on 0, 1 and 2 are not, so those
  // survive into the child.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // With the spawn done, the parent drops the child's ends: if it kept out[1], the reader would
  // never see end of input.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(log);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // posix_spawnp returns the error number itself, so rc is used and not errno.
    error = "spawn " + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<PeerProcess>(new PeerProcess(pid, in[1], out[0], log_path));
}

PeerProcess::~PeerProcess() {
  send("quit");
  close_input();
  {
    std::unique_lock l(mu_);
    // eof_ means the child's output has closed. The lock is released before join, since read_lines
    // takes mu_ to finish.
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return eof_; })) ::kill(pid_, SIGKILL);
  }
  reader_.join();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(out_);
}

void PeerProcess::send(const std::string& line) {
  std::lock_guard l(in_mu_);
  if (in_ < 0) return;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::optional<PeerProcess::Line> PeerProcess::wait_for(const std::regex& re, std::chrono::milliseconds limit,
                                                       size_t from) {
  std::unique_lock l(mu_);
  size_t next = from;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      std::smatch m;
      if (!std::regex_search(lines_[next], m, re)) continue;
      Line found{next, lines_[next], {}};
      for (const auto& g : m) found.groups.push_back(g.str());
      return found;
    }
    if (eof_) return std::nullopt;
    // A timeout ends the wait only when no unscanned line is left; otherwise the loop scans once
    // more.
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout && next >= lines_.size()) return std::nullopt;
  }
}

std::optional<PeerProcess::Line> PeerProcess::ask(const std::string& command, const std::regex& answer,
                                                  std::chrono::milliseconds limit) {
  // Counted before sending, so a quick answer is not missed: with 5 lines so far, the search
  // starts at index 5.
  const size_t from = line_count();
  send(command);
  return wait_for(answer, limit, from);
}

size_t PeerProcess::line_count() const {
  std::lock_guard l(mu_);
  return lines_.size();
}

std::vector<std::string> PeerProcess::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

bool PeerProcess::ended() const {
  std::lock_guard l(mu_);
  return eof_;
}

PeerProcess::PeerProcess(pid_t pid, int in, int out, std::string log_path)
    : pid_(pid), in_(in), out_(out), log_path_(std::move(log_path)) {
  reader_ = std::thread([this] { read_lines(); });
}

void PeerProcess::close_input() {
  std::lock_guard l(in_mu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void PeerProcess::read_lines() {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, size_t(n));
    size_t at;
    std::vector<std::string> got;
    // Reading "ab\ncd" yields the line ab and keeps cd in partial until its newline comes.
    while ((at = partial.find('\n')) != std::string::npos) {
      got.push_back(partial.substr(0, at));
      partial.erase(0, at + 1);
    }
    if (!got.empty()) {
      std::lock_guard l(mu_);
      for (auto& g : got) lines_.push_back(std::move(g));
      cv_.notify_all();
    }
  }
  // The unterminated tail and eof_ are published under one lock; wait_for scans lines before
  // testing eof_, so it can still match that tail.
  std::lock_guard l(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

}  // namespace peer_test
