/*
 * Turns one line of console text into a typed command, or into the text that refuses it. The line
 * is split at spaces and parsed by a freshly built CLI11 definition, which yields a subcommand
 * index and its argument strings. A second step converts those strings in order and loads the
 * devices they name, from the device cache or from desc files in the console folder. The table of
 * subcommands ties the steps together, since its order decides both where values are stored and
 * which case builds the command. Paths that name files go through one resolver, which keeps them
 * inside the folder.
 */
#include "quil_zav/debug/command.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/encoding.h"
#include "quil_base/codec/raw.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::debug {

using quil_base::Error;
using quil_base::ErrorCode;
namespace fs = std::filesystem;

namespace debug_command {
namespace {

constexpr std::string_view kOutside = "path outside console folder";

// The positional arguments of one subcommand, in their order.
struct ArgSpec {
  const char* name;
  bool required;
  // Goes through the same conversion as typed text, so a default for a numeric argument must
  // itself be a valid number, such as "0" for bench.
  const char* absent = "";  // the value when an optional argument is left out
};
struct SubSpec {
  const char* name;
  std::vector<ArgSpec> args;
};

// The position in this table is the subcommand's number: Definition sizes its values by it, Parsed
// carries it and the switch in build() selects by it. "nc" is entry 2 and is built by case 2, so
// inserting or moving an entry means renumbering the cases. The argument order likewise fixes the
// meaning of v[0], v[1] and so on.
const std::vector<SubSpec>& subcommands() {
  static const std::vector<SubSpec> subs = {
      {"test", {}},
      {"ping", {{"remote", true}, {"count", true}, {"timeout", true}}},
      {"nc", {{"remote", true}, {"port", true}, {"bench", false, "0"}, {"task", false, "1"}}},
      {"get_chunk", {{"remotes", true}, {"timeout", true}, {"chunk_id", true}, {"local_path", false, "default"}}},
      {"get_file", {{"remotes", true}, {"timeout", true}, {"file_id", true}, {"local_path", true}}},
      {"put_chunk", {{"local_path", true}}},
      {"put_file", {{"local_path", true}}},
      {"sn_conn_status", {{"timeout", true}}},
      {"bench_datagram", {{"remote", true}, {"plaintext", true}, {"timeout", true}}},
  };
  return subs;
}

// The `zav-debug` definition with the storage its options write into. Built anew for
// every parse: CLI11 keeps parse state in the app.
struct Definition {
  CLI::App app{"zav stack debug", "zav-debug"};
  std::string host = "127.0.0.1";
  std::string port = "12345";
  // Per subcommand (in table order), one value per positional argument.
  std::vector<std::vector<std::string>> values;

  Definition() {
    // `-h` is the host option, so the help request is `--help` only. Subcommands copy
    // the parent's help flag when they are added, so this comes first.
    app.set_help_flag("--help", "Print this help message and exit");
    app.add_option("-h,--host", host, "connect remote host")->type_name("host")->default_str("127.0.0.1");
    app.add_option("-p,--port", port, "local server port")->type_name("port")->default_str("12345");
    // Zero subcommands are allowed here so that CLI11 does not object; run_definition answers that
    // case with its own "no subcommand" text.
    app.require_subcommand(0, 1);
    const auto& subs = subcommands();
    // CLI11 keeps references to the strings the options write into. The outer vector gets its full
    // size here, and each inner one before its options are added, because a later reallocation
    // would leave those references dangling.
    values.resize(subs.size());
    for (size_t i = 0; i < subs.size(); ++i) {
      auto* sub = app.add_subcommand(subs[i].name);
      values[i].resize(subs[i].args.size());
      for (size_t j = 0; j < subs[i].args.size(); ++j) {
        const auto& a = subs[i].args[j];
        // Set before parsing, as CLI11 leaves the bound string alone when an optional argument is
        // not given. A name without dashes makes the option positional.
        values[i][j] = a.absent;
        auto* opt = sub->add_option(a.name, values[i][j]);
        if (a.required) opt->required();
      }
    }
  }
};

// Decimal digits with an optional leading '+'.
template <class T>
std::optional<T> number(std::string_view text) {
  auto r = quil_base::base::parse_int<T>(text);
  if (!r) return std::nullopt;
  return *r;
}

std::string invalid_argument(std::string_view text) { return "invalid argument " + std::string(text) + "\r\n"; }

// Gives at least one piece, even for empty text, and keeps empty ones: "a,,b" becomes "a", "" and
// "b", and "a," becomes "a" and "".
std::vector<std::string> split_at(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Whether `inner` (canonical) lies inside `root` (canonical), component by component.
bool inside(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

Result<std::vector<uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream is not bound to set errno when opening fails, so a zero value falls back to EIO
  // rather than producing an error with code 0.
  if (!in) return std::unexpected(Error::from_errno(errno ? errno : EIO));
  // The stream buffer iterators take raw bytes and skip no whitespace, which binary objects need.
  // The extra parentheses around the first one stop the line from being parsed as a function
  // declaration. Reaching the end of the file does not set bad(), so the check below sees real
  // read failures only.
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error::from_errno(EIO));
  return out;
}

// What one parse of the words gives before the arguments are loaded.
struct Parsed {
  size_t sub = 0;
  std::vector<std::string> values;
};

std::variant<Parsed, Refusal> run_definition(const std::vector<std::string>& words) {
  Definition def;
  // CLI11 takes the arguments after the program name, last first.
  std::vector<std::string> args;
  // The reversed range stops one short and so drops the first word, which is not compared with
  // anything. "zav-debug ping dev 3 5" becomes "5", "3", "dev", "ping".
  if (words.size() > 1) args.assign(words.rbegin(), words.rend() - 1);
  try {
    def.app.parse(std::move(args));
  } catch (const CLI::ParseError& e) {
    // A --help request also arrives as a ParseError. exit() prints the help or the error message
    // into these streams instead of the process's own output, and the text goes back to the client
    // as a refusal.
    std::ostringstream out, err;
    def.app.exit(e, out, err);
    return Refusal{out.str() + err.str()};
  } catch (const std::exception& e) {
    return Refusal{std::string(e.what())};
  }
  auto chosen = def.app.get_subcommands();
  if (chosen.empty()) return Refusal{"no subcommand\r\n"};
  const std::string name = chosen.front()->get_name();
  const auto& subs = subcommands();
  // Finds the table index again from the name, since the values and the later switch are keyed by
  // index. Moving the values out is fine because the definition is discarded on return.
  for (size_t i = 0; i < subs.size(); ++i)
    if (name == subs[i].name) return Parsed{i, std::move(def.values[i])};
  return Refusal{"invalid subcommand " + name + "\r\n"};
}

using Cache = std::shared_ptr<finder::DeviceCache>;

asio::awaitable<std::variant<Device, Refusal>> remote_of(const Cache& cache, const std::string& text,
                                                          const fs::path& files) {
  auto d = co_await load_remote_desc(cache, text, files);
  if (!d) co_return Refusal{"load remote desc " + text + " failed for " + d.error().to_string() + "\r\n"};
  co_return std::move(*d);
}

// Loads every ","-separated piece in order (empty pieces kept); the first failure refuses.
asio::awaitable<std::variant<std::vector<Device>, Refusal>> remotes_of(const Cache& cache, const std::string& text,
                                                                      const fs::path& files) {
  // Pieces are loaded one after another, so when a later one fails, devices from earlier desc
  // files may already be in the cache and stay there.
  std::vector<Device> out;
  for (const auto& piece : split_at(text, ',')) {
    auto d = co_await remote_of(cache, piece, files);
    if (auto* r = std::get_if<Refusal>(&d)) co_return std::move(*r);
    out.push_back(std::move(std::get<Device>(d)));
  }
  co_return out;
}

// Arguments are converted mostly from left to right and the first bad one decides the refusal, so
// a wrong remote is reported before a wrong number. Cache and folder are taken by reference and
// must live until this coroutine ends; parse_command holds them in its own frame.
asio::awaitable<ParseResult> build(const Cache& cache, Parsed p, const fs::path& files) {
  const auto& v = p.values;
  switch (p.sub) {
    case 0:
      co_return DebugCommand{cmd::Test{}};
    case 1: {  // ping remote count timeout
      auto remote = co_await remote_of(cache, v[0], files);
      if (auto* r = std::get_if<Refusal>(&remote)) co_return std::move(*r);
      auto count = number<uint32_t>(v[1]);
      if (!count) co_return Refusal{invalid_argument(v[1])};
      auto timeout = number<uint64_t>(v[2]);
      if (!timeout) co_return Refusal{invalid_argument(v[2])};
      co_return DebugCommand{cmd::Ping{std::move(std::get<Device>(remote)), *count, *timeout}};
    }
    case 2: {  // nc remote port [bench] [task]
      auto remote = co_await remote_of(cache, v[0], files);
      if (auto* r = std::get_if<Refusal>(&remote)) co_return std::move(*r);
      auto port = number<uint16_t>(v[1]);
      if (!port) co_return Refusal{invalid_argument(v[1])};
      auto bench = number<uint32_t>(v[2]);
      if (!bench) co_return Refusal{invalid_argument(v[2])};
      auto task = number<uint32_t>(v[3]);
      if (!task) co_return Refusal{invalid_argument(v[3])};
      co_return DebugCommand{cmd::Nc{std::move(std::get<Device>(remote)), *port, *bench, *task}};
    }
    case 3: {  // get_chunk remotes timeout chunk_id [local_path]
      auto remotes = co_await remotes_of(cache, v[0], files);
      if (auto* r = std::get_if<Refusal>(&remotes)) co_return std::move(*r);
      auto timeout = number<uint32_t>(v[1]);
      if (!timeout) co_return Refusal{invalid_argument(v[1])};
      auto chunk = ChunkId::from_str(v[2]);
      if (!chunk) co_return Refusal{"load chunk_id " + v[2] + " fail: " + chunk.error().to_string() + "\r\n"};
      cmd::GetChunk c;
      // Only the desc of each device goes into this command; the rest of the device is dropped
      // here.
      for (auto& d : std::get<std::vector<Device>>(remotes)) c.remotes.push_back(std::move(d.desc));
      c.chunk_id = *chunk;
      c.local_path = v[3];
      c.timeout = *timeout;
      co_return DebugCommand{std::move(c)};
    }
    case 4: {  // get_file remotes timeout file_id local_path
      auto remotes = co_await remotes_of(cache, v[0], files);
      if (auto* r = std::get_if<Refusal>(&remotes)) co_return std::move(*r);
      auto timeout = number<uint32_t>(v[1]);
      if (!timeout) co_return Refusal{invalid_argument(v[1])};
      cmd::GetFile c;
      for (const auto& d : std::get<std::vector<Device>>(remotes)) {
        auto id = quil_base::objects::object_impl::device_id(d.desc);
        // The refusal names the whole remotes argument, not the single piece whose id could not be
        // derived.
        if (!id) co_return Refusal{"load remote desc " + v[0] + " failed for " + id.error().to_string() + "\r\n"};
        c.remotes.push_back(*id);
      }
      auto bytes = quil_base::base::hex_decode(v[2]);
      if (!bytes) co_return Refusal{invalid_argument(v[2])};
      // Bytes after the object are ignored; this refusal has no line end of its own.
      auto file = quil_base::codec::raw_decode<File>(quil_base::codec::Input(*bytes));
      if (!file) co_return Refusal{"load file_id " + v[2] + " fail: " + file.error().to_string()};
      c.file = std::move(file->first);
      c.local_path = v[3];
      c.timeout = *timeout;
      co_return DebugCommand{std::move(c)};
    }
    // The path stays plain text for both put commands; for put_chunk the handler resolves it, so a
    // path outside the folder is refused there and not during parsing.
    case 5:
      co_return DebugCommand{cmd::PutChunk{v[0]}};
    case 6:
      co_return DebugCommand{cmd::PutFile{v[0]}};
    case 7: {
      auto timeout = number<uint64_t>(v[0]);
      if (!timeout) co_return Refusal{invalid_argument(v[0])};
      co_return DebugCommand{cmd::SnConnStatus{*timeout}};
    }
    case 8: {  // bench_datagram remote plaintext timeout
      auto remote = co_await remote_of(cache, v[0], files);
      if (auto* r = std::get_if<Refusal>(&remote)) co_return std::move(*r);
      auto plaintext = number<uint32_t>(v[1]);
      if (!plaintext) co_return Refusal{invalid_argument(v[1])};
      auto timeout = number<uint64_t>(v[2]);
      if (!timeout) co_return Refusal{invalid_argument(v[2])};
      // The argument is a number, not a word: "0" gives false, and "1" or "7" gives true.
      co_return DebugCommand{cmd::BenchDatagram{std::move(std::get<Device>(remote)), *plaintext != 0, *timeout}};
    }
    default:
      co_return Refusal{"no subcommand\r\n"};
  }
}
}  // namespace
}  // namespace debug_command

std::vector<std::string> split_command(std::string_view text) { return debug_command::split_at(text, ' '); }

// Text, cache and folder are taken by value so the coroutine frame owns them across the awaits,
// while the helpers below it work on references to them.
asio::awaitable<ParseResult> parse_command(std::string text, std::shared_ptr<finder::DeviceCache> cache,
                                           std::filesystem::path files) {
  auto parsed = debug_command::run_definition(split_command(text));
  if (auto* r = std::get_if<Refusal>(&parsed)) co_return std::move(*r);
  co_return co_await debug_command::build(cache, std::move(std::get<debug_command::Parsed>(parsed)), files);
}

asio::awaitable<ParseResult> parse_command(std::string text, std::shared_ptr<stack::ZavStack> stack,
                                           std::filesystem::path files) {
  // Without a stack the cache is null. Commands that name no remote still parse then, and the
  // others are refused with "stack closed" when their device is loaded.
  auto cache = stack ? stack->device_cache() : nullptr;
  return parse_command(std::move(text), std::move(cache), std::move(files));
}

Result<std::filesystem::path> resolve_console_path(const std::filesystem::path& files, std::string_view text) {
  // Each refusal in this function gives the same error, so the client cannot tell from the text
  // which check failed.
  auto outside = [] { return quil_base::err(ErrorCode::InvalidParam, std::string(debug_command::kOutside)); };
  // A NUL would end the path early in system calls, so the path that is opened could differ from
  // the one checked here.
  if (files.empty() || text.empty() || text.find('\0') != std::string_view::npos) return outside();
  const fs::path rel(text);
  // Appending an absolute path with "/" replaces the left side, so root / rel would leave the
  // folder altogether. The root name test also covers drive-relative forms on Windows.
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return outside();
  // Whole components are compared: "a/../b" is refused although it would stay inside, while "a..b"
  // is an ordinary name.
  for (const auto& part : rel)
    if (part == "..") return outside();
  std::error_code ec;
  const fs::path root = fs::canonical(files, ec);
  if (ec) return outside();
  // Symlinks on the way (the last component included) are followed: what they point to
  // must still be inside the folder.
  const fs::path full = fs::weakly_canonical(root / rel, ec);
  // weakly_canonical accepts a tail that does not exist, so a missing file passes here and the
  // caller reports it in its own words. The last test refuses text such as ".", which resolves to
  // the folder itself.
  if (ec || !debug_command::inside(root, full) || full == root) return outside();
  return full;
}

asio::awaitable<Result<Device>> load_remote_desc(std::shared_ptr<finder::DeviceCache> cache,
                                                 std::string_view remote, const std::filesystem::path& files) {
  if (!cache) co_return quil_base::err(ErrorCode::ErrorState, "stack closed");
  // Text that parses as a device id is looked up in the cache only; a desc file with such a name
  // is not tried when the id is missing there.
  if (auto id = DeviceId::from_str(remote)) {
    auto found = co_await cache->get(*id);
    if (!found) co_return quil_base::err(ErrorCode::NotFound, "not found");
    co_return std::move(*found);
  }
  // Not a device id: a desc file inside the console folder.
  if (remote.empty()) co_return quil_base::err(ErrorCode::NotFound, "not found");
  QUIL_CO_TRY(auto path, resolve_console_path(files, remote));
  std::error_code ec;
  // The error code overload returns false instead of throwing, so a missing path and a directory
  // both end as "not found".
  if (!fs::is_regular_file(path, ec)) co_return quil_base::err(ErrorCode::NotFound, "not found");
  QUIL_CO_TRY(auto bytes, debug_command::read_whole(path));
  QUIL_CO_TRY(auto decoded, quil_base::codec::raw_decode<Device>(quil_base::codec::Input(bytes)));
  Device device = std::move(decoded.first);
  // The id is derived from the desc in the file, so the cache key follows the content and not the
  // file's name.
  QUIL_CO_TRY(auto id, quil_base::objects::object_impl::device_id(device.desc));
  // Whoever can write the file can name any desc: its body (endpoints, SNs) counts only
  // when signed under the desc's key.
  if (!tunnel::verify_device(device))
    co_return quil_base::err(ErrorCode::InvalidSignature, "device body signature not verified");
  // An entry already cached under this id is kept as it is. The caller still gets the device read
  // from the file, which may differ from the cached one.
  if (!cache->get_inner(id)) cache->add(id, device);
  co_return device;
}

// Not a coroutine itself: it passes the view and the folder reference on, and the returned
// awaitable starts only when awaited. Both must therefore stay alive until it has finished.
asio::awaitable<Result<Device>> load_remote_desc(std::shared_ptr<stack::ZavStack> stack, std::string_view remote,
                                                 const std::filesystem::path& files) {
  auto cache = stack ? stack->device_cache() : nullptr;
  return load_remote_desc(std::move(cache), remote, files);
}

}  // namespace quil_zav::debug
