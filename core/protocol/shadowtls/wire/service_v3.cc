// The server of version 3: the client's ClientHello proves the user; the
// handshake server's application data goes back masked and tagged, so only
// that client can finish the handshake; the first frame tagged with the
// client's own HMAC switches the connection over to the proxied stream.
#include <atomic>
#include <cstring>

#include "core/common/network/server_address.h"
#include "core/common/tls/client_hello.h"
#include "core/protocol/shadowtls/wire/relay.h"
#include "core/protocol/shadowtls/wire/service.h"
#include "core/protocol/shadowtls/wire/v3_conn.h"

namespace quorlane::shadowtls {

// An entry for the name wins whether or not the client is authenticated. With kAuthed, an unproven
// client asking for an unlisted name gets the default server. The result is a value because a
// target made from the name is not stored in config_.
HandshakeServer Service::ChooseV3(const std::string& server_name, bool authenticated) const {
  if (auto it = config_.by_server_name.find(server_name); it != config_.by_server_name.end()) return it->second;
  const bool by_name = config_.wildcard_sni == option::WildcardSNI::kAll ||
                       (config_.wildcard_sni == option::WildcardSNI::kAuthed && authenticated);
  if (by_name && !server_name.empty()) return {network::ServerAddress(server_name, 443), config_.handshake.dialer};
  return config_.handshake;
}

network::Task<Error> Service::ServeV3(Context ctx, std::shared_ptr<network::BufferedConn> client, Handler handler) {
  std::vector<std::byte> record;
  auto first = co_await ReadRecord(*client, record);
  if (!first) co_return Wrap("read client hello", first.error());
  std::string server_name;
  if (first->type == kHandshake) {
    tls::ClientHello parsed;
    if (!parsed.ParseSegment(record)) server_name = parsed.server_name;
  }
  // Checked before dialing, since the choice of target can depend on it. The record itself is not
  // changed and goes to the handshake server as the client sent it.
  const std::optional<size_t> user = CheckSessionId(record, passwords_);
  const HandshakeServer target = ChooseV3(server_name, user.has_value());
  if (!target.server.IsValid() || !target.dialer) co_return Error::New("shadowtls: no handshake server");
  auto dialed = co_await target.dialer->DialContext(ctx, "tcp", target.server);
  if (!dialed) co_return Wrap("dial handshake server", dialed.error());
  auto server = std::make_shared<network::BufferedConn>(std::move(*dialed), kRecordBufferSize);
  if (Error e = co_await server->Write(record)) {
    (void)server->Close();
    co_return Wrap("relay client hello", e);
  }
  // Whatever has been read so far must already have been written to the other side when this is
  // called, because RelayRest continues with the bytes that follow.
  auto pass_through = [&](std::string_view why) -> network::Task<Error> {
    WarnRelayed(ctx, why);
    co_await BothDirections(RelayRest(*client, *server), RelayRest(*server, *client));
    co_return Error{};
  };
  // Leaves before any masking starts, so a client that is not a user sees the handshake server's
  // own records unaltered.
  if (!user) co_return co_await pass_through("client not authenticated");

  auto hello = co_await ReadRecord(*server, record);
  if (!hello) {
    (void)server->Close();
    co_return Wrap("read server hello", hello.error());
  }
  const std::optional<ServerHelloFacts> facts = ReadServerHello(record);
  // Sent without mask or tag: the keys depend on the random inside it, so the client has to be
  // able to read this record first.
  if (Error e = co_await client->Write(record)) {
    (void)server->Close();
    co_return Wrap("relay server hello", e);
  }
  if (!facts) co_return co_await pass_through("no server random in the handshake server's answer");
  if (config_.strict_mode && !facts->tls13) co_return co_await pass_through("handshake server without TLS 1.3");

  const std::string& password = config_.users[*user].password;
  const auto mask = V3MaskKey(password, facts->random);
  // One password and random give separate streams by suffix: empty for the masked handshake, "C"
  // for the client and "S" for the server. A tag from one is therefore not accepted as one of
  // another.
  StreamHmac masked = V3Hmac(password, facts->random, "");
  StreamHmac from_client_hmac = V3Hmac(password, facts->random, "C");
  std::atomic<bool> switched = false;
  size_t remaining = 0;

  // The handshake server's application data, masked and tagged; its other
  // records as they are.
  auto from_server = [&]() -> network::Task<void> {
    std::vector<std::byte> in;
    for (;;) {
      auto h = co_await ReadRecord(*server, in);
      // Tested again after the read, which may have been waiting while from_client switched over;
      // the record is then dropped.
      if (!h || switched) break;
      if (h->type == kApplicationData) {
        // Makes room for the tag between header and payload. A 100-byte payload behind the 5-byte
        // header moves to offset 9, the tag fills offsets 5 to 8, and the header's length becomes
        // 104.
        in.insert(in.begin() + kRecordHeaderLength, kV3TagSize, std::byte{0});
        auto payload = std::span(in).subspan(kRecordHeaderLength + kV3TagSize);
        ApplyMask(mask, payload);
        // The HMAC runs over the masked bytes of all application data so far, so a tag also
        // depends on the records before it. The tag itself is not added to this stream.
        masked.Update(payload);
        const V3Tag tag = masked.Tag();
        std::memcpy(in.data() + kRecordHeaderLength, tag.data(), tag.size());
        PutRecordHeader(std::span(in).first<kRecordHeaderLength>(),
                        {h->type, h->version, static_cast<uint16_t>(h->length + kV3TagSize)});
      }
      if (co_await client->Write(in)) break;
    }
    if (!switched) {
      (void)client->Close();
      (void)server->Close();
    }
  };
  // The client's records go to the handshake server until one carries the
  // tag of the client's stream; that one stays buffered as the first data.
  auto from_client = [&]() -> network::Task<void> {
    std::vector<std::byte> out;
    for (;;) {
      if (co_await client->Fill(kRecordHeaderLength)) break;
      RecordHeader h;
      (void)ParseRecordHeader(client->Buffered(), h);
      if (h.type == kApplicationData && h.length >= kV3TagSize && h.length <= kMaxRecordPayload) {
        // The tag covers the rest of the payload, so the entire frame must be buffered before it
        // can be tested. Nothing is consumed yet.
        if (co_await client->Fill(kRecordHeaderLength + h.length)) break;
        auto frame = client->Buffered().subspan(kRecordHeaderLength, h.length);
        V3Tag seen;
        std::memcpy(seen.data(), frame.data(), seen.size());
        // Tried on a copy: handshake records that do not match must leave the real stream at its
        // seed, or the client's first frame would no longer verify.
        StreamHmac tried = from_client_hmac;
        tried.Update(frame.subspan(kV3TagSize));
        if (tried.Tag() == seen) {
          from_client_hmac = tried;
          // From the switch on, accepted tags are part of the stream too, so V3Conn continues from
          // a state that includes this one.
          from_client_hmac.Update(seen);
          // Must come before the server is closed, as from_server would otherwise close the client
          // when its read ends.
          switched = true;
          client->Consume(kRecordHeaderLength + kV3TagSize);
          // With a frame length of 104, the four tag bytes are consumed and 100 bytes of data stay
          // buffered for V3Conn.
          remaining = h.length - kV3TagSize;
          (void)server->Close();
          co_return;
        }
      }
      auto whole = co_await ReadRecord(*client, out);
      if (!whole || co_await server->Write(out)) break;
    }
    if (!switched) {
      (void)server->Close();
      (void)client->Close();
    }
  };
  // Waits for from_server as well, so a write still under way to the client is finished before the
  // new stream starts.
  co_await BothDirections(from_client(), from_server());
  if (!switched) co_return Error{};  // relayed to its end

  auto stream = std::make_shared<V3Conn>(client, remaining, from_client_hmac,
                                         V3Hmac(password, facts->random, "S"), std::nullopt);
  co_await handler(std::move(ctx), std::move(stream), config_.users[*user].name);
  co_return Error{};
}

}  // namespace quorlane::shadowtls
