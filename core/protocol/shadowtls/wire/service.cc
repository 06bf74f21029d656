/*
 * Relays a client's TLS handshake to another server and then turns the same connection into a
 * proxied stream. Serve picks the routine by configured version; versions 1 and 2 are here, along
 * with the client side that matches them. Version 1 switches when both directions have finished
 * their handshake, version 2 when a client record starts with a mark computed from the password
 * and the bytes the server sent. Two coroutines share the state of each relay, and the handler
 * runs after both have ended, so nothing else is reading or writing the client by then.
 */
#include "core/protocol/shadowtls/wire/service.h"

#include <cstring>
#include <mutex>

#include "core/common/tls/client_hello.h"
#include "core/protocol/shadowtls/wire/handshake_tap.h"
#include "core/protocol/shadowtls/wire/relay.h"

namespace quorlane::shadowtls {

namespace {

// How many application-data records of a client are looked at for the
// password's mark before the rest is only relayed.
constexpr int kMarkedRecords = 8;
// Marks kept: one per record of the handshake server, so one taken while
// its tickets were still on the way matches too.
constexpr size_t kMarksKept = 8;

// Relays whole records from `from` to `to` until `stop` says so after a
// record, the source ends or a write fails; then, unless it stopped,
// closes `to` so the other direction ends too.
template <typename Stop>
network::Task<void> RelayRecords(network::BufferedConn& from, network::Conn& to, Stop stop, Error& err) {
  std::vector<std::byte> record;
  for (;;) {
    auto h = co_await ReadRecord(from, record);
    if (!h) {
      err = h.error();
      break;
    }
    if (Error e = co_await to.Write(record)) {
      err = e;
      break;
    }
    // The test comes after the write, so the record that completes the handshake still reaches the
    // peer. Returning here leaves both connections open for the caller.
    if (stop(*h, record)) co_return;
  }
  (void)to.Close();
  (void)from.Close();
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(ServiceConfig config) {
  // A wildcard mode lets the default server be absent, because ServeV3 can build a target from the
  // asked name; it checks the chosen target again for each connection.
  if (config.wildcard_sni == option::WildcardSNI::kOff && !config.handshake.server.IsValid())
    return Error::New("missing default handshake information");
  if (config.version < 1 || config.version > 3)
    return Error::New("unknown protocol version: " + std::to_string(config.version));
  if (config.version == 3 && config.users.empty()) return Error::New("missing users");
  // The constructor is private, so make_unique cannot be used. `config` is moved from here, which
  // is why the next line reads the users from the service.
  auto service = std::unique_ptr<Service>(new Service(std::move(config)));
  // Keeps the order of the users: the index CheckSessionId returns for a password is used to look
  // up the user in config_.users.
  for (const auto& user : service->config_.users) service->passwords_.push_back(user.password);
  return service;
}

// Matches the name exactly and otherwise falls back to the default, also for an empty name without
// an entry. The reference points into config_, so it holds as long as the service does.
const HandshakeServer& Service::Choose(const std::string& server_name) const {
  if (config_.version >= 2)
    if (auto it = config_.by_server_name.find(server_name); it != config_.by_server_name.end()) return it->second;
  return config_.handshake;
}

void Service::WarnRelayed(const Context& ctx, std::string_view why) const {
  if (config_.logger) config_.logger->WarnContext(ctx, "shadowtls: ", why, ", relayed to the handshake server");
}

network::Task<Error> Service::Serve(Context ctx, network::ConnPtr conn, Handler handler) {
  // Shared, because the stream given to the handler is this object or is built on it and may have
  // to outlive this coroutine.
  auto client = std::make_shared<network::BufferedConn>(std::move(conn), kRecordBufferSize);
  if (config_.version == 1) co_return co_await ServeV1(std::move(ctx), std::move(client), std::move(handler));
  if (config_.version == 3) co_return co_await ServeV3(std::move(ctx), std::move(client), std::move(handler));
  co_return co_await ServeV2(std::move(ctx), std::move(client), std::move(handler));
}

network::Task<Error> Service::ServeV1(Context ctx, std::shared_ptr<network::BufferedConn> client, Handler handler) {
  const HandshakeServer& target = config_.handshake;
  auto dialed = co_await target.dialer->DialContext(ctx, "tcp", target.server);
  if (!dialed) co_return Wrap("dial handshake server", dialed.error());
  auto server = std::make_shared<network::BufferedConn>(std::move(*dialed), kRecordBufferSize);
  // Both directions up to their Finished: the connection is the client's
  // stream from the next byte on.
  HandshakeEnd client_end, server_end;
  Error client_err, server_err;
  auto client_done = [&](const RecordHeader& h, const std::vector<std::byte>&) {
    client_end.See(h.type);
    return client_end.done;
  };
  auto server_done = [&](const RecordHeader& h, const std::vector<std::byte>&) {
    server_end.See(h.type);
    return server_end.done;
  };
  // A direction that reaches its end returns without closing anything, so the other can go on
  // until its own. If either breaks off early, it closes both connections and the pair still ends.
  co_await BothDirections(RelayRecords(*client, *server, client_done, client_err),
                          RelayRecords(*server, *client, server_done, server_err));
  if (!client_end.done || !server_end.done) {
    (void)server->Close();
    (void)client->Close();
    co_return Error{};  // relayed to its end
  }
  (void)server->Close();
  // The handler gets the buffered connection and not the raw one, since reading the last handshake
  // record may already have pulled in the first bytes of the stream.
  co_await handler(std::move(ctx), client, {});
  co_return Error{};
}

network::Task<Error> Service::ServeV2(Context ctx, std::shared_ptr<network::BufferedConn> client, Handler handler) {
  std::vector<std::byte> hello;
  auto first = co_await ReadRecord(*client, hello);
  if (!first) co_return Wrap("read client hello", first.error());
  std::string server_name;
  if (first->type == kHandshake) {
    tls::ClientHello parsed;
    // ParseSegment returns an error, so the name is taken on success; a hello that does not parse
    // leaves it empty and is still relayed.
    if (!parsed.ParseSegment(hello)) server_name = parsed.server_name;
  }
  const HandshakeServer& target = Choose(server_name);
  auto dialed = co_await target.dialer->DialContext(ctx, "tcp", target.server);
  if (!dialed) co_return Wrap("dial handshake server", dialed.error());
  auto server = std::make_shared<network::BufferedConn>(std::move(*dialed), kRecordBufferSize);
  // This record has already been taken out of the client's buffer, so the relay below would not
  // send it. It has to go out before from_client starts.
  if (Error e = co_await server->Write(hello)) co_return Wrap("relay client hello", e);

  // The server's records are signed as they pass; the client proves the
  // password with the mark of what it received in front of its first data.
  std::mutex mu;
  std::vector<Mark> marks;
  MarkHmac hmac(config_.password);
  bool switched = false;
  size_t remaining = 0;
  Mark client_mark{};
  Error client_err, server_err;

  auto from_server = [&]() -> network::Task<void> {
    std::vector<std::byte> record;
    for (;;) {
      auto h = co_await ReadRecord(*server, record);
      if (!h) break;
      {
        // The lock covers the test and the new mark together and is released before the write, so
        // it is not held while the coroutine is suspended. Once `switched` is set, no further
        // handshake record is passed on, as the client would take it for proxied data.
        std::lock_guard lock(mu);
        if (switched) break;
        hmac.Update(record);
        if (marks.size() == kMarksKept) marks.erase(marks.begin());
        // Stored before the record is written, so the client cannot answer with a mark that is not
        // yet known here. With eight marks kept, the ninth record drops the first one's.
        marks.push_back(hmac.Peek());
      }
      if (co_await client->Write(record)) break;
    }
    std::lock_guard lock(mu);
    if (!switched) {
      (void)client->Close();
      (void)server->Close();
    }
  };
  auto from_client = [&]() -> network::Task<void> {
    std::vector<std::byte> record;
    int checks = kMarkedRecords;
    for (;;) {
      // Fill buffers the header without consuming it, so a record that turns out to be ordinary
      // can still be read whole and relayed below.
      if (co_await client->Fill(kRecordHeaderLength)) break;
      RecordHeader h;
      (void)ParseRecordHeader(client->Buffered(), h);
      // Records of another type, or too short to hold a mark, do not use up one of the checks.
      // When the count reaches zero, application data is relayed without being compared.
      if (h.type == kApplicationData && h.length >= sizeof(Mark) && checks > 0) {
        --checks;
        if (co_await client->Fill(kRecordHeaderLength + sizeof(Mark))) break;
        Mark seen;
        std::memcpy(seen.data(), client->Buffered().data() + kRecordHeaderLength, seen.size());
        bool match = false;
        {
          std::lock_guard lock(mu);
          for (const Mark& m : marks) match = match || m == seen;
          // Set before the server is closed below: from_server then finds the flag when its read
          // ends and leaves the client open.
          if (match) switched = true;
        }
        if (match) {
          client->Consume(kRecordHeaderLength + sizeof(Mark));
          // The mark is part of the record's payload, so what is left of this record is already
          // proxied data. RecordConn needs the count to know where the next header begins.
          remaining = h.length - sizeof(Mark);
          client_mark = seen;
          (void)server->Close();
          co_return;
        }
      }
      auto whole = co_await ReadRecord(*client, record);
      if (!whole) break;
      if (co_await server->Write(record)) break;
    }
    std::lock_guard lock(mu);
    if (!switched) {
      (void)server->Close();
      (void)client->Close();
    }
  };
  co_await BothDirections(from_client(), from_server());
  // Both coroutines have ended, so the flag can be read without the lock.
  if (!switched) {
    WarnRelayed(ctx, "client not authenticated");
    co_return Error{};
  }
  auto stream = std::make_shared<RecordConn>(client, remaining, ServerMark(config_.password, client_mark), std::nullopt);
  co_await handler(std::move(ctx), std::move(stream), {});
  co_return Error{};
}

namespace {

// What versions 1 and 2 look at: every byte the TLS client reads.
class HandshakeTap final : public HandshakeTapConn {
 public:
  HandshakeTap(network::ConnPtr conn, std::function<void(std::span<const std::byte>)> observe)
      : HandshakeTapConn(std::move(conn)), observe_(std::move(observe)) {}
  // Reports just the bytes actually read. The observer is tested after the await, so a read that
  // completes after Detach is no longer counted.
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (detached_) co_return ErrClosed();
    auto n = co_await upstream_->Read(out);
    if (n && observe_) observe_(out.first(*n));
    co_return n;
  }
  void Detach() override {
    HandshakeTapConn::Detach();
    observe_ = nullptr;
  }

 private:
  std::function<void(std::span<const std::byte>)> observe_;
};

}  // namespace

network::Task<Result<network::ConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn, int version,
                                                        const std::string& password, const TLSHandshake& handshake) {
  if (version == 3) co_return co_await ClientHandshakeV3(std::move(ctx), std::move(conn), password, handshake);
  if (version != 1 && version != 2) co_return Error::New("unknown protocol version: " + std::to_string(version));
  // Shared between this function and the observer, which updates it while the handshake runs.
  auto hmac = std::make_shared<MarkHmac>(password);
  std::function<void(std::span<const std::byte>)> observe;
  if (version == 2) observe = [hmac](std::span<const std::byte> data) { hmac->Update(data); };
  auto tap = std::make_shared<HandshakeTap>(conn, observe);
  Error err = co_await handshake(std::move(ctx), tap);
  // Done on success and on failure, before the connection is used again: a TLS client that still
  // holds the tap then gets an error from Read and cannot take bytes of the proxied stream.
  tap->Detach();
  if (err) {
    (void)conn->Close();
    co_return err;
  }
  if (version == 1) co_return conn;
  // Covers what the TLS client has read up to now. If it read four of six relayed records, this
  // equals the fourth mark the server kept, which still matches.
  Mark mark = hmac->Peek();
  auto buffered = std::make_shared<network::BufferedConn>(std::move(conn), kRecordBufferSize);
  // No record is open yet, hence 0. Both ends derive the server's mark from the password and the
  // client's mark, so it can be checked without being agreed on first.
  co_return network::ConnPtr(
      std::make_shared<RecordConn>(std::move(buffered), 0, mark, ServerMark(password, mark)));
}

}  // namespace quorlane::shadowtls
