#pragma once
// `NamedDataClient`: fetches named data (chunks, files, directories, object descs) by
// id from the local chunk manager, the meta chain and the hox devices that own them,
// over plain TCP or over transport streams of its own stack, speaking HTTP/1.
//
// A client opens its own transport stack once (`init`) with its own identity and a
// stream pool on vport 80; every later request reuses both. Two clients in one process
// open two stacks. Dropping the client drops its pool and closes its stack.
//
//   auto client = NamedDataClient::make(NamedDataClientConfig::make_default());
//   client->block_on(client->init());                       // from a plain thread
//   auto sink = FileSink::create("/tmp/f").value();
//   client->block_on(client->get_file_by_id("5aSi...", *sink));
//
// Threads: the client owns an io_context run by two threads of its own, on which
// `block_on` runs operations for synchronous callers. Operations may also be awaited
// from any other executor. Blocking work (the meta chain client is synchronous
// libcurl, file I/O) goes to the process's blocking pool (quil_platform/blocking.h),
// never onto the stack's or the caller's io threads.
//
// Ids fetched from anywhere are checked: an object's id is recomputed and compared with
// the id asked for before it is cached or used (NotMatch "object id mismatch").
//
// Log target: quil_client::named_data_client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_async_h1/io.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/sha256_pair.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/standard_object.h"
#include "quil_client/dir_entries.h"
#include "quil_meta_lib/client.h"
#include "quil_meta_lib/meta_target.h"
#include "quil_platform/blocking.h"
#include "quil_platform/file.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/stack/config.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/utils/stream_pool.h"

namespace quil_client {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_base::objects::Dir;
using quil_base::objects::File;
using quil_base::objects::ObjectId;
using quil_base::objects::People;
using quil_base::objects::StandardObject;
using quil_zav::utils::PooledStream;
using quil_zav::utils::StreamPool;

// ---- writers ----

// An asynchronous byte sink that downloads append to. Borrowed exclusively for one
// operation; the operation neither flushes nor closes it unless it says so.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends every byte of `data` (which stays valid until the write completes). A
  // failure is the I/O error as Error::from_io.
  virtual asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) = 0;
  virtual asio::awaitable<Result<void>> flush() = 0;
  // Appends `bytes` as write_all does, for a caller that does not need them afterwards:
  // a sink that writes behind its caller keeps them instead of copying them and hands
  // back in `bytes` a buffer it is done with (for the caller to fill again). By default
  // write_all, `bytes` left as they are.
  virtual asio::awaitable<Result<void>> write_owned(std::vector<uint8_t>& bytes) { return write_all(bytes); }
};

// Bytes kept in memory (tests, small objects).
class MemorySink final : public ByteSink {
 public:
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// A local file written at its position, every call on the blocking pool. `flush`
// pushes the data to the disk.
class FileSink final : public ByteSink {
 public:
  // When the written bytes start for the disk. Lazy: when the kernel wants (a scratch
  // file that may never need to be durable). AsWritten: each write goes to the disk as
  // it is written, so the disk works while the next bytes arrive and `flush` waits only
  // for the last ones (a file that is fsynced at its end): its whole 4 KiB blocks
  // straight from memory to the device, past the page cache (no copy into it, no
  // write-back of it afterwards), where the file system takes such writes and the
  // write starts on a block boundary; the rest through the page cache, its write-back
  // started at once.
  enum class WriteBack : uint8_t { Lazy, AsWritten };

  explicit FileSink(quil_platform::file::File file, WriteBack write_back = WriteBack::Lazy);
  // Opens `path` for writing (created 0644 when missing, cut to length 0); a final
  // symbolic link is refused. Blocking: call it from the blocking pool or a plain thread.
  static Result<std::unique_ptr<FileSink>> create(const std::filesystem::path& path,
                                                  WriteBack write_back = WriteBack::Lazy);
  // The same on the blocking pool.
  static asio::awaitable<Result<std::unique_ptr<FileSink>>> open(std::filesystem::path path,
                                                                 WriteBack write_back = WriteBack::Lazy);

  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;
  // Closes the file (on the blocking pool), reporting the close's failure.
  asio::awaitable<Result<void>> close();

 private:
  struct State {
    quil_platform::file::File file;
    WriteBack write_back;
    uint64_t written = 0;  // bytes written so far: the next write's offset
    // AsWritten: whether writes still go past the page cache (until the file system
    // refuses one), and the aligned memory they go from when the caller's is not.
    bool direct = true;
    std::unique_ptr<uint8_t, void (*)(void*)> staging{nullptr, &std::free};
    size_t staging_len = 0;
  };
  // AsWritten: the whole blocks at the front of `data` past the page cache; the bytes
  // written that way (0: none). Blocking.
  static Result<size_t> write_blocks_direct(State& s, std::span<const uint8_t> data);
  std::shared_ptr<State> state_;
};

// ---- configuration ----

// How owner devices are reached. Any other stored value behaves as ZavOnly.
enum class ConnStrategy : uint8_t {
  ZavOnly = 0,   // transport streams only
  TcpFirst = 1,  // plain TCP to a static public IPv4 TCP endpoint when the owner has one, else a stream
  TcpOnly = 2,   // plain TCP only
};
// The strategy a stored value stands for (unknown values: ZavOnly).
ConnStrategy effective_strategy(ConnStrategy s);

struct NamedDataClientConfig {
  // Limit of the read of one chunk's data.
  std::chrono::nanoseconds timeout = std::chrono::seconds(180);
  // The meta chain service of the client's MetaClient.
  quil_meta_lib::MetaMinerTarget meta_target = quil_meta_lib::MetaMinerTarget::default_target();
  // The client's own transport identity; absent: init makes a fresh random one.
  std::optional<std::pair<Device, quil_base::crypto::PrivateKey>> peer_desc{};
  // SN devices handed to the stack at open.
  std::optional<std::vector<Device>> sn_list{};
  // Area of the random identity; absent: the all-zero area.
  std::optional<quil_base::objects::Area> area{};
  // TCP port of the chunk manager on an owner device reached over plain TCP.
  uint16_t chunk_port = 1310;
  // TCP port of the object service on an owner's hox reached over plain TCP.
  uint16_t file_port = 1312;
  // Remote attempts of one chunk fetch.
  uint8_t retry_count = 3;
  ConnStrategy conn_strategy = ConnStrategy::ZavOnly;
  // Port of this machine's chunk manager on 127.0.0.1 (a test seam; 1310 in use).
  uint16_t local_chunk_port = 1310;
  // Root folder whose etc/desc/device.desc and device.sec name the node's own identity
  // (offered to the local chunk manager with fetched chunks); absent: the process root.
  std::optional<std::filesystem::path> root{};
  // The stack's configuration (a test seam); absent: the stack's defaults.
  std::optional<quil_zav::stack::StackConfig> stack_config{};
  // The machine's interface addresses, both families (a test seam); empty: the
  // platform enumeration (quil_util::net::get_all_ips).
  std::function<Result<std::vector<quil_base::codec::IpAddr>>()> interface_ips{};

  static NamedDataClientConfig make_default() { return NamedDataClientConfig{}; }
};

// ---- the device store lent to the stack ----

// The client's device objects, shared between the client and its stack (as the stack's
// outer device cache). One map under a read-write lock; every handle made by `clone`
// shares it. A device reaches the stack (`get`) only when its body signature verifies.
class ClientDeviceCache final : public quil_zav::finder::OuterDeviceCache {
 public:
  // `meta`: the client's meta chain client; null when it could not be made, then
  // `meta_error` is what a meta lookup reports.
  ClientDeviceCache(std::shared_ptr<const quil_meta_lib::MetaClient> meta, std::optional<Error> meta_error);

  // 1. Inserts (replaces) the device under the id.
  asio::awaitable<void> add(DeviceId id, Device device) override;
  // 2. `search`, failures as nothing; a device whose body does not verify is withheld.
  asio::awaitable<std::optional<Device>> get(DeviceId id) override;
  // 3.
  asio::awaitable<void> remove(DeviceId id);
  // 4. Memory, else the meta chain: a Device whose id is `id` is stored and returned;
  // another id is NotMatch "object id mismatch", another kind NotMatch (empty message),
  // meta errors unchanged.
  asio::awaitable<Result<Device>> search(DeviceId id);
  // 5 and 6: nothing to do; success.
  asio::awaitable<Result<void>> flush();
  asio::awaitable<Result<void>> gc();
  // 7. A new handle on the same store.
  std::unique_ptr<quil_zav::finder::OuterDeviceCache> clone_cache() const override;

  // Memory only (tests, the client's own look-ups).
  std::optional<Device> lookup(const DeviceId& id) const;
  size_t size() const;

 private:
  struct Shared {
    std::shared_ptr<const quil_meta_lib::MetaClient> meta;
    std::optional<Error> meta_error;
    mutable std::shared_mutex mu;
    std::unordered_map<DeviceId, Device> map;
  };
  explicit ClientDeviceCache(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// ---- the desc cache ----

// Objects by the id they were asked for, under a read-write lock; nothing evicts.
class DescCache {
 public:
  std::optional<StandardObject> get(const ObjectId& id) const;
  void put(const ObjectId& id, StandardObject obj);
  bool contains(const ObjectId& id) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<ObjectId, StandardObject> map_;
};

// ---- the client ----

// Result of get_dir: the Dir fetched and the number of entries found under the inner
// path (entries of every node kind).
struct DirDownload {
  Dir dir;
  uint64_t count = 0;
};

class NamedDataClient : public std::enable_shared_from_this<NamedDataClient> {
 public:
  // Creates the meta client (120 s limit) and the device store; no I/O, never fails (a
  // meta target without an address makes every meta lookup fail with its error).
  static std::shared_ptr<NamedDataClient> make(NamedDataClientConfig config);
  static std::shared_ptr<NamedDataClient> new_client(NamedDataClientConfig config) { return make(std::move(config)); }
  explicit NamedDataClient(NamedDataClientConfig config);
  // Drops the pool, closes the stack, stops the client's threads and shuts its
  // io_context down, which first waits for the blocking calls its tasks are awaiting;
  // the tasks still pending are destroyed, not resumed. Dropped on one of its own
  // threads (the last handle held by one of its tasks), the client leaves the threads
  // and the io_context to a thread of their own that winds them down. The io_context
  // itself goes with the last of the client and the executors it handed out.
  ~NamedDataClient();
  NamedDataClient(const NamedDataClient&) = delete;
  NamedDataClient& operator=(const NamedDataClient&) = delete;

  // ---- running operations from plain threads ----
  // Runs `op` on the client's io_context and waits for it. Never call it from one of
  // the client's own threads (ErrorState then, nothing run).
  template <class T>
  Result<T> block_on(asio::awaitable<Result<T>> op) {
    if (on_own_thread()) return quil_base::err(ErrorCode::ErrorState, "block_on on a client thread");
    std::promise<Result<T>> done;
    auto fut = done.get_future();
    asio::co_spawn(
        executor(),
        [](asio::awaitable<Result<T>> a, std::promise<Result<T>>& p) -> asio::awaitable<void> {
          auto r = co_await std::move(a);
          p.set_value(std::move(r));
        }(std::move(op), done),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    return fut.get();
  }
  // An executor of the client's io_context that shares its ownership: a thread holding
  // a copy may post at any moment, also while or after the client goes, so the context
  // stays until the last copy goes. What reaches it after the client has gone is
  // destroyed with it, not run.
  asio::any_io_executor executor() const;

  // ---- setup ----
  // Opens the stack and the stream pool once: the identity (configured, or a fresh
  // secp256k1 one), endpoints from the machine's IPv4 addresses when it has none
  // (127.0.0.1 when the machine has no IPv4 address but loopback), the stack with the
  // device store lent as outer cache, the pool on vport 80. Concurrent calls
  // serialise; a failed init leaves the client uninitialised, a second successful
  // call is a no-op.
  asio::awaitable<Result<void>> init();
  bool initialized() const { return ready_.load(std::memory_order_acquire); }
  // Replaces the stack's known SN list; NotInit (empty message) before init.
  Result<void> reset_sn_list(std::vector<Device> sns);

  // ---- objects ----
  // The object for `id`: desc cache, meta chain, then (with an owner) the owner's hox.
  asio::awaitable<Result<StandardObject>> get_desc(ObjectId id, std::optional<ObjectId> owner = std::nullopt);
  // The hox device id of an owner (a Device, or a People with a hox list).
  asio::awaitable<Result<DeviceId>> resolve_owner(ObjectId owner);
  // One object fetched from the owner's hox over HTTP/1 and cached under `file_id`.
  asio::awaitable<Result<StandardObject>> get_file_by_url(ObjectId owner, ObjectId file_id);
  // An object id text, or a name registered on the meta chain, as an object id.
  asio::awaitable<Result<ObjectId>> resolve_name(std::string text);
  // The File named by an id or name text, its content written to `writer`.
  asio::awaitable<Result<void>> get_file_by_id(std::string text, ByteSink& writer);

  // ---- content (chunk retrieval, files, directories) ----
  // One chunk: the local chunk manager, else its holder (TCP or stream, retry_count
  // attempts); a remote chunk is checked against its id before it is written.
  asio::awaitable<Result<void>> get_chunk(ChunkId chunk_id, DeviceId remote_device_id, ByteSink& writer);
  // The chunks written in order, each checked first; the next two are fetched side by
  // side meanwhile (over package streams the next one). Stops at the first error.
  asio::awaitable<Result<void>> get_chunks(std::vector<ChunkId> list, DeviceId remote_device_id, ByteSink& writer);
  // The digest the chunks of a list make up together (a File's content hash).
  struct WholeDigest {
    quil_base::crypto::HashValue expected;
    quil_base::crypto::Sha256State state;
  };
  // The same, with every chunk that passes its check also fed, in list order, to
  // `whole->state`: one pass over the bytes hashes them for both. Once the last chunk
  // passed its check, the digest is compared with `whole->expected` before that chunk
  // is written: on a difference the call ends with Unmatch "file hash mismatch" and the
  // writer never holds all of the bytes. `whole` stays alive and untouched by others
  // until the call ends.
  asio::awaitable<Result<void>> get_chunks(std::vector<ChunkId> list, DeviceId remote_device_id, ByteSink& writer,
                                           WholeDigest* whole);
  // The content of `file` from its owner's hox.
  asio::awaitable<Result<void>> get_file(File file, ByteSink& writer);
  // How get_dir leaves the files it wrote: pushed to the disk one by one (what it writes
  // is the product, an application folder), or only closed (a scratch copy that the
  // caller copies elsewhere and makes durable there).
  enum class DirFiles : uint8_t { Synced, Closed };
  // The file entries of a Dir under `inner_path` written below `dest`.
  asio::awaitable<Result<DirDownload>> get_dir(ObjectId dir_id, std::optional<ObjectId> owner,
                                               std::optional<std::string> inner_path, std::filesystem::path dest,
                                               DirFiles files = DirFiles::Synced);

  // ---- shared helpers of the operations ----
  // The route endpoint of a holder for plain TCP: the first endpoint of its body that
  // is static WAN, TCP and IPv4 and that the stack's EndpointPolicy lets it dial; none
  // for an object that is no Device, a device without a body, or none qualifying.
  std::optional<quil_base::base::Endpoint> tcp_route_endpoint(const StandardObject& holder) const;
  // The node's own identity ({root}/etc/desc/device.desc and device.sec), read once per
  // client on the blocking pool; none when it cannot be loaded.
  asio::awaitable<std::optional<std::pair<Device, quil_base::crypto::PrivateKey>>> local_identity();
  // Meta chain look-ups on the blocking pool (the client's 120 s limit).
  asio::awaitable<Result<quil_base_meta::SavedMetaObject>> meta_get_desc(ObjectId id);

  // ---- accessors ----
  // Empty until init succeeded.
  std::shared_ptr<quil_zav::stack::ZavStack> stack() const;
  StreamPool stream_pool() const;
  DescCache& desc_cache() { return desc_cache_; }
  const std::shared_ptr<ClientDeviceCache>& device_store() const { return device_store_; }
  // Null when the meta target has no address (`meta_error` says why).
  const std::shared_ptr<const quil_meta_lib::MetaClient>& meta_client() const { return meta_client_; }
  const std::optional<Error>& meta_error() const { return meta_error_; }
  const NamedDataClientConfig& config() const { return config_; }

 private:
  bool on_own_thread() const;
  // The init lock: a capacity-1 channel (taking = sending, releasing = receiving).
  struct InitLock;
  // The io_context with its work guard, its threads and what is bound to it, shared by
  // the client and every executor it hands out. `wind_down` (the client's drop) stops
  // the context, joins the threads, destroys what is bound to the context and shuts the
  // context down; the last owner then frees it.
  struct Runtime {
    // An io_context whose shutdown (destroying the handlers it holds) can come before
    // its destruction.
    struct Context : asio::io_context {
      using asio::io_context::shutdown;
    };
    Runtime();
    ~Runtime();
    // Never on one of the runtime's own threads; a second call does nothing new.
    void wind_down();
    // A post through a handed-out executor begins (false once the runtime is closed:
    // nothing to post) and ends.
    bool enter();
    void leave();
    Context io;
    std::atomic<size_t> posting{0};
    std::atomic<bool> closed{false};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Shared so that a task frame destroyed with the context (an init that was
    // waiting) finds it gone instead of releasing into a freed lock.
    std::shared_ptr<InitLock> init_lock;
    std::vector<std::thread> threads;
  };

  NamedDataClientConfig config_;
  std::shared_ptr<const quil_meta_lib::MetaClient> meta_client_;
  std::optional<Error> meta_error_;
  std::shared_ptr<ClientDeviceCache> device_store_;
  DescCache desc_cache_;

  // Set once under the init lock, before `ready_` is released; read without a lock.
  std::atomic<bool> ready_{false};
  std::optional<quil_zav::stack::StackGuard> stack_;
  StreamPool pool_;

  std::mutex identity_mu_;
  bool identity_loaded_ = false;
  std::optional<std::pair<Device, quil_base::crypto::PrivateKey>> identity_;

  std::shared_ptr<Runtime> rt_;
};

// ---- module helpers ----

// A stream to `device` on the pool's vport from the client's pool (logs "get zav
// connection to <id>:80"); NotInit before init; the pool's result unchanged.
asio::awaitable<Result<PooledStream>> get_stream(const NamedDataClient& client, DeviceId device);

// One object exchange of get_file_by_url over a connected stream: GET `url`, the
// response head and then at most kMaxFileByUrlBody bytes of body, all within
// kFileByUrlTimeout on the project clock; a status outside 2xx is HttpError "http
// status code: N" before anything is decoded; the body decoded as one standard object
// whose id must be `file_id` (NotMatch "object id mismatch"). The stream is closed
// after a failure.
asio::awaitable<Result<StandardObject>> fetch_object(std::shared_ptr<quil_async_h1::AsyncStream> conn, std::string url,
                                                     ObjectId file_id);

// The fixed host of the stream-route object URL (a name no resolver answers).
inline constexpr std::string_view kStreamFileHost = "file-manager.invalid";
// Limit of the head of a file-by-URL exchange and the most body bytes it reads.
inline constexpr std::chrono::seconds kFileByUrlTimeout{300};
inline constexpr size_t kMaxFileByUrlBody = size_t(16) << 20;

}  // namespace quil_client
