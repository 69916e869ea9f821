#pragma once
// The identities the programs carry built in: the deployment's repository devices,
// proxy nodes and super nodes, and the owner of the system application list. They are
// made with our own codec from fixed seeds, so the same seed always yields the same
// object byte for byte: a build that embeds one and a program that makes one on first
// use agree on every id. Only the public halves exist; no private key is kept anywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/standard_objects.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_util::device {

// Node time of 2023-05-15 00:00:00 UTC: the create time and body update time of every
// built-in object.
inline constexpr uint64_t kBuiltinObjectTime = 13328582400000000ull;

// A 1024-bit RSA public key (exponent 65537) that depends on the seed alone: each prime
// is the first one found by a deterministic search that starts from SHA-256 expansions
// of the seed. Fails only when the search or the key parse fails (InternalError).
quil_base::Result<quil_base::crypto::PublicKey> seeded_rsa1024_public_key(std::string_view seed);

// An unsigned Device: unique id from `unique_label` (its first 16 bytes, zero padded),
// no owner, area 0:0:0:0, the seeded key, create and update time kBuiltinObjectTime, the
// given endpoints and no SN or PN lists.
quil_base::Result<quil_base::objects::Device> builtin_device(std::string_view seed, std::string_view unique_label,
                                                             std::vector<quil_base::base::Endpoint> endpoints = {});

// An unsigned People object: no owner, area 0:0:0:0, the seeded key, the times above and
// a body with the given name.
quil_base::Result<quil_base::objects::People> builtin_people(std::string_view seed,
                                                             std::optional<std::string> name = std::nullopt);

// The encoding of a Dir object with a body. `dir` gives the descriptor, signatures and
// nonce (its own body, if any, is ignored); `body` is the body content's protobuf
// message, written with `update_time`. The Dir codec only decodes bodies, so the object
// is written without one and the body added through the typeless codec, which keeps
// every descriptor byte.
quil_base::Result<std::vector<uint8_t>> encode_dir(const quil_base::objects::Dir& dir,
                                                   const quil_base::objects::proto::DirBodyContentMessage& body,
                                                   uint64_t update_time);

// The encoding of an SN directory object: an unsigned Dir with the given owner whose
// descriptor lists each device under "list/" + its base58 id (attributes 0, node ObjId)
// and whose body maps each device id to the device's encoding. Create and update time
// are `time`.
quil_base::Result<std::vector<uint8_t>> encode_sn_dir(const quil_base::objects::ObjectId& owner,
                                                      std::span<const quil_base::objects::Device> sns,
                                                      uint64_t time = kBuiltinObjectTime);

// The deployment's device-configuration repository device of a channel ("nightly" or
// "beta"; the installer's quil_repo.desc assets), its proxy node (pn.desc), and the owner
// of the system application list (app_repo.desc, the same on every channel).
quil_base::Result<quil_base::objects::Device> builtin_repo_device(std::string_view channel);
quil_base::Result<quil_base::objects::Device> builtin_pn_device(std::string_view channel);
quil_base::Result<quil_base::objects::People> builtin_app_repo_owner();

// The built-in SN devices of a channel's list: "nightly" has two, "beta" three, every
// other channel none. Seeds are fixed per channel and position.
quil_base::Result<std::vector<quil_base::objects::Device>> builtin_sn_devices(std::string_view channel);
// The built-in SN directory of a channel ("nightly" or "beta"), encoded; its owner is the
// channel's repository device. NotFound for a channel without a list.
quil_base::Result<std::vector<uint8_t>> builtin_sn_dir(std::string_view channel);

}  // namespace quil_util::device
