#pragma once
// A child process driven by lines: the test writes commands to its standard input and
// waits for the lines it prints on standard output (a reader thread collects them);
// its standard error goes to a file. Waits are for a line that matches, bounded by a
// limit only a hang reaches. Dropping the handle asks the child to quit (a "quit"
// line, then end of input), waits for it to end and kills it only when it does not.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peer_test {

class PeerProcess {
 public:
  // A line the child printed and where it stands among all its lines.
  struct Line {
    size_t index = 0;
    std::string text;
    // The whole match, then the groups of the expression.
    std::vector<std::string> groups;
    const std::string& group(size_t i) const { return groups.at(i); }
  };

  // Starts `argv` (argv[0] looked up in PATH) with standard error into `log_path`.
  // Null with the reason in `error` when it could not start.
  static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv, const std::string& log_path,
                                            std::string& error);

  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }

  // Writes one command line.
  void send(const std::string& line);

  // The first line at or after `from` that `re` matches (searched anywhere in the line),
  // waiting up to `limit` for it; nullopt when none came (or the child ended).
  std::optional<Line> wait_for(const std::regex& re, std::chrono::milliseconds limit, size_t from = 0);

  // Sends `command` and waits for its answer line among the lines printed after it.
  std::optional<Line> ask(const std::string& command, const std::regex& answer,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

  size_t line_count() const;
  std::vector<std::string> lines() const;
  bool ended() const;

 private:
  PeerProcess(pid_t pid, int in, int out, std::string log_path);

  void close_input();

  void read_lines();

  const pid_t pid_;
  std::mutex in_mu_;
  int in_;
  const int out_;
  const std::string log_path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace peer_test
