#pragma once
// The source of the named-data download benches: a file of bytes that do not compress,
// written in chunks that a holder node keeps, and the File object naming them with the
// holder as owner; and the records that put such objects on the loopback meta service.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base_meta/tx.h"
#include "quil_testing/named_data/holder_node.h"

namespace holder_file {

// Writes `total` bytes to `source` (mode 0644, for nginx) in parts of `chunk` bytes,
// each also put on `holder`; returns the File of those chunks, owned by the holder.
inline quil_base::objects::File publish_noise_file(quil_testing::named_data::HolderNode& holder,
                                                   const std::filesystem::path& source, size_t total, size_t chunk) {
  std::vector<quil_base::objects::ChunkId> ids;
  quil_base::crypto::Sha256Hasher hasher;
  std::ofstream out(source, std::ios::binary);
  std::vector<uint8_t> part;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t off = 0; off < total; off += chunk) {
    part.resize(std::min(chunk, total - off));
    for (auto& b : part) {  // xorshift: cheap bytes that do not compress
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = uint8_t(x);
    }
    ids.push_back(holder.put_chunk(part));
    hasher.update(part);
    out.write(reinterpret_cast<const char*>(part.data()), std::streamsize(part.size()));
  }
  out.close();
  std::filesystem::permissions(source, std::filesystem::perms(0644));
  quil_base::objects::FileBodyContent body;
  body.chunk_list = quil_base::objects::ChunkInList{ids};
  quil_base::objects::FileBuilder b(quil_base::objects::FileDescContent{total, hasher.finish()}, std::move(body));
  b.owner(holder.device_id().object_id());
  return std::move(b).build();
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The body of the meta service's `put` control call for one object: its id, its saved
// record and its own encoding, each in hex.
inline nlohmann::json meta_put(const quil_base::objects::ObjectId& id, const std::vector<uint8_t>& saved,
                               const std::vector<uint8_t>& raw) {
  return {{"id", hex(id.as_slice())}, {"saved", hex(saved)}, {"raw", hex(raw)}};
}

inline nlohmann::json file_put(const quil_base::objects::File& file) {
  using quil_base_meta::SavedMetaObject;
  return meta_put(file.calculate_id().value(),
                  SavedMetaObject::make<SavedMetaObject::File>(file).encode_to_vec().value(),
                  quil_base::codec::encode_to_vec(file).value());
}

// How the holder's device is published on the meta chain, which decides the road the
// installer's client takes to it.
enum class Publish {
  Udp,       // only its stack's UDP endpoints: a UDP tunnel, package streams
  Stack,     // all its stack's endpoints: the client prefers the TCP tunnel, TCP streams
  TcpRoute,  // its stack's endpoints and a static WAN TCP endpoint on the chunk port: plain TCP
};

// The holder as the installer finds it on the meta chain, published as `how` says (the
// TCP route's endpoint is `lan_ip:chunk_port`).
inline nlohmann::json holder_put(const quil_testing::named_data::HolderNode& holder, Publish how,
                                 const std::string& lan_ip, uint16_t chunk_port) {
  namespace nd = quil_testing::named_data;
  using quil_base_meta::SavedMetaObject;
  quil_base::objects::Device dev = holder.device();
  if (how != Publish::Stack) {
    auto eps = dev.body->content.endpoints();
    if (how == Publish::Udp) std::erase_if(eps, [](const quil_base::base::Endpoint& e) { return !e.is_udp(); });
    if (how == Publish::TcpRoute)
      eps.push_back(
          quil_base::base::Endpoint::from_str("W4tcp" + lan_ip + ":" + std::to_string(chunk_port)).value());
    dev = nd::with_endpoints(dev, holder.identity().key, eps).value();
  }
  return meta_put(holder.device_id().object_id(), SavedMetaObject::device(dev).encode_to_vec().value(),
                  quil_base::codec::encode_to_vec(dev).value());
}

// The encoded device of a super node at `endpoint` ("L4udp10.0.0.1:4000") that never
// answers: the client's SN calls time out and it dials the holder's own endpoints.
inline std::vector<uint8_t> silent_sn_desc(const std::string& endpoint) {
  return quil_base::codec::encode_to_vec(quil_testing::named_data::PeerIdentity::make("silent-sn", {endpoint}).device)
      .value();
}

// The device configuration that lists one service whose package is `fid`.
inline std::string device_config_toml(const std::string& fid) {
  return "[[service]]\nid = \"5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX\"\nname = \"bench-package\"\nfid = \"" + fid +
         "\"\nversion = \"1.0.0\"\nenable = true\ntarget_state = \"Run\"\n";
}

}  // namespace holder_file
