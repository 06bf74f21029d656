// The transport factory's choice by type name, on both sides.
#include <gtest/gtest.h>

#include "core/common/network/errors.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray {
namespace {

option::V2RayTransportOptions Of(const std::string& type) {
  option::V2RayTransportOptions options;
  options.type = type;
  return options;
}

// A factory can fail, build a transport or succeed with a null one. The flag keeps the last two
// apart, since both leave error empty.
struct Outcome {
  bool none = false;  // no transport and no error
  std::string error;
};

Outcome Client(const std::string& type, tls::TLSClientConfigPtr tls = nullptr) {
  auto r = NewClientTransport(Context::Background(), nullptr, {}, Of(type), std::move(tls));
  if (!r) return {false, r.error().Text()};
  return {*r == nullptr, ""};
}
Outcome Server(const std::string& type, tls::TLSServerConfigPtr tls = nullptr) {
  auto r = NewServerTransport(Context::Background(), nullptr, Of(type), std::move(tls), nullptr);
  if (!r) return {false, r.error().Text()};
  return {*r == nullptr, ""};
}

TEST(V2RayTransportFactory, ChoosesByExactTypeName) {
  struct Case {
    std::string type;
    std::string error;  // empty: no transport, no error
    bool built = false;  // a transport and no error
  };
  // Names match byte for byte: other capitals or a trailing space make an unknown type, which the
  // error repeats unchanged. Only the empty name means no transport. "quic" is known, but fails
  // here because no TLS config is passed.
  std::vector<Case> cases = {
      {"", ""},
      {"http", "", true},
      {"grpc", "", true},
      {"ws", "", true},
      {"httpupgrade", "", true},
      {"quic", "TLS required"},
      {"QUIC", "unknown transport type: QUIC"},
      {"Http", "unknown transport type: Http"},
      {"grpc ", "unknown transport type: grpc "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type '" + c.type + "'");
    for (const auto& got : {Client(c.type), Server(c.type)}) {
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.none, c.error.empty() && !c.built);
    }
  }
}

TEST(V2RayTransportFactory, QUICNeedsTLSBeforeItsHooks) {
  int calls = 0;
  // The hooks take any arguments and only count their calls, so the zero below proves that the TLS
  // check comes first on both sides.
  RegisterQUICConstructor(
      [&](auto&&...) -> Result<ServerTransportPtr> {
        ++calls;
        return ServerTransportPtr{};
      },
      [&](auto&&...) -> Result<ClientTransportPtr> {
        ++calls;
        return ClientTransportPtr{};
      });
  EXPECT_EQ(Client("quic").error, "TLS required");
  EXPECT_EQ(Server("quic").error, "TLS required");
  EXPECT_EQ(calls, 0);
  // The hooks hold a reference to the local counter, so they have to be removed before it goes out
  // of scope.
  RegisterQUICConstructor(nullptr, nullptr);
}

}  // namespace
}  // namespace quorlane::v2ray
