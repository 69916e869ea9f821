// Object look-ups of the named-data client: descs from the cache, the meta chain or the
// owner's hox, owner resolution, names, and a File by id or name.
#include <fmt/format.h>

#include <asio/ip/tcp.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_chunk_client/chunk_request.h"
#include "quil_client/named_data_client.h"
#include "quil_util/util/async_h1/async_h1_helper.h"

namespace quil_client {

namespace {

constexpr std::string_view kLogTarget = "quil_client::named_data_client";

}  // namespace

namespace h1 = quil_async_h1;
namespace helper = quil_util::util::async_h1::async_h1_helper;
using quil_base_meta::SavedMetaObject;

namespace client_desc {
namespace {

// Whatever comes back for `id` must be the object asked for.
Result<void> check_id(const StandardObject& obj, const ObjectId& id) {
  // An id that cannot be calculated counts as a mismatch too, so an object that passes here has
  // proved its id. Both puts into the desc cache below come after this check.
  auto got = obj.calculate_id();
  if (!got || *got != id) {
    QLOG_ERROR("object id mismatch! except {}, got {}", id.to_string(),
               got ? got->to_string() : got.error().to_string());
    return quil_base::err(ErrorCode::NotMatch, "object id mismatch");
  }
  return {};
}

// Builds an IPv4 endpoint from the four octets; the port is taken as it stands in `addr`, so a
// caller that wants another one sets it first.
asio::ip::tcp::endpoint asio_endpoint(const quil_base::base::SocketAddr& addr) {
  return asio::ip::tcp::endpoint(asio::ip::address_v4(addr.ip().v4_octets()), addr.port());
}
}  // namespace
}  // namespace client_desc

// Tries the cheapest source first and stops at the first object found. A meta error other than
// Unmatch, or a record kind not handled here, moves on to the owner. A record that was found but
// does not decode, or has another id, ends the look-up with an error and the owner is not asked.
asio::awaitable<Result<StandardObject>> NamedDataClient::get_desc(ObjectId id, std::optional<ObjectId> owner) {
  // 1-2.
  QLOG_INFO("get desc for id {}", id.to_string());
  // A hit returns before the device store step further down, so a cached device is not added to
  // the store here.
  if (auto hit = desc_cache_.get(id)) co_return std::move(*hit);
  // 3-4.
  QLOG_INFO("try get desc {} from meta", id.to_string());
  auto saved = co_await meta_get_desc(id);
  // 5.
  std::optional<StandardObject> result;
  if (saved) {
    // The variant's index is cast to the enum and the enumerators serve as std::get indexes, so
    // both must list the kinds in the same order.
    switch (SavedMetaObject::Kind(saved->value.index())) {
      case SavedMetaObject::Device: {
        QLOG_INFO("get device desc {} from meta success", id.to_string());
        result.emplace(std::move(std::get<SavedMetaObject::Device>(saved->value)));
        break;
      }
      case SavedMetaObject::People:
        QLOG_INFO("get people desc {} from meta success", id.to_string());
        result.emplace(std::move(std::get<SavedMetaObject::People>(saved->value)));
        break;
      case SavedMetaObject::File:
        QLOG_INFO("get file desc {} from meta success", id.to_string());
        result.emplace(std::move(std::get<SavedMetaObject::File>(saved->value)));
        break;
      case SavedMetaObject::Data: {
        const auto& data = std::get<SavedMetaObject::Data>(saved->value);
        QLOG_INFO("get desc {} from meta success", data.id.to_string());
        // This record holds encoded bytes instead of a typed object. The id stored beside them is
        // only logged; the decoded object has to pass the same id check as the typed ones.
        auto decoded = StandardObject::raw_decode(data.data);
        if (!decoded) co_return quil_base::err(std::move(decoded.error()));
        result.emplace(std::move(decoded->first));
        break;
      }
      // `result` stays empty, so this kind is treated like a record that was not found.
      default:
        QLOG_WARN("get desc {} but not file", id.to_string());
        break;
    }
  } else if (saved.error().code() == ErrorCode::Unmatch) {
    // The chain answered with another object under this id: refused, never cached.
    co_return quil_base::err(ErrorCode::NotMatch, "object id mismatch");
  }
  if (result) {
    // 6. Checked before anything keeps it (the decoded object of a raw-data record too).
    if (auto ok = client_desc::check_id(*result, id); !ok) co_return quil_base::err(std::move(ok.error()));
    // A device is added to the store under the id calculated from its own desc, before it is
    // cached. If that id cannot be calculated, nothing is cached.
    if (const Device* device = result->get_if<Device>()) {
      auto device_id = quil_base::objects::object_impl::device_id(device->desc);
      if (!device_id) co_return quil_base::err(std::move(device_id.error()));
      auto adding = device_store_->add(*device_id, *device);
      co_await std::move(adding);
    }
    desc_cache_.put(id, *result);
    co_return std::move(*result);
  }
  // 7.
  if (owner) {
    QLOG_INFO("try get desc from owner {}", owner->to_string());
    // No id check or cache put is needed on this path, since get_file_by_url does both before it
    // returns.
    co_return co_await get_file_by_url(*owner, id);
  }
  QLOG_WARN("cannot get file desc {}", id.to_string());
  co_return quil_base::err(Error::from_code(ErrorCode::NotFound));
}

// Turns an owner into the device to ask: a device stands for itself, a People object for the first
// entry of its hox list, and another kind of object gives NotSupport.
asio::awaitable<Result<DeviceId>> NamedDataClient::resolve_owner(ObjectId owner) {
  // 1.
  auto obj = co_await get_desc(owner);
  if (!obj) co_return quil_base::err(std::move(obj.error()));
  // 2.
  if (const Device* device = obj->get_if<Device>()) {
    auto id = quil_base::objects::object_impl::device_id(device->desc);
    if (!id) co_return quil_base::err(std::move(id.error()));
    // get_desc may have answered from its cache, which skips the device store, so the device is
    // added here as well.
    auto adding = device_store_->add(*id, *device);
    co_await std::move(adding);
    co_return *id;
  }
  // 3.
  if (const People* people = obj->get_if<People>()) {
    // Reads the copy from the first look-up. `people` points into `obj`, which must therefore stay
    // alive and unmoved across the second look-up.
    auto first_hox = [&]() -> std::optional<DeviceId> {
      if (!people->body || people->body->content.hox_list.empty()) return std::nullopt;
      return people->body->content.hox_list.front();
    };
    auto people_id = people->calculate_id();
    if (!people_id) co_return quil_base::err(std::move(people_id.error()));
    // The second look-up uses the id calculated from the object. Its hox list wins when it has
    // entries, and the first copy's list is the fallback. A failed second look-up returns its
    // error without trying that fallback.
    auto again = co_await get_desc(*people_id);
    if (!again) co_return quil_base::err(std::move(again.error()));
    // Used only when neither copy names a hox: NotFound if the second look-up gave a People
    // object, NotMatch if it gave another kind.
    Error fallback_error = Error::from_code(ErrorCode::NotFound);
    if (const People* fresh = again->get_if<People>()) {
      if (fresh->body && !fresh->body->content.hox_list.empty()) co_return fresh->body->content.hox_list.front();
    } else {
      fallback_error = Error::from_code(ErrorCode::NotMatch);
    }
    if (auto hox = first_hox()) co_return *hox;
    co_return quil_base::err(std::move(fallback_error));
  }
  // 4.
  co_return quil_base::err(Error::from_code(ErrorCode::NotSupport));
}

// Both routes end in a connection and a URL that go to fetch_object, so the time limit, the status
// check and the id check are the same for TCP and for streams.
asio::awaitable<Result<StandardObject>> NamedDataClient::get_file_by_url(ObjectId owner, ObjectId file_id) {
  auto hox = co_await resolve_owner(owner);
  if (!hox) co_return quil_base::err(std::move(hox.error()));

  // 5-6. The route.
  std::optional<quil_base::base::Endpoint> tcp;
  const ConnStrategy strategy = effective_strategy(config_.conn_strategy);
  if (strategy == ConnStrategy::TcpFirst || strategy == ConnStrategy::TcpOnly) {
    auto device = co_await get_desc(hox->object_id());
    if (!device) co_return quil_base::err(std::move(device.error()));
    // The route may still be empty here, when the device has no endpoint for TCP; the stream
    // branch below then runs.
    tcp = tcp_route_endpoint(*device);
  }

  h1::StreamPtr conn;
  std::string url_text;
  if (tcp) {
    // 7-10. The endpoint's own port is not used.
    const std::string host = fmt::format("{}:{}", tcp->addr().ip().to_string(), config_.file_port);
    url_text = fmt::format("http://{}/get_file?fileid={}", host, file_id.to_string());
    QLOG_INFO("named data client use tcp conn to {}", host);
    auto addr = tcp->addr();
    // The socket address gets the same port as the host text in the URL, so the connection and the
    // request name one place.
    addr.set_port(config_.file_port);
    auto connecting = h1::TcpStream::connect(client_desc::asio_endpoint(addr));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return quil_base::err(Error::from_io(connected.error()));
    conn = std::move(*connected);
  } else {
    // 11-13.
    url_text = fmt::format("http://{}/file_manager/get_file?fileid={}", kStreamFileHost, file_id.to_string());
    auto stream = co_await get_stream(*this, *hox);
    if (!stream) co_return quil_base::err(std::move(stream.error()));
    // The adapter gives the pooled stream the interface of a TCP connection, which lets
    // fetch_object handle both alike.
    conn = quil_chunk_client::chunk_request::pooled_stream_adapter(std::move(*stream));
  }
  auto fetching = fetch_object(std::move(conn), std::move(url_text), file_id);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return quil_base::err(std::move(fetched.error()));
  // 17.
  desc_cache_.put(file_id, *fetched);
  // Reached only after fetch_object has matched the object with `file_id`, so the cache entry just
  // made is a checked one.
  co_return std::move(*fetched);
}

// The limit starts at this call, so the time the caller spent on connecting is not part of it.
asio::awaitable<Result<StandardObject>> fetch_object(std::shared_ptr<quil_async_h1::AsyncStream> conn, std::string url_text,
                                                     ObjectId file_id) {
  // One limit over the head and the body.
  const auto deadline = helper::detail::mono_now() + kFileByUrlTimeout;
  auto url = quil_base::base::Url::parse(url_text);
  if (!url) co_return quil_base::err(std::move(url.error()));
  h1::Request request(h1::Method::Get, std::move(*url));

  // 14. The head.
  auto exchange = helper::connect_timeout(conn, std::move(request), kFileByUrlTimeout);
  auto response = co_await std::move(exchange);
  if (!response) co_return quil_base::err(Error::from_http(response.error().message));
  const uint16_t status = response->status();
  if (status < 200 || status > 299) {
    // An error page is no object: refused before anything is decoded.
    conn->close();
    co_return quil_base::err(Error::from_http_status(status));
  }

  // 15. The body, until the same deadline, at most 16 MiB.
  QLOG_DEBUG("file {} by url: head {} in, reading the body", file_id, status);
  // The body gets what the head left over: if the head took two thirds of the limit, one third
  // remains. `conn` is passed along with the body.
  auto reading = quil_chunk_client::read_body_until(response->body(), conn, kMaxFileByUrlBody, deadline);
  auto body = co_await std::move(reading);
  if (!body) {
    conn->close();
    co_return quil_base::err(std::move(body.error()));
  }

  // 16. Bytes after the object are ignored; the object must be the one asked for.
  auto decoded = StandardObject::raw_decode(*body);
  if (!decoded) co_return quil_base::err(std::move(decoded.error()));
  if (auto ok = client_desc::check_id(decoded->first, file_id); !ok) co_return quil_base::err(std::move(ok.error()));
  co_return std::move(decoded->first);
}

// Text that parses as an object id is returned at once and works without a meta client. Other text
// is looked up on the blocking pool, so the executor's threads are not held up.
asio::awaitable<Result<ObjectId>> NamedDataClient::resolve_name(std::string text) {
  if (auto id = ObjectId::from_str(text)) co_return *id;
  // The job keeps its own shared reference, so the client lives until the look-up ends even if the
  // member is reset meanwhile.
  std::shared_ptr<const quil_meta_lib::MetaClient> meta = meta_client_;
  // Without a client the stored error is returned if there is one, else NotInit.
  if (!meta) co_return quil_base::err(meta_error_.value_or(Error::from_code(ErrorCode::NotInit)));
  auto job = [meta, text = std::move(text)] { return quil_meta_lib::resolve_name(*meta, text); };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

// `writer` is held by reference across every await, so the caller must keep it alive until the
// operation completes.
asio::awaitable<Result<void>> NamedDataClient::get_file_by_id(std::string text, ByteSink& writer) {
  QLOG_INFO("get file by id {}", text);
  auto resolving = resolve_name(text);
  auto id = co_await std::move(resolving);
  if (!id) co_return quil_base::err(std::move(id.error()));
  // No owner is passed, so an object that neither the cache nor the meta chain has is not asked
  // for at a device.
  auto obj = co_await get_desc(*id);
  if (!obj) co_return quil_base::err(std::move(obj.error()));
  // `file` points into `obj`; the object stays in this coroutine's frame until get_file is done
  // with it.
  const File* file = obj->get_if<File>();
  if (!file) co_return quil_base::err(Error::from_code(ErrorCode::NotMatch));
  QLOG_INFO("get file {} desc success", id->to_string());
  auto getting = get_file(*file, writer);
  co_return co_await std::move(getting);
}

}  // namespace quil_client
