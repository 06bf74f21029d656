// HTTP CONNECT client: opens streams through an HTTP proxy server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/dialer.h"

namespace quorlane::httpproxy {

struct ClientOptions {
  network::DialerPtr dialer;
  network::Socksaddr server;
  std::string username;
  std::string password;
  std::string path;
  // Extra request headers by canonical name; a "Host" entry becomes the
  // request's host.
  std::map<std::string, std::vector<std::string>> headers;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // A tunnel to `destination`; bytes the server sent after its response
  // head are read first.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, network::Socksaddr destination);

 private:
  Result<std::string> Request(const network::Socksaddr& destination) const;

  ClientOptions options_;
  std::string host_;
};

}  // namespace quorlane::httpproxy
