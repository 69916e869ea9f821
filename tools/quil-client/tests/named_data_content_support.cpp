#include "named_data_content_support.h"

#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/objects/object_impl/device.h"

namespace ndc_test {

std::shared_ptr<nd::HolderNode> ContentEnv::holder_;
std::shared_ptr<nd::HolderNode> ContentEnv::local_;

uint16_t closed_port() {
  // Bound and never listening: a connect there is refused, and no other socket of the
  // machine (a parallel test's listener) can take the port while the process lives.
  static asio::io_context io;
  static std::mutex mu;
  static std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  auto s = std::make_unique<asio::ip::tcp::socket>(io);
  s->open(asio::ip::tcp::v4());
  s->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = s->local_endpoint().port();
  std::lock_guard l(mu);
  held.push_back(std::move(s));
  return port;
}

std::vector<std::string> client_lines(const quil_base::log::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.target == kClientTarget) out.push_back(e.message);
  return out;
}

size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

std::string attempt_routes(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.starts_with("named data client use tcp conn to ")) out += 'T';
    if (l.starts_with("get zav connection to ")) out += 'S';
  }
  return out;
}

void ContentEnv::start() {
  if (!holder_) holder_ = nd::HolderNode::start(nd::HolderOptions{.chunk_port = 0, .file_port = 0}).value();
  if (!local_) local_ = nd::LocalChunkManager::start(0).value();
}

void ContentEnv::stop() {
  if (holder_) holder_->stop();
  if (local_) local_->stop();
  holder_.reset();
  local_.reset();
}

Device ContentEnv::holder_device_with(const std::vector<std::string>& endpoints) {
  std::vector<quil_base::base::Endpoint> eps;
  for (const auto& e : endpoints) eps.push_back(quil_base::base::Endpoint::from_str(e).value());
  return nd::with_endpoints(holder_->device(), holder_->identity().key, eps).value();
}

NamedDataClientConfig ContentEnv::config(const std::filesystem::path& root) {
  NamedDataClientConfig c = NamedDataClientConfig::make_default();
  c.meta_target = quil_meta_lib::MetaMinerTarget(quil_meta_lib::MetaMinerTarget::Formal{});
  auto me = nd::PeerIdentity::make("client", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"});
  c.peer_desc = std::make_pair(std::move(me.device), std::move(me.key));
  c.chunk_port = holder_->chunk_port();
  c.file_port = holder_->file_port();
  c.local_chunk_port = local_->chunk_port();
  c.root = root;
  return c;
}

std::shared_ptr<NamedDataClient> ContentEnv::client(NamedDataClientConfig config, const std::optional<Device>& desc,
                                                    const std::optional<Device>& store) {
  auto client = NamedDataClient::make(std::move(config));
  auto init = client->block_on(client->init());
  EXPECT_TRUE(init.has_value()) << init.error().to_string();
  const DeviceId id = holder_->device_id();
  if (desc) client->desc_cache().put(id.object_id(), StandardObject(*desc));
  if (store) {
    auto added = client->block_on(as_result(client->device_store()->add(id, *store)));
    EXPECT_TRUE(added.has_value());
  }
  return client;
}

void write_identity(const std::filesystem::path& root) {
  auto me = nd::PeerIdentity::make("node", {});
  const auto dir = root / "etc" / "desc";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(quil_base::codec::encode_to_file(me.device, dir / "device.desc").has_value());
  ASSERT_TRUE(quil_base::codec::encode_to_file(me.key, dir / "device.sec", 0600).has_value());
}

File make_file(const std::vector<ChunkId>& chunks, const Bytes& content, const ObjectId& owner) {
  quil_base::objects::FileBodyContent body;
  body.chunk_list = quil_base::objects::ChunkInList{chunks};
  quil_base::objects::FileBuilder b(
      quil_base::objects::FileDescContent{content.size(), quil_base::crypto::hash_data(content)}, std::move(body));
  b.owner(owner);
  return std::move(b).build();
}

}  // namespace ndc_test
