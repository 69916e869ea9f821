#pragma once
// `MetaClient`: the client of the meta chain service (log target
// quil_meta_lib::client). It holds the service's base URL (always ending in "/") and
// an optional time limit; every request creates its own HTTP client, so one
// `MetaClient` serves any number of requests, also from several threads at once.
//
// The service speaks three calls, each answered by the hex text of a result record:
//   commit  POST base+"commit", the signed transaction object, application/octet-stream
//   view    POST base+"view",   hex of a view request, text/plain;charset=utf-8
//   nonce   GET  base+"nonce?id={object id}"
// A result record is tag 0 followed by the value, or tag 1 followed by a u16 error
// code (1 gives NotFound "NotFound", n gives MetaError(n) "meta err").
//
// The operations block until the exchange is done (libcurl underneath): code on the
// task runtime calls them on its blocking pool.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/base/url.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/standard_object.h"
#include "quil_base_meta/tx.h"
#include "quil_base_meta/view.h"
#include "quil_meta_lib/meta_target.h"
#include "quil_platform/http_client.h"

namespace quil_meta_lib {

using TxId = quil_base::objects::NamedObjectId<quil_base::objects::TxType>;

// Reply bodies beyond this size are refused while they arrive, before any decoding.
inline constexpr size_t kMaxReplyBytes = size_t(16) << 20;

// A decoded result record: the value's bytes (tag 0), or the service's error code.
struct MetaResultBytes {
  bool ok = false;
  quil_base::codec::Input value;  // tag 0: the bytes after the tag (into the scratch)
  uint16_t error_code = 0;        // tag 1
};

// The Error a reply error code stands for.
quil_base::Error meta_result_error(uint16_t code);

class MetaClient {
 public:
  // A client for the target's service URL; logs "will select meta service url:
  // target={}, url={}". Fails for a target without an address (Formal: NotImplement
  // "not implemented") or a QUIL_META_URL that is no URL.
  static quil_base::Result<MetaClient> new_client(const MetaMinerTarget& target);
  // Appends "/" unless the text already ends in one, then parses it as an absolute
  // http or https URL (UrlError otherwise). No time limit.
  static quil_base::Result<MetaClient> new_with_url(std::string_view base_url);

  // The same client with a time limit for each request (replacing an earlier one).
  MetaClient with_timeout(std::chrono::nanoseconds limit) const;

  const quil_base::base::Url& url() const { return url_; }
  const std::optional<std::chrono::nanoseconds>& timeout() const { return timeout_; }

  // ---- request builders ----
  // POST base+"commit" with the whole transaction object; its encoding error if any.
  quil_base::Result<quil_platform::http::Request> commit_request(const quil_base_meta::MetaTx& tx) const;
  // POST base+"view" with the view request's lower-case hex; its encoding error if any.
  quil_base::Result<quil_platform::http::Request> view_request(const quil_base_meta::ViewRequest& view) const;
  // The view of the current chain state of an object's stored desc / its raw bytes.
  quil_platform::http::Request desc_view_request(const quil_base::objects::ObjectId& id) const;
  quil_platform::http::Request raw_view_request(const quil_base::objects::ObjectId& id) const;
  // POST base+"commit" carrying already encoded transaction bytes.
  quil_platform::http::Request commit_request_from_bytes(std::vector<uint8_t> tx_bytes) const;
  // POST base+"view" carrying the hex text of already encoded view request bytes.
  quil_platform::http::Request view_request_from_bytes(std::span<const uint8_t> view_bytes) const;
  // GET base+"nonce" with the query "id=" and the id's text.
  quil_platform::http::Request nonce_request(const quil_base::objects::ObjectId& account) const;

  // ---- exchange ----
  // Sends the request and decodes the reply's result record into `scratch` (the value
  // bytes point into it). Failures: HttpError (connection, body not text, body above
  // kMaxReplyBytes), HexError, OutOfLimit (empty body), NotSupport (tag other than 0
  // and 1). The HTTP status is not looked at.
  quil_base::Result<MetaResultBytes> request_bytes(const quil_platform::http::Request& request,
                                                   std::vector<uint8_t>& scratch) const;
  // The same under the client's time limit, which covers the whole exchange: when it
  // elapses the exchange is abandoned and the result is Timeout "meta request timeout!".
  quil_base::Result<MetaResultBytes> request_bytes_with_timeout(quil_platform::http::Request request,
                                                                std::vector<uint8_t>& scratch) const;

  // The reply text decoded: hex into `scratch`, then the tag.
  static quil_base::Result<MetaResultBytes> decode_response_bytes(std::string_view text,
                                                                  std::vector<uint8_t>& scratch);

  // Exchange and value decoding in one: T is decoded with its raw codec from the value
  // bytes (bytes after it are ignored); a reply error code becomes its Error.
  template <class T>
  quil_base::Result<T> request_with_timeout(quil_platform::http::Request request, std::vector<uint8_t>& scratch) const {
    QUIL_TRY(auto reply, request_bytes_with_timeout(std::move(request), scratch));
    return value_of<T>(reply);
  }
  template <class T>
  static quil_base::Result<T> decode_response(std::string_view text, std::vector<uint8_t>& scratch) {
    QUIL_TRY(auto reply, decode_response_bytes(text, scratch));
    return value_of<T>(reply);
  }

  // The account's transaction counter (signed 64-bit) from the nonce call.
  quil_base::Result<int64_t> fetch_nonce(const quil_base::objects::ObjectId& account) const;

  // ---- lookups ----
  // The desc the chain stores for `id`. A missing one is NotFound "NotFound"; an answer
  // of another view kind is Unknown "get desc failed". The answer is id-checked: a
  // named object must have exactly `id` as its computed id, a data record must carry
  // `id`; anything else is Unmatch and is not returned.
  quil_base::Result<quil_base_meta::SavedMetaObject> get_desc(const quil_base::objects::ObjectId& id) const;
  // What the chain holds under a name; absent when it knows no such name. An answer of
  // another view kind is Unknown "get name info failed"; a name that cannot be encoded
  // (65536 bytes or more) fails before anything is sent.
  quil_base::Result<std::optional<quil_base_meta::NameEntry>> get_name(std::string_view name) const;

  // ---- transactions ----
  // Registers `desc` on the chain: one CreateDesc body {coin_id, no ref_id, value,
  // SHA-256 of the desc's encoding, price}, the encoding as the body data, gas price 10
  // and max fee 10, signed with `secret` and committed by `owner` (a Device, People,
  // SimpleGroup or UnionAccount; any other kind is Failed "Failed" before any call).
  // Exactly one nonce call, then one commit call. Returns the committed transaction's
  // id, which must be the id of the transaction sent (Unmatch otherwise).
  quil_base::Result<TxId> create_desc(const quil_base::objects::StandardObject& owner,
                                      const quil_base_meta::SavedMetaObject& desc, int64_t value, uint32_t price,
                                      uint8_t coin_id, const quil_base::crypto::PrivateKey& secret) const;
  // Builds and signs a transaction of one body (build_signed_tx) and commits it.
  quil_base::Result<TxId> submit_tx(const quil_base::objects::StandardObject& owner,
                                    const quil_base::crypto::PrivateKey& secret, quil_base_meta::MetaTxBody body,
                                    uint16_t gas_price, uint32_t max_fee, std::vector<uint8_t> data) const;
  // The owner's nonce from the chain plus 1 (OutOfLimit when that overflows), the
  // transaction built with it, its desc hash and body hash signed with `secret`
  // (source RefIndex 0), each signature list holding exactly that signature.
  quil_base::Result<quil_base_meta::MetaTx> build_signed_tx(const quil_base::objects::StandardObject& owner,
                                                            const quil_base::crypto::PrivateKey& secret,
                                                            quil_base_meta::MetaTxBody body, uint16_t gas_price,
                                                            uint32_t max_fee, std::vector<uint8_t> data) const;

 private:
  MetaClient(quil_base::base::Url url) : url_(std::move(url)) {}
  std::string url_for(std::string_view name) const;

  template <class T>
  static quil_base::Result<T> value_of(const MetaResultBytes& reply) {
    if (!reply.ok) return std::unexpected(meta_result_error(reply.error_code));
    QUIL_TRY(auto decoded, quil_base::codec::raw_decode<T>(reply.value));
    return std::move(decoded.first);
  }

  std::optional<std::chrono::nanoseconds> timeout_;
  quil_base::base::Url url_;
};

// An object id text, or a name registered on the chain, as an object id. A text that
// parses as an id is that id (the chain is not asked); a name resolves only in state 0
// or 1 and bound to an object id; every other case is NotFound with an empty message.
quil_base::Result<quil_base::objects::ObjectId> resolve_name(const MetaClient& client, std::string_view text);

}  // namespace quil_meta_lib
