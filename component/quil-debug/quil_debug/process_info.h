#pragma once
// What the diagnostics need to know about the running process: the root folder (a
// seam: the utilities own the root and register it here, since they sit above this
// component), the command-line arguments, the names of the environment variables,
// the stem of log file names, thread numbers and names, and the printed lines that
// must be seen without a logger.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil_debug {

// The root used when nobody registered a provider.
inline constexpr std::string_view kDefaultRoot = "/quil";

// Registers where the root folder comes from (the utilities pass their root getter);
// nullptr restores the default. The provider is called whenever the root is needed.
void set_root_provider(std::function<std::filesystem::path()> provider);
// The root folder from the registered provider, or kDefaultRoot.
std::filesystem::path root_path();

// The command-line arguments, program path first: what the program registered, else
// what the operating system recorded at start.
std::vector<std::string> process_args();
// Lets the program pass its argv (and tests a made-up one).
void set_process_args(std::vector<std::string> args);

// The names of the process's environment variables (never their values).
std::vector<std::string> environment_names();

// The stem of log file names: the file name of the first argument without its last
// extension ("hox-installer" for /quil/hox-installer.exe); kFallbackStem without one.
inline constexpr std::string_view kFallbackStem = "quil";
std::string log_file_stem();

// A number for the calling thread, unique within the process and fixed for its life;
// the main thread is 1. Shown as ThreadId(n).
uint64_t current_thread_number();
// Names the calling thread (panic messages show it).
void set_current_thread_name(std::string name);
// The calling thread's name: the one it was given, "main" for the main thread, or none.
std::optional<std::string> current_thread_name();

// Writes one line to standard output at once (lines that must be seen without a logger).
void print_line(std::string_view line);

}  // namespace quil_debug
