#pragma once
// One HTTP/1 exchange of the chunk client: the POST request built from a body record,
// and its sending over a TCP connection or a pooled transport stream.
//
// Log target: quil_chunk_client::chunk_request.
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"
#include "quil_chunk_client/chunk_client.h"

namespace quil_chunk_client::chunk_request {

// POST base "/" path, the record's encoding (exactly its measured size) as an
// application/octet-stream body. The encoding's error is returned; a URL that does not
// parse is its UrlError.
Result<quil_async_h1::Request> build(std::string_view base, std::string_view path, const ChunkGetRequest& body);
Result<quil_async_h1::Request> build(std::string_view base, std::string_view path, const ChunkSetSeq& body);

// The byte stream of a pooled transport stream, for the HTTP/1 codec. The adapter
// holds a handle of the stream: the stream goes back to its pool only when the adapter
// and every response reading from it are gone. `close` shuts the stream down (it is
// then never pooled again); `cancel` is not supported by transport streams and does
// nothing.
std::shared_ptr<quil_async_h1::AsyncStream> pooled_stream_adapter(PooledStream stream);

// A response whose status is outside 200..299 is refused: warn "resp status: N" and
// HttpError "http status code: N" (origin HttpStatusCodeError); others pass through.
Result<quil_async_h1::Response> accept_status(quil_async_h1::Response response);

// Writes the request and reads the response head within 30 s; a status outside
// 200..299 is HttpError "http status code: N" (origin HttpStatusCodeError), an
// exchange failure HttpError "http_error: <text>".
asio::awaitable<Result<quil_async_h1::Response>> send(quil_async_h1::StreamPtr conn, quil_async_h1::Request request);

}  // namespace quil_chunk_client::chunk_request
