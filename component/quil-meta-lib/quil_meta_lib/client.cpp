#include "quil_meta_lib/client.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "quil_base/base/encoding.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"

namespace quil_meta_lib {
namespace {

constexpr std::string_view kLogTarget = "quil_meta_lib::client";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
namespace http = quil_platform::http;

namespace meta_lib_client {
namespace {

constexpr std::string_view kTimeoutText = "meta request timeout!";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The charset parameter of a content type, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  size_t at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = ct.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.pop_back();
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.erase(value.begin());
  return value;
}

// Checks that the body reads as text in the reply's charset (UTF-8 unless a
// single-byte charset is named, in which every byte is a character).
std::optional<std::string> body_text_error(const http::Response& response, std::string_view body) {
  const std::string charset = charset_of(response.header("content-type").value_or(""));
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") return std::nullopt;
  if (charset == "us-ascii" || charset == "ascii") {
    if (std::all_of(body.begin(), body.end(), [](char c) { return uint8_t(c) < 0x80; })) return std::nullopt;
    return "body is not valid us-ascii text";
  }
  if (quil_base::codec::is_utf8(body)) return std::nullopt;
  return "body is not valid utf-8 text";
}

std::chrono::milliseconds to_millis_ceil(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return ms.count() < 1 ? std::chrono::milliseconds(1) : ms;
}

// The URL text as given, unless it carries user info, which never reaches a log.
std::string loggable_url(const std::string& text) {
  auto parsed = quil_base::base::Url::parse(text);
  if (parsed && (!parsed->username().empty() || parsed->password())) return parsed->redacted();
  return text;
}
}  // namespace
}  // namespace meta_lib_client

Error meta_result_error(uint16_t code) {
  if (code == 1) return Error(ErrorCode::NotFound, "NotFound");
  return Error(ErrorCode::meta_error(code), "meta err");
}

quil_base::Result<MetaClient> MetaClient::new_client(const MetaMinerTarget& target) {
  QUIL_TRY(auto url, target.service_url());
  QLOG_INFO("will select meta service url: target={}, url={}", target.to_string(), meta_lib_client::loggable_url(url));
  return new_with_url(url);
}

quil_base::Result<MetaClient> MetaClient::new_with_url(std::string_view base_url) {
  std::string text(base_url);
  if (text.empty() || text.back() != '/') text.push_back('/');
  QUIL_TRY(auto url, quil_base::base::Url::parse(text));
  if (url.scheme() != "http" && url.scheme() != "https")
    return std::unexpected(Error::from_url("meta service url must be http or https"));
  return MetaClient(std::move(url));
}

MetaClient MetaClient::with_timeout(std::chrono::nanoseconds limit) const {
  MetaClient c = *this;
  c.timeout_ = limit;
  return c;
}

std::string MetaClient::url_for(std::string_view name) const {
  // The base ends in "/", so the name goes after the whole base path.
  auto joined = url_.join(name);
  if (!joined) quil_base::panic("a fixed call name does not resolve against an absolute base URL");
  return joined->as_str();
}

http::Request MetaClient::commit_request_from_bytes(std::vector<uint8_t> tx_bytes) const {
  http::Request r;
  r.method = "POST";
  r.url = url_for("commit");
  r.headers.push_back({"content-type", "application/octet-stream"});
  r.body.assign(tx_bytes.begin(), tx_bytes.end());
  return r;
}

http::Request MetaClient::view_request_from_bytes(std::span<const uint8_t> view_bytes) const {
  http::Request r;
  r.method = "POST";
  r.url = url_for("view");
  r.headers.push_back({"content-type", "text/plain;charset=utf-8"});
  r.body = quil_base::base::hex_encode(view_bytes);
  return r;
}

http::Request MetaClient::nonce_request(const quil_base::objects::ObjectId& account) const {
  auto url = url_.join("nonce");
  if (!url) quil_base::panic("a fixed call name does not resolve against an absolute base URL");
  // Base58 text holds only letters and digits: nothing to escape.
  url->set_query("id=" + account.to_string());
  http::Request r;
  r.method = "GET";
  r.url = url->as_str();
  return r;
}

quil_base::Result<MetaResultBytes> MetaClient::decode_response_bytes(std::string_view text,
                                                                     std::vector<uint8_t>& scratch) {
  QUIL_TRY_VOID(quil_base::codec::detail::hex_into_scratch(text, scratch));
  const quil_base::codec::Input in(scratch);
  QUIL_TRY(auto tag, quil_base::codec::raw_decode<uint8_t>(in));
  MetaResultBytes out;
  switch (tag.first) {
    case 0:
      out.ok = true;
      out.value = tag.second;
      return out;
    case 1: {
      QUIL_TRY(auto code, quil_base::codec::raw_decode<uint16_t>(tag.second));
      out.error_code = code.first;
      return out;
    }
    default: return quil_base::err(ErrorCode::NotSupport, "NotSupport");
  }
}

namespace meta_lib_client {
namespace {

// One exchange on an HTTP client of its own; `limit` bounds the whole exchange.
quil_base::Result<MetaResultBytes> run_exchange(const MetaClient& client, http::Request request,
                                                       std::vector<uint8_t>& scratch,
                                                       std::optional<std::chrono::nanoseconds> limit) {
  // The query is ours (the id text); the base's user info never reaches the log.
  std::string shown = http::redacted_url(request.url);
  if (size_t q = request.url.find('?'); q != std::string::npos) shown += request.url.substr(q);
  QLOG_DEBUG("miner request url={}", shown);

  std::string body;
  // Once the response head is in, a failure is one of reading the body.
  bool body_started = false;
  bool too_large = false;
  request.head_sink = [&](uint16_t, const std::vector<http::Header>&) {
    body_started = true;
    return true;
  };
  request.body_sink = [&](std::string_view piece) {
    body_started = true;
    if (piece.size() > kMaxReplyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  if (limit) request.timeout = to_millis_ceil(*limit);

  http::Client http_client;  // nothing is shared between exchanges
  auto response = http_client.send(request);
  if (!response) {
    if (limit && response.error().kind == http::HttpErrorKind::Timeout) {
      QLOG_ERROR("{}", kTimeoutText);
      return quil_base::err(ErrorCode::Timeout, std::string(kTimeoutText));
    }
    if (too_large) {
      const std::string text = fmt::format("reply body larger than {} bytes", kMaxReplyBytes);
      QLOG_ERROR("recv body error! err={}", text);
      return std::unexpected(Error::from_http(text));
    }
    const std::string text = response.error().to_string();
    if (body_started) {
      QLOG_ERROR("recv body error! err={}", text);
    } else {
      QLOG_ERROR("http connect error! host={}, err={}", http::redacted_url(client.url().as_str()), text);
    }
    return std::unexpected(Error::from_http(text));
  }
  if (auto bad = body_text_error(*response, body)) {
    QLOG_ERROR("recv body error! err={}", *bad);
    return std::unexpected(Error::from_http(*bad));
  }
  return MetaClient::decode_response_bytes(body, scratch);
}
}  // namespace
}  // namespace meta_lib_client

quil_base::Result<MetaResultBytes> MetaClient::request_bytes(const http::Request& request,
                                                             std::vector<uint8_t>& scratch) const {
  return meta_lib_client::run_exchange(*this, request, scratch, std::nullopt);
}

quil_base::Result<MetaResultBytes> MetaClient::request_bytes_with_timeout(http::Request request,
                                                                          std::vector<uint8_t>& scratch) const {
  return meta_lib_client::run_exchange(*this, std::move(request), scratch, timeout_);
}

quil_base::Result<http::Request> MetaClient::view_request(const quil_base_meta::ViewRequest& view) const {
  QUIL_TRY(auto bytes, quil_base::codec::encode_to_vec(view));
  return view_request_from_bytes(bytes);
}

http::Request MetaClient::desc_view_request(const quil_base::objects::ObjectId& id) const {
  // Tip and an object id always encode.
  auto r = view_request({quil_base_meta::ViewBlock::tip(), quil_base_meta::ViewMethod::desc(id)});
  if (!r) quil_base::panic("a desc view request does not encode");
  return std::move(*r);
}

http::Request MetaClient::raw_view_request(const quil_base::objects::ObjectId& id) const {
  auto r = view_request({quil_base_meta::ViewBlock::tip(), quil_base_meta::ViewMethod::raw(id)});
  if (!r) quil_base::panic("a raw view request does not encode");
  return std::move(*r);
}

quil_base::Result<http::Request> MetaClient::commit_request(const quil_base_meta::MetaTx& tx) const {
  QUIL_TRY(auto bytes, tx.encode_to_vec());
  return commit_request_from_bytes(std::move(bytes));
}

quil_base::Result<int64_t> MetaClient::fetch_nonce(const quil_base::objects::ObjectId& account) const {
  std::vector<uint8_t> scratch;
  return request_with_timeout<int64_t>(nonce_request(account), scratch);
}

}  // namespace quil_meta_lib

namespace quil_meta_lib {
namespace objects = quil_base::objects;

namespace meta_lib_client {
namespace {

// The transaction sender made from a standard object: a copy of its desc.
quil_base::Result<objects::TxCaller> caller_from_object(const objects::StandardObject& owner) {
  if (const auto* d = owner.get_if<objects::Device>()) return objects::TxCaller::device(d->desc);
  if (const auto* p = owner.get_if<objects::People>()) return objects::TxCaller::people(p->desc);
  if (const auto* g = owner.get_if<objects::SimpleGroup>()) return objects::TxCaller::group(g->desc);
  if (const auto* u = owner.get_if<objects::UnionAccount>()) return objects::TxCaller::union_account(u->desc);
  return quil_base::err(ErrorCode::Failed, "Failed");
}
}  // namespace
}  // namespace meta_lib_client

quil_base::Result<quil_base_meta::MetaTx> MetaClient::build_signed_tx(const objects::StandardObject& owner,
                                                                      const quil_base::crypto::PrivateKey& secret,
                                                                      quil_base_meta::MetaTxBody body,
                                                                      uint16_t gas_price, uint32_t max_fee,
                                                                      std::vector<uint8_t> data) const {
  QUIL_TRY(auto caller, meta_lib_client::caller_from_object(owner));
  QUIL_TRY(auto account, caller.id());
  QUIL_TRY(const int64_t nonce, fetch_nonce(account));
  if (nonce == std::numeric_limits<int64_t>::max()) {
    return quil_base::err(ErrorCode::OutOfLimit, fmt::format("nonce overflow! account={}, nonce={}",
                                                             account.to_string(), nonce));
  }
  auto tx = quil_base_meta::meta_tx_new(nonce + 1, std::move(caller), 0, gas_price, max_fee, std::move(body),
                                        std::move(data))
                .build();

  const quil_base::crypto::Signer signer(secret.public_key(), secret);
  const auto source = quil_base::crypto::SignatureSource::RefIndex(0);
  QUIL_TRY(auto desc_hash, tx.desc.raw_hash_encode());
  QUIL_TRY(auto desc_sign, signer.sign(desc_hash.as_slice(), source));
  tx.signs.set_desc_sign(std::move(desc_sign));
  if (tx.body) {
    QUIL_TRY(auto body_hash, tx.body->body_hash());
    QUIL_TRY(auto body_sign, signer.sign(body_hash.as_slice(), source));
    tx.signs.set_body_sign(std::move(body_sign));
  }
  return tx;
}

quil_base::Result<TxId> MetaClient::submit_tx(const objects::StandardObject& owner,
                                              const quil_base::crypto::PrivateKey& secret,
                                              quil_base_meta::MetaTxBody body, uint16_t gas_price, uint32_t max_fee,
                                              std::vector<uint8_t> data) const {
  QUIL_TRY(auto tx, build_signed_tx(owner, secret, std::move(body), gas_price, max_fee, std::move(data)));
  QUIL_TRY(const auto sent_id, tx.calculate_id());
  QUIL_TRY(auto request, commit_request(tx));
  std::vector<uint8_t> scratch;
  QUIL_TRY(auto committed, request_with_timeout<TxId>(std::move(request), scratch));
  // The service names the transaction it took; it must be the one sent.
  if (committed.object_id() != sent_id) {
    std::string msg = fmt::format("committed tx id does not match the tx sent! sent={}, got={}", sent_id.to_string(),
                                  committed.to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unmatch, std::move(msg));
  }
  return committed;
}

quil_base::Result<TxId> MetaClient::create_desc(const objects::StandardObject& owner,
                                                const quil_base_meta::SavedMetaObject& desc, int64_t value,
                                                uint32_t price, uint8_t coin_id,
                                                const quil_base::crypto::PrivateKey& secret) const {
  QUIL_TRY(auto desc_hash, desc.hash());
  QUIL_TRY(auto data, desc.encode_to_vec());
  quil_base_meta::CreateDescTx create;
  create.coin_id = coin_id;
  create.ref_id = std::nullopt;
  create.value = value;
  create.desc_hash = desc_hash;
  create.price = price;
  return submit_tx(owner, secret, quil_base_meta::MetaTxBody::create_desc(std::move(create)), 10, 10,
                   std::move(data));
}

}  // namespace quil_meta_lib

namespace quil_meta_lib {
namespace meta_lib_client {
namespace {

// The id a saved named object answers for, computed from it; nothing for a data record,
// whose bytes the caller decodes and checks itself (its own id field names no object).
std::optional<quil_base::Result<objects::ObjectId>> saved_object_id(const quil_base_meta::SavedMetaObject& saved) {
  return std::visit(
      [](const auto& v) -> std::optional<quil_base::Result<objects::ObjectId>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, quil_base_meta::SavedData>) {
          return std::nullopt;
        } else {
          return v.calculate_id();
        }
      },
      saved.value);
}
}  // namespace
}  // namespace meta_lib_client

quil_base::Result<quil_base_meta::SavedMetaObject> MetaClient::get_desc(const objects::ObjectId& id) const {
  std::vector<uint8_t> scratch;
  QUIL_TRY(auto reply, request_with_timeout<quil_base_meta::ViewResponse>(desc_view_request(id), scratch));
  auto* saved = std::get_if<quil_base_meta::ViewMethod::Desc>(&reply.value);
  if (!saved) return quil_base::err(ErrorCode::Unknown, "get desc failed");
  // A named object that comes back must be the object asked for.
  auto computed = meta_lib_client::saved_object_id(*saved);
  if (!computed) return std::move(*saved);
  const auto& got = *computed;
  if (!got || *got != id) {
    std::string msg = fmt::format("get desc from meta but got unmatch object id! expected={}, got={}", id.to_string(),
                                  got ? got->to_string() : got.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unmatch, std::move(msg));
  }
  return std::move(*saved);
}

quil_base::Result<std::optional<quil_base_meta::NameEntry>> MetaClient::get_name(std::string_view name) const {
  QUIL_TRY(auto request,
           view_request({quil_base_meta::ViewBlock::tip(), quil_base_meta::ViewMethod::name(std::string(name))}));
  std::vector<uint8_t> scratch;
  QUIL_TRY(auto reply, request_with_timeout<quil_base_meta::ViewResponse>(std::move(request), scratch));
  auto* entry = std::get_if<quil_base_meta::ViewMethod::Name>(&reply.value);
  if (!entry) return quil_base::err(ErrorCode::Unknown, "get name info failed");
  return std::move(*entry);
}

quil_base::Result<objects::ObjectId> resolve_name(const MetaClient& client, std::string_view text) {
  if (auto id = objects::ObjectId::from_str(text)) return *id;
  QUIL_TRY(auto entry, client.get_name(text));
  if (!entry || entry->state.value() >= 2) return quil_base::err(ErrorCode::NotFound);
  const auto* id = entry->info.own_binding.link.object_id();
  if (!id) return quil_base::err(ErrorCode::NotFound);
  return *id;
}

}  // namespace quil_meta_lib
