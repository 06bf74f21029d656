#include "core/protocol/shadowsocks/wire/udp_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/common/network/as_tuple.h"
#include "core/common/network/io_pool.h"
#include "core/protocol/shadowsocks/wire/packet.h"

namespace quorlane::shadowsocks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
using network::kTuple;
}  // namespace

struct Session::Queued {
  network::Buffer payload;
  network::Socksaddr destination;
};

struct Session::State {
  explicit State(const network::Executor& executor) : queue(executor, kSessionQueue), idle(executor) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Queued)> queue;
  asio::steady_timer idle;
};

Session::Session(std::weak_ptr<SessionTable> table, std::string key, network::Executor executor,
                 network::Socksaddr client, MethodPtr method, std::shared_ptr<listener::PacketWriter> writer,
                 std::chrono::nanoseconds timeout, std::unique_ptr<ServerSession2022> state,
                 std::unique_ptr<RelaySession2022> relay)
    : table_(std::move(table)),
      key_(std::move(key)),
      executor_(std::move(executor)),
      client_(client),
      seen_(std::move(client)),
      method_(std::move(method)),
      writer_(std::move(writer)),
      timeout_(timeout),
      state_(std::make_unique<State>(executor_)),
      state2022_(std::move(state)),
      relay_(std::move(relay)) {
  Touch();
}

bool Session::Push(network::Buffer payload, network::Socksaddr destination) {
  Touch();
  return state_->queue.try_send(boost::system::error_code{}, Queued{std::move(payload), std::move(destination)});
}

void Session::Follow(const network::Socksaddr& client) {
  if (client == seen_) return;
  seen_ = client;
  asio::post(executor_, [self = std::static_pointer_cast<Session>(shared_from_this()), client] {
    self->client_ = client;
  });
}

network::Task<Result<network::Socksaddr>> Session::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    if (closed_) co_return ErrClosed();
    state_->idle.expires_at(Clock::time_point(Clock::duration(LastActive())) + timeout_);
    auto result = co_await (state_->queue.async_receive(kTuple) || state_->idle.async_wait(kTuple));
    if (result.index() == 0) {
      auto& [ec, queued] = std::get<0>(result);
      if (ec || closed_) co_return ErrClosed();
      size_t n = std::min(buffer.FreeSpace().size(), queued.payload.Len());
      std::memcpy(buffer.FreeSpace().data(), queued.payload.Data(), n);
      buffer.Extend(n);
      co_return std::move(queued.destination);
    }
    // The timer fired: close when nothing moved for the whole time-out.
    if (Clock::now().time_since_epoch().count() - LastActive() >= timeout_.count()) {
      (void)Close();
      co_return ErrTimeout();
    }
  }
}

network::Task<Error> Session::WritePacket(network::Buffer& buffer, const network::Socksaddr& source) {
  if (closed_) co_return ErrClosed();
  Touch();
  // A relay's replies come sealed by the server behind it.
  if (relay_) co_return writer_->WritePacket(buffer, client_);
  network::Buffer room;
  auto sealed =
      state2022_ ? state2022_->Seal(buffer, source, room) : SealPacket(*method_, sealer_, source, buffer, room);
  if (!sealed) co_return sealed.error();
  co_return writer_->WritePacket(**sealed, client_);
}

Error Session::Close() {
  if (closed_.exchange(true)) return {};
  asio::post(executor_, [self = std::static_pointer_cast<Session>(shared_from_this())] {
    self->state_->queue.close();
    self->state_->idle.cancel();
  });
  if (auto table = table_.lock()) table->Remove(key_, this);
  return {};
}

SessionTable::SessionTable(HandlerFunc handler, std::chrono::nanoseconds timeout)
    : handler_(std::move(handler)), timeout_(timeout) {}

std::shared_ptr<Session> SessionTable::FindKey(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionTable::Push(const Context& ctx, network::Buffer payload, const network::Socksaddr& source,
                        const network::Socksaddr& destination, MethodPtr method,
                        std::shared_ptr<listener::PacketWriter> writer, std::string key,
                        std::unique_ptr<ServerSession2022> state, std::unique_ptr<RelaySession2022> relay) {
  if (key.empty()) key = source.String();
  std::shared_ptr<Session> session, evicted;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      session = it->second;
      session->Follow(source);
    } else if (method->Is2022() && !state && !relay) {
      return;  // its session timed out while the datagram was opened with it
    } else {
      if (sessions_.size() >= kMaxSessions) {
        auto oldest = sessions_.begin();
        for (auto i = sessions_.begin(); i != sessions_.end(); ++i)
          if (i->second->LastActive() < oldest->second->LastActive()) oldest = i;
        evicted = oldest->second;
        sessions_.erase(oldest);
      }
      session =
          std::make_shared<Session>(weak_from_this(), key, network::IoPoolFromContext(ctx).Next(), source,
                                    std::move(method), std::move(writer), timeout_, std::move(state), std::move(relay));
      sessions_.emplace(key, session);
      created = true;
    }
  }
  if (evicted) (void)evicted->Close();
  session->Push(std::move(payload), destination);
  if (created) {
    asio::post(session->GetExecutor(),
               [handler = handler_, ctx, session, source, destination] { handler(ctx, session, source, destination); });
  }
}

void SessionTable::Remove(const std::string& key, const Session* session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
}

void SessionTable::Close() {
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& [key, session] : sessions) (void)session->Close();
}

size_t SessionTable::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace quorlane::shadowsocks
