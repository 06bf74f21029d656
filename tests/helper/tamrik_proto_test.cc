// The control protocol is a contract with the desktop application: field
// numbers, types and method paths must not drift.
#include <gtest/gtest.h>

#include "tkproto/tamrik.grpc.pb.h"
#include "tkproto/tamrik.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

// Each row fixes one field's number, type and repetition. Numbers and types decide the encoding,
// so changing either would make a peer built from the earlier definition misread the message. A
// new field needs a new row here, because the number of rows per message is compared with the
// descriptor at the end.
TEST(TamrikProtoTest, MessagesKeepTheirFieldNumbers) {
  struct Field {
    const char* message;
    const char* name;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
  } fields[] = {
      {"GatewaySpec", "tag", 1, FieldDescriptor::TYPE_STRING, false},
      {"GatewaySpec", "address", 2, FieldDescriptor::TYPE_STRING, false},
      {"GatewaySpec", "port", 3, FieldDescriptor::TYPE_UINT32, false},
      {"GatewaySpec", "password", 4, FieldDescriptor::TYPE_STRING, false},
      {"GatewaySpec", "sni", 5, FieldDescriptor::TYPE_STRING, false},
      {"GatewaySpec", "line", 6, FieldDescriptor::TYPE_STRING, false},
      {"GatewaySpec", "outbound_patch", 7, FieldDescriptor::TYPE_STRING, false},
      {"RemoteConfig", "api_hosts", 1, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "direct_domain_suffix", 2, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "direct_ip_cidr", 3, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "proxy_domain_suffix", 4, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "proxy_ip_cidr", 5, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "refused_markers", 6, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "unreachable_markers", 7, FieldDescriptor::TYPE_STRING, true},
      {"RemoteConfig", "unreachable_after", 8, FieldDescriptor::TYPE_UINT32, false},
      {"RemoteConfig", "window_seconds", 9, FieldDescriptor::TYPE_UINT32, false},
      {"SetGatewaysRequest", "gateways", 1, FieldDescriptor::TYPE_MESSAGE, true},
      {"SetGatewaysRequest", "selected", 2, FieldDescriptor::TYPE_STRING, false},
      {"SetGatewaysRequest", "connect", 3, FieldDescriptor::TYPE_BOOL, false},
      {"SetGatewaysRequest", "remote", 4, FieldDescriptor::TYPE_MESSAGE, false},
      {"Settings", "auto_connect", 1, FieldDescriptor::TYPE_BOOL, false},
      {"Settings", "gateway_tags", 2, FieldDescriptor::TYPE_STRING, true},
      {"Settings", "selected", 3, FieldDescriptor::TYPE_STRING, false},
      {"Settings", "core_running", 4, FieldDescriptor::TYPE_BOOL, false},
      {"Settings", "mode", 5, FieldDescriptor::TYPE_STRING, false},
      {"Settings", "tun_available", 6, FieldDescriptor::TYPE_BOOL, false},
      {"Settings", "gateway_refused", 7, FieldDescriptor::TYPE_BOOL, false},
      {"Settings", "gateway_unreachable", 8, FieldDescriptor::TYPE_STRING, false},
      {"Settings", "remote_rejected", 9, FieldDescriptor::TYPE_STRING, false},
      {"SetModeRequest", "mode", 1, FieldDescriptor::TYPE_STRING, false},
      {"SetModeRequest", "connect", 2, FieldDescriptor::TYPE_BOOL, false},
      {"SetAutoConnectRequest", "enabled", 1, FieldDescriptor::TYPE_BOOL, false},
      {"LatencyReport", "gateways", 1, FieldDescriptor::TYPE_MESSAGE, true},
      {"GatewayLatency", "tag", 1, FieldDescriptor::TYPE_STRING, false},
      {"GatewayLatency", "delay_ms", 2, FieldDescriptor::TYPE_UINT32, false},
  };
  // Any message leads to the descriptor of the file that defines it, and the other messages are
  // then looked up there by name.
  const auto* file = tamrik::GatewaySpec::descriptor()->file();
  EXPECT_EQ(file->package(), "tamrik");
  // The table covers eight messages, so adding a ninth fails here even though no row mentions it.
  EXPECT_EQ(file->message_type_count(), 8);
  std::map<std::string, int> counts;
  for (const auto& f : fields) {
    const auto* m = file->FindMessageTypeByName(f.message);
    // The lookup returns null for an unknown name, so the test has to stop here before the pointer
    // is used.
    ASSERT_NE(m, nullptr) << f.message;
    const auto* d = m->FindFieldByName(f.name);
    ASSERT_NE(d, nullptr) << f.message << "." << f.name;
    EXPECT_EQ(d->number(), f.number) << f.message << "." << f.name;
    EXPECT_EQ(d->type(), f.type) << f.message << "." << f.name;
    EXPECT_EQ(d->is_repeated(), f.repeated) << f.message << "." << f.name;
    ++counts[f.message];
  }
  // The rows prove that the listed fields exist, and this proves that there are no others.
  // RemoteConfig, for example, has nine rows and must have exactly nine fields.
  for (const auto& [name, n] : counts) EXPECT_EQ(file->FindMessageTypeByName(name)->field_count(), n) << name;
}

TEST(TamrikProtoTest, RemotePresenceAndEmptyEncoding) {
  tamrik::SetGatewaysRequest req;
  EXPECT_FALSE(req.has_remote());
  // Asking for the mutable submessage creates it, which alone sets its presence although no field
  // inside has a value.
  req.mutable_remote();
  EXPECT_TRUE(req.has_remote());
  // A present but empty remote is still on the wire (field 4, length 0).
  EXPECT_EQ(req.SerializeAsString(), std::string("\x22\x00", 2));
  tamrik::GatewaySpec g;
  // Fields at their default values are not written, so a message with nothing set takes no bytes.
  EXPECT_EQ(g.SerializeAsString(), "");
}

// A gRPC method path is made of the package, service and method name, as in
// "/tamrik.TamrikControl/SetMode", so renaming any of them cuts off existing clients. The request
// and response types are compared by full name.
TEST(TamrikProtoTest, ServiceMethodsInOrder) {
  const auto* service = tamrik::GatewaySpec::descriptor()->file()->FindServiceByName("TamrikControl");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "tamrik.TamrikControl");
  const char* methods[][3] = {
      {"SetGateways", "tamrik.SetGatewaysRequest", "google.protobuf.Empty"},
      {"StartCore", "google.protobuf.Empty", "google.protobuf.Empty"},
      {"ForgetSubscription", "google.protobuf.Empty", "google.protobuf.Empty"},
      {"GetSettings", "google.protobuf.Empty", "tamrik.Settings"},
      {"SetAutoConnect", "tamrik.SetAutoConnectRequest", "google.protobuf.Empty"},
      {"SetMode", "tamrik.SetModeRequest", "google.protobuf.Empty"},
      {"MeasureLatency", "google.protobuf.Empty", "tamrik.LatencyReport"},
      {"Uninstall", "google.protobuf.Empty", "google.protobuf.Empty"},
  };
  // A wrong count has to stop the test, since the loop indexes both the service and the table up
  // to 8.
  ASSERT_EQ(service->method_count(), 8);
  for (int i = 0; i < 8; ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ(m->name(), methods[i][0]);
    EXPECT_EQ(m->input_type()->full_name(), methods[i][1]);
    EXPECT_EQ(m->output_type()->full_name(), methods[i][2]);
    // Neither side may stream: each call takes one request and gives one response.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
  }
}

}  // namespace

#include <google/protobuf/util/message_differencer.h>

#include "helper/proto_convert.h"

namespace {

// Gives every field of a message a distinct non-zero value.
void FillAll(google::protobuf::Message* m) {
  // Walking the descriptor means that a field added to the message later is filled without a
  // change here. It handles repeated strings, uint32 and single strings only; a field of another
  // type needs its own branch, because reflection setters abort on a type mismatch.
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    std::string text = f->name() + "-value";
    if (f->is_repeated()) {
      // Two different entries reveal a conversion that keeps just one of them or changes their
      // order.
      r->AddString(m, f, text + "-1");
      r->AddString(m, f, text + "-2");
    } else if (f->type() == FieldDescriptor::TYPE_UINT32) {
      // Adding the field number keeps the values apart: unreachable_after, field 8, gets 108 and
      // window_seconds, field 9, gets 109, so mixing them up in one direction shows.
      r->SetUInt32(m, f, 100 + f->number());
    } else {
      r->SetString(m, f, text);
    }
  }
}

// Each message goes to the helper's own type and back, then is compared field by field with the
// original. A field dropped in either direction returns as its default and differs from the
// non-zero value that FillAll gave it, so a new string or uint32 field fails here until both
// conversions carry it.
TEST(TamrikProtoTest, ConversionKeepsEveryField) {
  tamrik::GatewaySpec g;
  FillAll(&g);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(corvane::ToProto(corvane::FromProto(g)), g));
  tamrik::RemoteConfig r;
  FillAll(&r);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(corvane::ToProto(corvane::FromProto(r)), r));
}

}  // namespace
