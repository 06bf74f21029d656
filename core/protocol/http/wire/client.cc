/*
 * Opens a tunnel by dialing the configured proxy, writing one CONNECT request and reading the
 * response head. The constructor splits the configured "Host" header from the other headers once,
 * and Request then combines both with the destination for each dial. Calls share only those
 * options, which dialing leaves unchanged; the connection belongs to the single call until it is
 * returned or closed.
 */
#include "core/protocol/http/wire/client.h"

#include "core/protocol/http/wire/codec.h"
#include "core/protocol/http/wire/head.h"
#include "core/common/network/buffered_conn.h"

namespace quorlane::httpproxy {

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (auto it = options_.headers.find("Host"); it != options_.headers.end()) {
    // Only the first value counts. The entry is erased even when it has no values, because Request
    // writes the remaining headers after EncodeConnect's own Host line and a second one must not
    // follow.
    if (!it->second.empty()) host_ = it->second.front();
    options_.headers.erase(it);
  }
}

Result<std::string> Client::Request(const network::Socksaddr& destination) const {
  std::string target = destination.String();
  std::string host = target;
  // A path replaces the CONNECT target, so the destination travels in the Host header alone: path
  // "/t" gives "CONNECT /t HTTP/1.1". That is why DialContext refuses a path combined with a
  // custom host.
  if (!options_.path.empty()) {
    target = options_.path;
  } else if (!host_.empty() && !(destination.IsFqdn() && destination.Fqdn() == host_)) {
    host = host_;
  }
  std::string extra;
  for (const auto& [name, values] : options_.headers)
    for (const auto& value : values) extra += name + ": " + value + "\r\n";
  if (!options_.username.empty())
    extra += "Proxy-Authorization: " + EncodeBasicCredentials(options_.username, options_.password) + "\r\n";
  return EncodeConnect(target, host, extra);
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx, network::Socksaddr destination) {
  if (!host_.empty() && !options_.path.empty())
    co_return Error::New("Host header and path are not allowed at the same time");
  auto conn = co_await options_.dialer->DialContext(std::move(ctx), "tcp", options_.server);
  if (!conn) co_return conn.error();
  // From here on the connection is open, so each error return goes through this to close it.
  auto fail = [&](Error e) {
    (void)(*conn)->Close();
    return e;
  };
  auto request = Request(destination);
  if (!request) co_return fail(request.error());
  if (Error e = co_await (*conn)->Write(std::as_bytes(std::span(*request)))) co_return fail(e);
  auto reader = std::make_shared<network::BufferedConn>(*conn);
  auto head = co_await ReadHead(*reader, true);
  if (!head) co_return fail(head.error());
  // Bytes the proxy sent after its answer stay in front of the stream.
  if (head->second == "200") co_return reader->Buffered().empty() ? *conn : network::ConnPtr(reader);
  if (head->second == "405") co_return fail(Error::New("method not allowed"));
  if (head->second == "407") co_return fail(Error::New("authentication required"));
  std::string status = head->second;
  if (!head->third.empty()) status += " " + head->third;
  co_return fail(Error::New("unexpected status: " + status));
}

}  // namespace quorlane::httpproxy
