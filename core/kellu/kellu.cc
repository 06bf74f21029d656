/*
 * Builds a proxy core from a configuration document, starts it by stages and tears it down. Build
 * gathers the components in a Parts record and registers the shared ones in the context's registry
 * as it goes, so that later constructors can find earlier ones there; New wraps it and cleans the
 * registry after a failure. PreStart and Start both run StartCore and close the core if it fails.
 * Close shuts down the components, then the logger, then drops what the core registered, and does
 * so once.
 */
#include "core/kellu/kellu.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "core/adapter/clash_server.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/manager_util.h"
#include "core/certificate/store.h"
#include "core/common/network/task_group.h"
#include "core/common/service/registry.h"
#include "core/common/taskmonitor/monitor.h"
#include "core/experimental/clashapi/mode_list.h"
#include "core/kellu/debug.h"
#include "core/kellu/hooks.h"
#include "core/kellu/services.h"
#include "core/protocol/direct/outbound.h"
#include "core/route/conn.h"
#include "core/route/rule/rule_set.h"
#include "core/route/rule/rules.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/tls/fragment.h"

namespace quorlane::kellu {

// Carries the components from Build to the constructor, which moves them out. An early return from
// Build destroys this record, but the registry still holds references to the shared components,
// which is why New has to clear that too.
struct Kellu::Parts {
  quorlane::Context ctx;
  taskmonitor::TimePoint created_at;
  log::FactoryPtr log_factory;
  std::shared_ptr<route::NetworkManager> network;
  std::shared_ptr<adapter::endpoint::Manager> endpoint;
  std::shared_ptr<adapter::inbound::Manager> inbound;
  std::shared_ptr<adapter::outbound::Manager> outbound;
  std::shared_ptr<adapter::service::Manager> service;
  std::shared_ptr<dns::TransportManager> dns_transport;
  std::shared_ptr<dns::Router> dns_router;
  std::shared_ptr<adapter::ConnectionManager> connection;
  std::shared_ptr<route::Router> router;
  std::vector<adapter::NamedService> internal_service;
  // What the caller had registered before the core was built; Close keeps it.
  std::vector<std::type_index> caller_services;
};

namespace {

// The connection manager as a staged component.
class ConnectionManager final : public adapter::Lifecycle {
 public:
  explicit ConnectionManager(std::shared_ptr<adapter::ConnectionManager> manager) : manager_(std::move(manager)) {}
  // The manager takes the stage as a plain int, so the enum is converted here; this is what lets
  // it stand in the same staged lists as the other components.
  Error Start(adapter::StartStage stage) override { return manager_->Start(static_cast<int>(stage)); }
  Error Close() override { return manager_->Close(); }

 private:
  std::shared_ptr<adapter::ConnectionManager> manager_;
};

// An untagged entry is known by its position, counted from 0 within its own section: the third
// outbound without a tag becomes "2" if it stands at index 2, whatever the inbounds are called.
std::string IndexTag(const std::string& tag, size_t index) { return tag.empty() ? std::to_string(index) : tag; }

// A context whose connection metadata names `tag` as the outbound.
quorlane::Context WithOutboundTag(const quorlane::Context& ctx, const std::string& tag) {
  // Works on a copy of the metadata already in the context, so its other fields carry over while
  // the object held by the caller's context keeps its own outbound.
  adapter::InboundContext metadata;
  if (auto existing = ctx.Value<adapter::InboundContext>()) metadata = *existing;
  metadata.outbound = tag;
  return ctx.WithValue(std::make_shared<adapter::InboundContext>(std::move(metadata)));
}

template <typename Registry>
Error RequireRegistry(const quorlane::Context& ctx, const char* text) {
  return service::FromContext<Registry>(ctx) ? Error{} : Error::New(text);
}

// A section that asks for nothing beyond the default counts as no section: with store "system" or
// empty, and no certificates, files or directories, the result is false and Build registers no
// store.
bool CertificateStoreWanted(const std::optional<option::CertificateOptions>& options) {
  if (!options) return false;
  return (!options->store.empty() && options->store != "system") || !options->certificate.empty() ||
         !options->certificate_path.empty() || !options->certificate_directory_path.empty();
}

// The DNS section's servers, "final" and rules, read through whatever shape
// its record has in this build.
template <typename DNS>
std::string DNSFinal(const DNS& dns) {
  // The test is settled at compile time for the given type, so a record without a `final` member
  // still compiles and yields an empty string.
  if constexpr (requires { dns.final; })
    return dns.final;
  else
    return {};
}

template <typename DNS>
Error CreateDNSServers(const quorlane::Context& ctx, log::ObservableFactory& factory, dns::TransportManager& manager,
                       const DNS& dns) {
  if constexpr (requires { dns.servers; }) {
    for (size_t i = 0; i < dns.servers.size(); ++i) {
      const auto& server = dns.servers[i];
      std::string tag = IndexTag(server.tag, i);
      // The logger is named by tag but the error below by index: a "udp" server at index 1 tagged
      // "home" logs as "dns/udp[home]", and its failure reads "initialize DNS server[1]".
      auto logger = factory.NewLogger(fmt::format("dns/{}[{}]", server.type, tag));
      if (Error err = manager.Create(ctx, logger, tag, server.type, server.options))
        return Wrap(fmt::format("initialize DNS server[{}]", i), err);
    }
  }
  return {};
}

// Called from a catch handler, so the frames shown are those of Start and its callers; the stack
// of the throw has been unwound by then. The frames go straight to the descriptor, and since
// stderr is unbuffered they come out between the two printed lines.
void ReportEarlyStartFault(const Error& start_error, const char* fault) {
  std::fprintf(stderr, "%s\n", start_error.Text().c_str());
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::fprintf(stderr, "panic on early start: %s\n", fault);
}

}  // namespace

// The logger is taken from the member log_factory_, as the parameter has been moved from by then.
// Members are initialized in the order of their declaration, so log_factory_ must stay declared
// ahead of logger_.
Kellu::Kellu(Parts parts)
    : ctx_(std::move(parts.ctx)),
      created_at_(parts.created_at),
      log_factory_(std::move(parts.log_factory)),
      logger_(log_factory_->Logger()),
      network_(std::move(parts.network)),
      endpoint_(std::move(parts.endpoint)),
      inbound_(std::move(parts.inbound)),
      outbound_(std::move(parts.outbound)),
      service_(std::move(parts.service)),
      dns_transport_(std::move(parts.dns_transport)),
      dns_router_(std::move(parts.dns_router)),
      connection_(std::move(parts.connection)),
      router_(std::move(parts.router)),
      internal_service_(std::move(parts.internal_service)),
      caller_services_(std::move(parts.caller_services)) {}

namespace {

// Creates everything and starts nothing. The first failure returns at once and leaves its
// registrations behind for New to undo. The order of the steps matters, since most constructors
// receive just the context and can reach earlier components through its registry.
Result<std::shared_ptr<Kellu>> Build(Options options, std::vector<std::type_index> caller_services) {
  Kellu::Parts parts;
  parts.caller_services = std::move(caller_services);
  // Two clocks on purpose: created_at comes from the task monitor's clock, which the start
  // messages read again to get the elapsed time, while base_time is wall time for the log factory.
  parts.created_at = taskmonitor::CurrentClock().Now();
  const auto base_time = std::chrono::system_clock::now();
  // New clears the registry it took from this same context, so the registrations below have to
  // land in that one.
  quorlane::Context ctx = service::ContextWithRegistry(options.context);
  const option::Options& doc = options.options;

  // All five are checked before the first registration below, each with its own message, so the
  // pointers fetched afterwards are known to be set.
  QL_RETURN_IF_ERROR(RequireRegistry<adapter::EndpointRegistry>(ctx, "missing endpoint registry in context"));
  QL_RETURN_IF_ERROR(RequireRegistry<adapter::InboundRegistry>(ctx, "missing inbound registry in context"));
  QL_RETURN_IF_ERROR(RequireRegistry<adapter::OutboundRegistry>(ctx, "missing outbound registry in context"));
  QL_RETURN_IF_ERROR(RequireRegistry<adapter::DNSTransportRegistry>(ctx, "missing DNS transport registry in context"));
  QL_RETURN_IF_ERROR(RequireRegistry<adapter::ServiceRegistry>(ctx, "missing service registry in context"));
  auto endpoint_registry = service::FromContext<adapter::EndpointRegistry>(ctx);
  auto inbound_registry = service::FromContext<adapter::InboundRegistry>(ctx);
  auto outbound_registry = service::FromContext<adapter::OutboundRegistry>(ctx);
  auto dns_registry = service::FromContext<adapter::DNSTransportRegistry>(ctx);
  auto service_registry = service::FromContext<adapter::ServiceRegistry>(ctx);

  // A pause manager brought by the caller is kept and, being in the snapshot New took, also stays
  // registered after Close. One made here is dropped with the core's own services.
  if (!service::FromContext<PauseManager>(ctx)) service::Register<PauseManager>(ctx, std::make_shared<PauseManager>());

  const option::ExperimentalOptions experimental = doc.experimental.value_or(option::ExperimentalOptions{});
  QL_RETURN_IF_ERROR(ApplyDebugOptions(experimental.debug.value_or(option::DebugOptions{})));

  // A platform log writer forces both the cache file and the controller, even where the document
  // leaves out their sections or disables the cache file; a missing section is then replaced by
  // default options.
  const bool platform = options.platform_log_writer != nullptr;
  const bool need_cache_file = (experimental.cache_file && experimental.cache_file->enabled) || platform;
  const bool need_clash_api = experimental.clash_api.has_value() || platform;
  const bool need_v2ray_api = experimental.v2ray_api && !experimental.v2ray_api->listen.empty();

  log::Options log_options;
  log_options.ctx = ctx;
  log_options.options = doc.log.value_or(option::LogOptions{});
  // The controller is handed this same factory further down, so the factory must be made
  // observable before it is known whether the controller can be created.
  log_options.observable = need_clash_api;
  log_options.base_time = base_time;
  log_options.platform_writer = options.platform_log_writer;
  auto factory = log::New(std::move(log_options));
  if (!factory) return Wrap("create log factory", factory.error());
  parts.log_factory = *factory;
  log::ObservableFactory& logs = *parts.log_factory;

  if (CertificateStoreWanted(doc.certificate)) {
    auto store = certificate::NewStore(ctx, logs.NewLogger("certificate"), *doc.certificate);
    if (!store) return store.error();
    // One object under two types, so it can be looked up as either. It is also the first internal
    // service, and therefore the first of them to be started and closed.
    service::Register<certificate::Store>(ctx, *store);
    service::Register<adapter::RootPoolSource>(ctx, *store);
    parts.internal_service.push_back({"certificate", *store});
  }

  const option::RouteOptions route_options = doc.route.value_or(option::RouteOptions{});
  const option::DNSOptions dns_options = doc.dns.value_or(option::DNSOptions{});

  // The endpoint manager comes first because the inbound and outbound managers take it, and the
  // outbound manager comes before the DNS transport manager for the same reason.
  parts.endpoint = std::make_shared<adapter::endpoint::Manager>(logs.NewLogger("endpoint"), endpoint_registry);
  parts.inbound =
      std::make_shared<adapter::inbound::Manager>(logs.NewLogger("inbound"), inbound_registry, parts.endpoint);
  parts.outbound = std::make_shared<adapter::outbound::Manager>(logs.NewLogger("outbound"), outbound_registry,
                                                                parts.endpoint, route_options.final);
  parts.dns_transport = std::make_shared<dns::TransportManager>(logs.NewLogger("dns/transport"), dns_registry,
                                                                parts.outbound, DNSFinal(dns_options));
  parts.service = std::make_shared<adapter::service::Manager>(logs.NewLogger("service"), service_registry);
  // The managers have to be registered before the routers and the network manager are made, as
  // those are given the context and not the managers themselves.
  service::Register<adapter::EndpointManager>(ctx, parts.endpoint);
  service::Register<adapter::InboundManager>(ctx, parts.inbound);
  service::Register<adapter::OutboundManager>(ctx, parts.outbound);
  service::Register<adapter::DNSTransportManager>(ctx, parts.dns_transport);
  service::Register<adapter::ServiceManager>(ctx, parts.service);

  parts.dns_router = dns::NewRouter(ctx, logs, dns_options, rule::NewDNSRule);
  service::Register<adapter::DNSRouter>(ctx, parts.dns_router);

  auto network = route::NewNetworkManager(ctx, logs.NewLogger("network"), route_options, dns_options);
  if (!network) return Wrap("initialize network manager", network.error());
  parts.network = *network;
  service::Register<adapter::NetworkManager>(ctx, parts.network);

  route::ConnectionManagerOptions connection_options;
  connection_options.log = [logger = logs.NewLogger("connection")](route::LogLevel level, const quorlane::Context& c,
                                                                   const std::string& text) {
    // The level is cast by number, so route::LogLevel and log::Level must keep matching values.
    // Lines below the logger's level are dropped here.
    auto l = static_cast<log::Level>(level);
    if (logger->Wants(l)) logger->Log(c, l, text);
  };
  connection_options.tls_fragment = tlsfragment::NewConn;
  parts.connection = std::make_shared<route::ConnectionManager>(std::move(connection_options));
  service::Register<adapter::ConnectionManager>(ctx, parts.connection);

  parts.router = route::NewRouter(ctx, logs, route_options, dns_options, rule::NewRule);
  // The factory has to be in place before Initialize, which is handed the rule sets.
  parts.router->SetRuleSetFactory(rule::NewRuleSet);
  service::Register<adapter::Router>(ctx, parts.router);
  if (Error err = parts.router->Initialize(route_options.rules, route_options.rule_set))
    return Wrap("initialize router", err);

  const bool ntp_enabled = doc.ntp && doc.ntp->enabled;
  // The wrapper is registered while still empty, ahead of the DNS servers and the configured
  // entries, because the NTP client itself comes last. Components can hold the wrapper from the
  // beginning, and Set fills it once the client exists.
  std::shared_ptr<TimeServiceWrapper> time_service;
  if (ntp_enabled) {
    time_service = std::make_shared<TimeServiceWrapper>();
    service::Register<TimeServiceWrapper>(ctx, time_service);
  }

  // The servers are created first, so the transport manager already holds them when the DNS router
  // reads its options.
  QL_RETURN_IF_ERROR(CreateDNSServers(ctx, logs, *parts.dns_transport, dns_options));
  if (Error err = parts.dns_router->Initialize(dns_options)) return Wrap("initialize dns router", err);

  adapter::RouterPtr router = parts.router;
  for (size_t i = 0; i < doc.endpoints.size(); ++i) {
    const auto& entry = doc.endpoints[i];
    std::string tag = IndexTag(entry.tag, i);
    auto logger = logs.NewLogger(fmt::format("endpoint/{}[{}]", entry.type, tag));
    // Endpoints and outbounds get a context that names themselves as the outbound: an untagged
    // endpoint at index 1 sees metadata.outbound as "1". Inbounds and services get the plain
    // context.
    if (Error err = parts.endpoint->Create(WithOutboundTag(ctx, tag), router, logger, tag, entry.type, entry.options))
      return Wrap(fmt::format("initialize endpoint[{}]", i), err);
  }
  for (size_t i = 0; i < doc.inbounds.size(); ++i) {
    const auto& entry = doc.inbounds[i];
    std::string tag = IndexTag(entry.tag, i);
    auto logger = logs.NewLogger(fmt::format("inbound/{}[{}]", entry.type, tag));
    if (Error err = parts.inbound->Create(ctx, router, logger, tag, entry.type, entry.options))
      return Wrap(fmt::format("initialize inbound[{}]", i), err);
  }
  for (size_t i = 0; i < doc.outbounds.size(); ++i) {
    const auto& entry = doc.outbounds[i];
    std::string tag = IndexTag(entry.tag, i);
    auto logger = logs.NewLogger(fmt::format("outbound/{}[{}]", entry.type, tag));
    if (Error err = parts.outbound->Create(WithOutboundTag(ctx, tag), router, logger, tag, entry.type, entry.options))
      return Wrap(fmt::format("initialize outbound[{}]", i), err);
  }
  for (size_t i = 0; i < doc.services.size(); ++i) {
    const auto& entry = doc.services[i];
    std::string tag = IndexTag(entry.tag, i);
    auto logger = logs.NewLogger(fmt::format("service/{}[{}]", entry.type, tag));
    if (Error err = parts.service->Create(ctx, logger, tag, entry.type, entry.options))
      return Wrap(fmt::format("initialize service[{}]", i), err);
  }

  // What is handed over is a way to make the outbound, not the outbound. The lambda owns copies of
  // the context, router pointer and logger, so it can still be called after Build has returned.
  parts.outbound->Initialize([ctx, router, logger = logs.NewLogger("outbound/direct")]() {
    return direct::NewOutbound(ctx, router, logger, "direct", option::DirectOutboundOptions{});
  });
  // Same scheme for DNS: type and tag are both "local", and the options are made by the registry
  // for that type instead of being read from the document.
  parts.dns_transport->Initialize([ctx, dns_registry, logger = logs.NewLogger("dns/local")]() {
    return dns_registry->CreateDNSTransport(ctx, logger, "local", "local", dns_registry->CreateOptions("local"));
  });

  if (need_cache_file) {
    // An empty hook is skipped without an error, unlike the controller and NTP hooks below, which
    // fail the build. The cache file precedes the controller so that its own registration is in
    // place when the controller is constructed.
    if (auto constructor = GetCacheFileConstructor()) {
      auto cache_file = constructor(ctx, experimental.cache_file.value_or(option::CacheFileOptions{}));
      if (!cache_file) return cache_file.error();
      parts.internal_service.push_back({"cache-file", *cache_file});
    }
  }

  if (need_clash_api) {
    option::ClashAPIOptions clash_options = experimental.clash_api.value_or(option::ClashAPIOptions{});
    // Replaces whatever list the options carried with one worked out from the whole document.
    clash_options.ModeList = clashapi::CalculateClashModeList(doc);
    auto constructor = GetClashServerConstructor();
    if (!constructor) return Wrap("create clash-server", adapter::ErrInvalid());
    auto server = constructor(ctx, parts.log_factory, std::move(clash_options));
    if (!server) return Wrap("create clash-server", server.error());
    // The same object plays three parts: a tracker for the router, a service to look up in the
    // registry, and an internal service that goes through the stages.
    parts.router->AppendTracker(*server);
    service::Register<adapter::ClashServer>(ctx, *server);
    parts.internal_service.push_back({"clash server", *server});
  }

  if (need_v2ray_api) {
    // Called without a test for emptiness because this hook starts with a default, whose error
    // then fails the build with its own text.
    auto server = GetV2RayServerConstructor()(logs.NewLogger("v2ray-api"), *experimental.v2ray_api);
    if (!server) return Wrap("create v2ray-server", server.error());
    parts.internal_service.push_back({"v2ray server", *server});
  }

  if (ntp_enabled) {
    const option::NTPOptions& ntp = *doc.ntp;
    auto dialer = dialer::NewWithOptions(ctx, ntp, ntp.ServerIsDomain());
    if (!dialer) return Wrap("create NTP service", dialer.error());
    auto constructor = GetNTPServiceConstructor();
    if (!constructor) return Wrap("create NTP service", Error::New("NTP client is not available in this build"));
    NTPClientOptions client;
    client.dialer = *dialer;
    client.logger = logs.NewLogger("ntp");
    client.server = ntp.Build();
    client.interval = ntp.interval.value;
    client.write_to_system = ntp.write_to_system;
    auto service = constructor(ctx, std::move(client));
    if (!service) return Wrap("create NTP service", service.error());
    // The wrapper is set here because it was created under the same ntp_enabled condition.
    // Components that already hold it reach the client from now on.
    time_service->Set(*service);
    parts.internal_service.push_back({"ntp service", *service});
  }

  // Needed by the finished core to find the registry again when it releases its services.
  parts.ctx = ctx;
  return std::make_shared<Kellu>(std::move(parts));
}

}  // namespace

Result<std::shared_ptr<Kellu>> New(Options options) {
  options.context = service::ContextWithRegistry(options.context);
  // Taken before options is moved into Build, as the failure path below still needs the registry.
  auto registry = options.context.Value<service::Registry>();
  // The snapshot must precede Build, which adds types of its own. It serves twice: here to undo a
  // failed build, and in the core, which keeps a copy for Close and the destructor.
  auto caller_services = registry->Registered();
  auto core = Build(std::move(options), caller_services);
  // A core that failed to build leaves the caller's registry as it found it.
  if (!core) registry->ClearExcept(caller_services);
  return core;
}

Error Kellu::PreStart() {
  Error err = StartCore(true);
  // The caller receives the start error; whatever Close reports is dropped.
  if (err) {
    (void)Close();
    return err;
  }
  logger_->Info("quorlane pre-started (", adapter::FormatSeconds(taskmonitor::CurrentClock().Now() - created_at_),
                "s)");
  return {};
}

Error Kellu::Start() {
  Error err = StartCore(false);
  if (err) {
    // An exception thrown while closing a half-started core is caught and printed together with
    // the start error, so that Start still returns the error that came first.
    try {
      (void)Close();
    } catch (const std::exception& fault) {
      ReportEarlyStartFault(err, fault.what());
    } catch (...) {
      ReportEarlyStartFault(err, "unknown fault");
    }
    return err;
  }
  logger_->Info("quorlane started (", adapter::FormatSeconds(taskmonitor::CurrentClock().Now() - created_at_), "s)");
  return {};
}

// Takes the components through the stages list by list, each list in the order written. The first
// error returns straight away and nothing is undone here; closing is left to PreStart and Start.
Error Kellu::StartCore(bool pre_start_only) {
  using adapter::StartStage;
  using List = std::vector<adapter::NamedService>;
  // The names of the core's parts in stage lines.
  const adapter::NamedService network{"networkmanager", network_};
  const adapter::NamedService dns_transport{"transportmanager", dns_transport_};
  const adapter::NamedService dns_router{"router", dns_router_};
  const adapter::NamedService connection{"connectionmanager", std::make_shared<ConnectionManager>(connection_)};
  const adapter::NamedService router{"router", router_};
  const adapter::NamedService outbound{"manager", outbound_};
  const adapter::NamedService inbound{"manager", inbound_};
  const adapter::NamedService endpoint{"manager", endpoint_};
  const adapter::NamedService service{"manager", service_};
  {
    taskmonitor::Monitor monitor(*logger_, std::chrono::seconds(10));
    monitor.Start("start logger");
    Error err = log_factory_->Start();
    // Finish comes before the error is looked at, so the watch on this task also ends when the
    // logger fails to start.
    monitor.Finish();
    if (err) return Wrap("start logger", err);
  }
  log::Logger& logger = *logger_;
  // Internal services lead this first stage, in the order Build added them; in the last two stages
  // they follow the core's own parts instead.
  QL_RETURN_IF_ERROR(adapter::StartNamed(logger, StartStage::kInitialize, internal_service_));
  QL_RETURN_IF_ERROR(adapter::Start(
      logger, StartStage::kInitialize,
      List{network, dns_transport, dns_router, connection, router, outbound, inbound, endpoint, service}));
  // The outbound side, DNS, network and routing start ahead of the inbounds, endpoints and
  // services, so what carries traffic is up before what brings it in.
  QL_RETURN_IF_ERROR(adapter::Start(logger, StartStage::kStart,
                                    List{outbound, dns_transport, dns_router, network, connection, router}));
  // A pre-start ends in the middle of the kStart stage: internal services, inbounds, endpoints and
  // services have been through kInitialize only.
  if (pre_start_only) return {};
  QL_RETURN_IF_ERROR(adapter::StartNamed(logger, StartStage::kStart, internal_service_));
  QL_RETURN_IF_ERROR(adapter::Start(logger, StartStage::kStart, List{inbound, endpoint, service}));
  QL_RETURN_IF_ERROR(adapter::Start(
      logger, StartStage::kPostStart,
      List{outbound, network, dns_transport, dns_router, connection, router, inbound, endpoint, service}));
  QL_RETURN_IF_ERROR(adapter::StartNamed(logger, StartStage::kPostStart, internal_service_));
  QL_RETURN_IF_ERROR(adapter::Start(
      logger, StartStage::kFinishStart,
      List{network, dns_transport, dns_router, connection, router, outbound, inbound, endpoint, service}));
  QL_RETURN_IF_ERROR(adapter::StartNamed(logger, StartStage::kFinishStart, internal_service_));
  return {};
}

Error Kellu::Close() {
  // Test and set are one atomic step, so of two threads closing at once a single one does the
  // work. The other returns immediately, possibly before the teardown has finished.
  if (done_.exchange(true)) return ErrClosed();
  std::vector<Error> errors;
  auto close = [&](const std::string& name, adapter::Lifecycle& component) {
    std::string text = "close " + name;
    adapter::Elapsed elapsed(*logger_, text);
    // The result is stored on success as well, so this relies on Wrap keeping an empty error
    // empty. A failed step does not stop those after it.
    errors.push_back(Wrap(text, component.Close()));
  };
  ConnectionManager connection(connection_);
  // What brings traffic in closes before the outbounds, router, DNS and network that carry it; the
  // network manager is last because the others may still use it while they shut down.
  close("service", *service_);
  close("endpoint", *endpoint_);
  close("inbound", *inbound_);
  close("outbound", *outbound_);
  close("router", *router_);
  close("connection", connection);
  close("dns-router", *dns_router_);
  close("dns-transport", *dns_transport_);
  close("network", *network_);
  // Closed in the order they were added, not in reverse: a certificate store goes first and the
  // NTP client last.
  for (const auto& named : internal_service_) {
    std::string text = "close " + named.name;
    adapter::Elapsed elapsed(*logger_, text);
    errors.push_back(Wrap(text, named.service->Close()));
  }
  {
    // The logger goes after all other components, since the timer of each step above is tied to
    // it.
    adapter::Elapsed elapsed(*logger_, "close logger");
    errors.push_back(Wrap("close logger", log_factory_->Close()));
  }
  // Has to wait until the components are closed, as one may still look up a shared service while
  // shutting down.
  ReleaseServices();
  // Threads whose owners ended on the threads themselves, in this core or
  // an earlier one.
  network::JoinHandedOverThreads();
  return Join(std::move(errors));
}

Kellu::~Kellu() { ReleaseServices(); }

void Kellu::ReleaseServices() {
  // Selection is by type, not by who registered: what stays are the types present when New took
  // its snapshot. A context without a registry is left alone.
  if (auto registry = ctx_.Value<service::Registry>()) registry->ClearExcept(caller_services_);
}

}  // namespace quorlane::kellu
