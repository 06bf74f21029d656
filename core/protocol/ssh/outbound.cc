/*
 * Sends TCP dials through channels of one shared SSH client. DialContext gets the client from
 * Connect, where one dial does the connecting while others queue, and then opens a channel on it.
 * Watch forgets the client once its connection ends, and CloseClient does so on request. The mutex
 * mu_ guards client_, connecting_ and waiters_, and is not held during the dial or handshake.
 * NewOutbound turns the options into a ClientConfig and checks the keys before any connection is
 * made.
 */
#include "core/protocol/ssh/outbound.h"

#include <fstream>
#include <sstream>

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/expand_env.h"
#include "core/common/log/logger.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/protocol/ssh/wire/keys.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::ssh {

Outbound::Outbound(Context ctx, adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
                   network::DialerPtr dialer, network::Socksaddr server, ClientConfig config)
    : AdaptedOutbound("ssh", std::move(tag), {"tcp"}, std::move(dependencies)),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      config_(std::move(config)) {}

Outbound::~Outbound() { (void)CloseClient(); }

network::Task<Result<std::shared_ptr<Client>>> Outbound::Connect() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (client_ && !client_->Ended()) co_return client_;
    if (!connecting_) break;
    // The waiter lives in this coroutine's frame and waiters_ holds only a pointer to it, so the
    // frame must stay until the connecting dial wakes it.
    mux::Waiter waiter;
    waiters_.push_back(&waiter);
    (void)co_await waiter.Wait(lock);  // the loop reads the state again
    // Wait comes back without the lock, which must be held again before client_ and connecting_
    // are read.
    lock.lock();
  }
  // Set before the lock is released, so that a dial arriving meanwhile queues instead of opening a
  // second connection.
  connecting_ = true;
  lock.unlock();
  Result<std::shared_ptr<Client>> result = Error::New("not connected");
  if (auto conn = co_await dialer_->DialContext(ctx_, "tcp", server_); !conn) {
    result = conn.error();
  } else if (auto client = co_await Client::Connect(std::move(*conn), config_, tasks_); !client) {
    result = Wrap("connect to ssh server", client.error());
  } else {
    result = std::move(*client);
  }
  lock.lock();
  connecting_ = false;
  // Waiters are woken after a failure too. If dials A, B and C overlap and A fails, B or C finds
  // no client and no connect under way, and makes its own attempt while the other queues again.
  for (mux::Waiter* w : waiters_) w->Wake();
  waiters_.clear();
  if (result) {
    client_ = *result;
    // Runs in the task group, so that Close can wait for it along with the client's loops.
    tasks_->Spawn(client_->GetExecutor(), Watch(client_));
  }
  co_return result;
}

network::Task<void> Outbound::Watch(std::shared_ptr<Client> client) {
  co_await client->Wait();
  (void)client->Close();
  std::lock_guard lock(mu_);
  // By now CloseClient may have dropped this client and a later dial stored a new one; the
  // comparison keeps that new one in place.
  if (client_ == client) client_.reset();
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  logger_->InfoContext(child, "outbound connection to ", Escape(destination.String()));
  // Channels here are "direct-tcpip" streams, so other networks are refused before a connection is
  // opened for them.
  if (!network::IsTCPNetwork(network)) co_return Error::New("unsupported protocol: " + network);
  auto client = co_await Connect();
  if (!client) co_return client.error();
  // The server resolves names: the host goes as it stands.
  co_return co_await (*client)->OpenChannel(destination.AddrString(), destination.Port());
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context, network::Socksaddr) {
  co_return network::ErrInvalidArgument();
}

quorlane::Error Outbound::CloseClient() {
  std::lock_guard lock(mu_);
  if (!client_) return {};
  // Dropped at once, so that the next dial does not take the closing one.
  quorlane::Error err = client_->Close();
  client_.reset();
  return err;
}

void Outbound::InterfaceUpdated() { (void)CloseClient(); }

// The client is closed before the group is waited for, because its loops and Watch run until the
// connection ends.
quorlane::Error Outbound::Close() {
  quorlane::Error err = CloseClient();
  (void)tasks_->Wait();
  return err;
}

namespace {

Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Wrap("read private key", SysError("open " + path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Wrap("read private key", SysError("read " + path, errno));
  return text.str();
}

// Puts newlines between entries but none after the last, so a key may be given as a list of its
// lines.
std::string JoinKeyLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SSHOutboundOptions options) {
  // An unset port is 0 and becomes 22, the standard SSH port.
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port ? options.server_port : 22);
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> dependencies;
  if (!options.detour.empty()) dependencies.push_back(options.detour);

  ClientConfig config;
  config.user = options.user.empty() ? "root" : options.user;
  config.host_key_algorithms = options.host_key_algorithms;
  config.client_version = options.client_version.empty() ? RandomClientVersion() : options.client_version;
  config.password = options.password;
  if (!options.private_key.empty()) {
    config.private_key = JoinKeyLines(options.private_key);
  } else if (!options.private_key_path.empty()) {
    QL_ASSIGN_OR_RETURN(config.private_key, ReadKeyFile(ExpandEnv(options.private_key_path)));
  }
  if (!config.private_key.empty()) {
    config.private_key_passphrase = options.private_key_passphrase;
    // Checked here so that an unreadable key or a wrong passphrase fails the creation of the
    // outbound and not its first dial.
    if (Error err = CheckPrivateKey(config.private_key, config.private_key_passphrase))
      return Wrap("parse private key", err);
  }
  for (const auto& entry : options.host_key) {
    // Each entry becomes the key's binary wire form, which the client's handshake compares byte
    // for byte. One bad entry fails the whole outbound.
    auto key = ParseAuthorizedKey(entry);
    if (!key) return Error::New("parse host key " + Escape(entry) + ": " + key.error().Text());
    config.host_keys.push_back(std::move(*key));
  }
  // Any server is then taken for the one meant: say so once.
  if (config.host_keys.empty())
    logger->Warn("ssh outbound ", tag, " has no host_key: the server's host key is not checked");
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(
      ctx, std::move(logger), tag, std::move(dependencies), std::move(dialer), server, std::move(config)));
}

}  // namespace quorlane::ssh
