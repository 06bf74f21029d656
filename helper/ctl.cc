// "corvane-helper ctl": one call of the control API over the helper's pipe,
// its result printed.
#include "helper/ctl.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "daemon/started_service.grpc.pb.h"
#include "helper/ctl_format.h"
#include "helper/files.h"
#include "helper/flags.h"
#include "helper/proto_convert.h"
#include "helper/state.h"
#include "platform/pipe.h"
#include "tkproto/tamrik.grpc.pb.h"

namespace corvane {
namespace {

using quorlane::Error;
using quorlane::Result;
using google::protobuf::Empty;

// Shared by all calls of one command: if the first call of "status" takes 10 seconds, the
// remaining ones have 5 left between them.
constexpr auto kCallDeadline = std::chrono::seconds(15);

const char kCtlUsage[] =
    "usage: corvane-helper ctl [-socket path] "
    "<status|groups|connections|latency|select|urltest|proxy|clash-mode|set-gateways|connect|mode|autoconnect|reload|"
    "stop> [args]";
const char kSetGatewaysUsage[] =
    "usage: ctl set-gateways <gateways.json> [selected]\n"
    "  gateways.json: [{\"tag\":\"nl-1\",\"address\":\"gw1.example.net\",\"port\":443,"
    "\"password\":\"secret\",\"sni\":\"gw1.example.net\"}]";

// The status code names the client shows, as the control API's peers name
// them.
const char* CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC code, so the order must not change: 0 is OK, 14 is Unavailable, 16
  // is Unauthenticated. A negative code turns into a huge index and, like one past the end, yields
  // "Unknown".
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  auto index = static_cast<size_t>(code);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

// A helper that is not reachable gives, for example, "rpc error: code = Unavailable desc = "
// followed by gRPC's own message.
Error RPCError(const grpc::Status& status) {
  return Error::New(std::string("rpc error: code = ") + CodeName(status.error_code()) +
                    " desc = " + status.error_message());
}

// One client for the command: both services over one channel, every call
// under the one deadline counted from its creation. The channel opens on
// the first call, so a command refused for its arguments starts nothing of
// gRPC's (whose threads, still starting when the process exits on a busy
// machine, would print to stderr).
class Client {
 public:
  explicit Client(std::string socket_path)
      : socket_path_(std::move(socket_path)), deadline_(std::chrono::system_clock::now() + kCallDeadline) {}

  // A ClientContext serves a single call, so each one gets a new context with the common deadline.
  // In client.Call().get() the temporary lives until the end of the full expression, which covers
  // a blocking call but not a stream; First therefore keeps its own.
  std::unique_ptr<grpc::ClientContext> Call() const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(deadline_);
    return ctx;
  }
  // Returns a reference owned by the client. The first use of either stub creates both.
  daemon::StartedService::Stub& Core() {
    Connect();
    return *core_;
  }
  tamrik::TamrikControl::Stub& Control() {
    Connect();
    return *control_;
  }

  // The first message of a stream, then the stream is dropped.
  template <typename Reply, typename Open>
  grpc::Status First(Open open, Reply* reply) {
    // Declared before the reader so that it is destroyed after it; the stream uses the context
    // until then.
    auto ctx = Call();
    auto reader = open(ctx.get());
    if (reader->Read(reply)) {
      // Finish waits for the end of the stream, and a subscription may stay open until the
      // deadline. Cancelling first ends it at once; the resulting status is ignored because the
      // wanted message has arrived.
      ctx->TryCancel();
      (void)reader->Finish();
      return grpc::Status::OK;
    }
    // Without a message the stream's own status decides. A stream that ends normally without
    // sending anything gives OK and leaves the reply at its defaults.
    return reader->Finish();
  }

 private:
  // Creating the channel does not wait for a connection, so a wrong path shows up as the error of
  // the first call, not here.
  void Connect() {
    if (channel_) return;
    channel_ = grpc::CreateChannel("unix:" + socket_path_, grpc::InsecureChannelCredentials());
    core_ = daemon::StartedService::NewStub(channel_);
    control_ = tamrik::TamrikControl::NewStub(channel_);
  }

  std::string socket_path_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<daemon::StartedService::Stub> core_;
  std::unique_ptr<tamrik::TamrikControl::Stub> control_;
  std::chrono::system_clock::time_point deadline_;
};

// Only the service status is required. The three calls after it are optional: when one fails, its
// part stays unset and its lines are missing from the report, with no error.
Error ShowStatus(Client& client) {
  ctl::StatusReport report;
  grpc::Status st = client.First(
      [&](grpc::ClientContext* ctx) { return client.Core().SubscribeServiceStatus(ctx, Empty()); }, &report.service);
  if (!st.ok()) return RPCError(st);
  daemon::SystemProxyStatus proxy;
  if (client.Core().GetSystemProxyStatus(client.Call().get(), Empty(), &proxy).ok()) report.system_proxy = proxy;
  daemon::StartedAt started;
  if (client.Core().GetStartedAt(client.Call().get(), Empty(), &started).ok())
    report.started_at_ms = started.startedat();
  tamrik::Settings settings;
  if (client.Control().GetSettings(client.Call().get(), Empty(), &settings).ok()) report.settings = settings;
  std::fputs(ctl::FormatStatus(report).c_str(), stdout);
  return {};
}

Error Groups(Client& client) {
  daemon::Groups groups;
  grpc::Status st =
      client.First([&](grpc::ClientContext* ctx) { return client.Core().SubscribeGroups(ctx, Empty()); }, &groups);
  if (!st.ok()) return RPCError(st);
  // Having no groups is not a failure: the hint goes to stderr, so a script reading stdout gets
  // empty output.
  if (groups.group_size() == 0) {
    std::fputs(ctl::kNoGroups, stderr);
    return {};
  }
  std::fputs(ctl::FormatGroups(groups).c_str(), stdout);
  return {};
}

Error Connections(Client& client) {
  daemon::SubscribeConnectionsRequest request;
  request.set_interval(1000);
  daemon::ConnectionEvents events;
  grpc::Status st = client.First(
      [&](grpc::ClientContext* ctx) { return client.Core().SubscribeConnections(ctx, request); }, &events);
  if (!st.ok()) return RPCError(st);
  std::fputs(ctl::FormatConnections(events).c_str(), stdout);
  return {};
}

Error Latency(Client& client) {
  tamrik::LatencyReport report;
  grpc::Status st = client.Control().MeasureLatency(client.Call().get(), Empty(), &report);
  if (!st.ok()) return RPCError(st);
  std::fputs(ctl::FormatLatency(report).c_str(), stdout);
  return {};
}

// The file is read and decoded in full before the channel is used, so a bad list sends nothing.
// The second argument is optional; without it the selected field stays unset. The request asks to
// connect as well, unlike "mode" below.
Error SetGateways(Client& client, const std::vector<std::string>& args) {
  if (args.empty()) return Error::New(kSetGatewaysUsage);
  auto text = ReadFile(args[0]);
  if (!text) return text.error();
  auto gateways = DecodeGatewayList(*text);
  if (!gateways) return Error::New("parse " + args[0] + ": " + gateways.error().Text());
  tamrik::SetGatewaysRequest request;
  for (const auto& gateway : *gateways) *request.add_gateways() = ToProto(gateway);
  request.set_connect(true);
  if (args.size() > 1) request.set_selected(args[1]);
  Empty reply;
  grpc::Status st = client.Control().SetGateways(client.Call().get(), request, &reply);
  if (!st.ok()) return RPCError(st);
  std::printf("pushed %zu gateways\n", gateways->size());
  return {};
}

// A call whose reply is empty; `done` is printed after it succeeded.
Error Unary(const grpc::Status& st, const std::string& done = "") {
  // The call has already been made by the time this runs, as it is evaluated as the argument; only
  // its outcome is handled here.
  if (!st.ok()) return RPCError(st);
  if (!done.empty()) std::fputs(done.c_str(), stdout);
  return {};
}

// Exactly one argument, in lower case: "ON", or "on" followed by another word, returns the usage
// text as the error.
Result<bool> OnOff(const std::vector<std::string>& args, const char* usage) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return Error::New(usage);
  return args[0] == "on";
}

// Each branch checks its arguments before it touches a stub. Commands that take none ignore extra
// words, so "status x" behaves like "status". Calls go to one of two services: Core() for the core
// itself, Control() for what the helper stores and for "connect".
Error Run(Client& client, const std::string& command, const std::vector<std::string>& args) {
  Empty reply;
  if (command == "status") return ShowStatus(client);
  if (command == "groups") return Groups(client);
  if (command == "connections") return Connections(client);
  if (command == "latency") return Latency(client);
  if (command == "set-gateways") return SetGateways(client, args);
  if (command == "select") {
    if (args.size() != 2) return Error::New("usage: ctl select <groupTag> <outboundTag>");
    daemon::SelectOutboundRequest request;
    request.set_grouptag(args[0]);
    request.set_outboundtag(args[1]);
    return Unary(client.Core().SelectOutbound(client.Call().get(), request, &reply),
                 "selected " + args[1] + " in " + args[0] + "\n");
  }
  if (command == "urltest") {
    daemon::URLTestRequest request;
    // The tag is optional; without it the request goes out with an empty one.
    if (!args.empty()) request.set_outboundtag(args[0]);
    return Unary(client.Core().URLTest(client.Call().get(), request, &reply));
  }
  if (command == "proxy") {
    auto on = OnOff(args, "usage: ctl proxy <on|off>");
    if (!on) return on.error();
    daemon::SetSystemProxyEnabledRequest request;
    request.set_enabled(*on);
    return Unary(client.Core().SetSystemProxyEnabled(client.Call().get(), request, &reply));
  }
  if (command == "clash-mode") {
    if (args.size() != 1) return Error::New("usage: ctl clash-mode <rule|global>");
    daemon::ClashMode request;
    request.set_mode(args[0]);
    return Unary(client.Core().SetClashMode(client.Call().get(), request, &reply),
                 "clash mode set to " + args[0] + "\n");
  }
  if (command == "connect") return Unary(client.Control().StartCore(client.Call().get(), Empty(), &reply));
  if (command == "mode") {
    // The mode is checked here, while "clash-mode" above passes its word on unchecked and leaves
    // the verdict to the service.
    if (args.size() != 1 || (args[0] != "proxy" && args[0] != "tun")) return Error::New("usage: ctl mode <proxy|tun>");
    tamrik::SetModeRequest request;
    request.set_mode(args[0]);
    request.set_connect(false);
    return Unary(client.Control().SetMode(client.Call().get(), request, &reply));
  }
  if (command == "autoconnect") {
    auto on = OnOff(args, "usage: ctl autoconnect <on|off>");
    if (!on) return on.error();
    tamrik::SetAutoConnectRequest request;
    request.set_enabled(*on);
    return Unary(client.Control().SetAutoConnect(client.Call().get(), request, &reply));
  }
  if (command == "reload") return Unary(client.Core().ReloadService(client.Call().get(), Empty(), &reply));
  if (command == "stop") return Unary(client.Core().StopService(client.Call().get(), Empty(), &reply));
  return Error::New("unknown ctl command: " + command);
}

}  // namespace

Error CmdCtl(const std::vector<std::string>& args) {
  FlagSet fs("ctl");
  std::string* socket = fs.String("socket", std::string(platform::kPipePrefix) + "corvane-helper",
                                  "control socket to connect to");
  // A parse failure ends the process here instead of returning: code 0 when help was asked for, 2
  // for a wrong flag.
  if (Error err = fs.Parse(args)) std::exit(err.Is(ErrHelp()) ? 0 : 2);
  const auto& rest = fs.Args();
  // Also guards rest[0] and rest.begin() + 1 below, which need at least one word.
  if (rest.empty()) return Error::New(kCtlUsage);

  std::string path;
  // A name with the pipe prefix is translated to the socket path behind it; anything else is taken
  // as a file path, relative to the current directory. The file need not exist for this step.
  if (socket->starts_with(platform::kPipePrefix)) {
    auto resolved = platform::PipeSocketPath(*socket);
    if (!resolved) return resolved.error();
    path = *resolved;
  } else {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*socket, ec);
    if (ec) return Error::New(ec.message());
    path = absolute.string();
  }
  // The deadline starts counting here, after flags and path are settled; reading a gateway file
  // later does use up part of it.
  Client client(path);
  return Run(client, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
}

}  // namespace corvane
