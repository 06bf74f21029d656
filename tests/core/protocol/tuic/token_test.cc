// The authentication token against the TLS 1.3 exporter computed
// independently: a client and a server session shake hands in memory,
// the client's key log gives the exporter secret, and HMAC-SHA256 over it
// (RFC 8446, 7.5) must give the bytes both ends export.
#include <gtest/gtest.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <deque>

#include "core/protocol/tuic/wire/auth.h"
#include "core/protocol/tuic/wire/uuid.h"
#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::tuic {
namespace {

// Two sessions joined by in-memory pipes.
class TokenPair {
 public:
  // GnuTLS keeps raw pointers to this object, its pipes and its `Ends`, so a pair must stay at the
  // address where it was built until its sessions are gone.
  explicit TokenPair(const tlstest::Pki& pki) {
    gnutls_certificate_allocate_credentials(&server_creds_);
    gnutls_certificate_set_x509_key_file(server_creds_, pki.leaf.cert_path.c_str(), pki.leaf.key_path.c_str(),
                                         GNUTLS_X509_FMT_PEM);
    gnutls_certificate_allocate_credentials(&client_creds_);
    // The pipes are crossed: what the client writes into to_server_ is what the server reads, and
    // the other way round with to_client_.
    Make(client_, GNUTLS_CLIENT, client_creds_, to_client_, to_server_);
    Make(server_, GNUTLS_SERVER, server_creds_, to_server_, to_client_);
    gnutls_session_set_ptr(client_, this);
    // The callback is a plain C function pointer, so the lambda captures nothing and finds the
    // pair through the session pointer set above. GnuTLS calls it once per logged secret, and the
    // label picks out the one the exporter is built on.
    gnutls_session_set_keylog_function(client_, [](gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
      if (std::string_view(label) == "EXPORTER_SECRET") {
        auto* self = static_cast<TokenPair*>(gnutls_session_get_ptr(s));
        self->exporter_secret.assign(secret->data, secret->data + secret->size);
      }
      return 0;
    });
  }
  // The sessions refer to their credentials without owning them, so they go first.
  ~TokenPair() {
    gnutls_deinit(client_);
    gnutls_deinit(server_);
    gnutls_certificate_free_credentials(client_creds_);
    gnutls_certificate_free_credentials(server_creds_);
  }
  // Drives both ends by turns on one thread. An end that runs out of input returns GNUTLS_E_AGAIN
  // and goes on in the next round, after its peer has written; one that returned 0 is not called
  // again. The limit of 50 rounds turns a stalled handshake into a false result instead of a hang.
  bool Handshake() {
    int c = GNUTLS_E_AGAIN, s = GNUTLS_E_AGAIN;
    for (int round = 0; round < 50 && (c != 0 || s != 0); ++round) {
      if (c != 0) c = gnutls_handshake(client_);
      if (s != 0) s = gnutls_handshake(server_);
      if ((c < 0 && gnutls_error_is_fatal(c)) || (s < 0 && gnutls_error_is_fatal(s))) return false;
    }
    return c == 0 && s == 0;
  }
  gnutls_session_t client() const { return client_; }
  gnutls_session_t server() const { return server_; }
  std::vector<uint8_t> exporter_secret;

 private:
  using Pipe = std::deque<uint8_t>;
  // The transport callbacks get a single pointer, so the two directions of one end travel together
  // in this struct.
  struct Ends {
    Pipe* in;
    Pipe* out;
  };
  void Make(gnutls_session_t& s, unsigned flags, gnutls_certificate_credentials_t creds, Pipe& in, Pipe& out) {
    gnutls_init(&s, flags | GNUTLS_NONBLOCK);
    // QUIC runs TLS 1.3 only; one suite fixes the hash for the check.
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
    // `flags` is still the bare role here, since GNUTLS_NONBLOCK was added only in the gnutls_init
    // call; the comparison relies on that.
    auto* ends = flags == GNUTLS_CLIENT ? &client_ends_ : &server_ends_;
    *ends = {&in, &out};
    gnutls_transport_set_ptr(s, ends);
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t p, const void* data, size_t n) -> ssize_t {
      auto* e = static_cast<Ends*>(p);
      auto* b = static_cast<const uint8_t*>(data);
      e->out->insert(e->out->end(), b, b + n);
      return static_cast<ssize_t>(n);
    });
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void* data, size_t n) -> ssize_t {
      auto* e = static_cast<Ends*>(p);
      // An empty pipe must report EAGAIN and not 0 bytes, which GnuTLS would take for the end of
      // the stream.
      if (e->in->empty()) {
        errno = EAGAIN;
        return -1;
      }
      // A short read is fine: with 3 bytes waiting and 5 asked for, 3 are handed over and GnuTLS
      // pulls again for the rest.
      size_t k = std::min(n, e->in->size());
      std::copy_n(e->in->begin(), k, static_cast<uint8_t*>(data));
      e->in->erase(e->in->begin(), e->in->begin() + static_cast<long>(k));
      return static_cast<ssize_t>(k);
    });
    gnutls_transport_set_errno_function(s, [](gnutls_transport_ptr_t) { return errno; });
  }
  gnutls_session_t client_ = nullptr, server_ = nullptr;
  gnutls_certificate_credentials_t client_creds_ = nullptr, server_creds_ = nullptr;
  Pipe to_client_, to_server_;
  Ends client_ends_{}, server_ends_{};
};

std::vector<uint8_t> HmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return {out, out + len};
}

std::vector<uint8_t> Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return {out, out + len};
}

// HKDF-Expand-Label for one SHA-256 block (lengths up to 32).
std::vector<uint8_t> ExpandLabel(const std::vector<uint8_t>& secret, std::string_view label,
                                 const std::vector<uint8_t>& context, uint16_t length) {
  // The HMAC input is the length in two bytes, the prefixed label and the context, each behind a
  // one-byte size, and the block counter 1. For the label "exporter" with a 32-byte context and
  // length 32 that is 00 20, 0e, 14 bytes of text, 20, the context and 01: 51 bytes in all.
  std::string full = "tls13 " + std::string(label);
  std::vector<uint8_t> info = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff),
                               static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  info.push_back(0x01);
  auto t1 = HmacSha256(secret, info);
  // Only the first block is computed, so a length above 32 would be filled up with zeros here
  // instead of key material.
  t1.resize(length);
  return t1;
}

std::vector<uint8_t> Expected(const std::vector<uint8_t>& exporter_secret, const Uuid& uuid,
                              std::string_view password) {
  // The label is the UUID's raw bytes, not its text form. The view carries its size, so a zero
  // byte, as in the UUID used below, does not cut it short.
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto derived = ExpandLabel(exporter_secret, label, Sha256(""), 32);
  // The second step has a fixed label; the password enters only here, as the hash that forms the
  // context.
  return ExpandLabel(derived, "exporter", Sha256(password), 32);
}

std::vector<uint8_t> Bytes(const Token& t) {
  auto* p = reinterpret_cast<const uint8_t*>(t.data());
  return {p, p + t.size()};
}

TEST(TuicToken, IsTheTLSExporterWithTheUUIDAsLabelAndThePasswordAsContext) {
  tlstest::Pki pki;
  TokenPair pair(pki);
  ASSERT_TRUE(pair.Handshake());
  // 32 bytes is the SHA-256 output size, which fits the one suite allowed above. It also shows
  // that the key log callback ran, without which Expected would work from nothing.
  ASSERT_EQ(pair.exporter_secret.size(), 32u);
  auto uuid = ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(uuid.ok());
  for (std::string_view password : {"", "secret", "a longer password with spaces"}) {
    SCOPED_TRACE(password);
    auto client = ExportToken(pair.client(), *uuid, password);
    auto server = ExportToken(pair.server(), *uuid, password);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    // Only the client's token is held against the computed one; the server's is covered through
    // its equality with the client's.
    EXPECT_EQ(Bytes(*client), Expected(pair.exporter_secret, *uuid, password));
    EXPECT_TRUE(TokensEqual(*client, *server));
  }
  // Another password or UUID gives another token.
  auto other_uuid = ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c9");
  // The inputs differ as little as possible: the case of one letter in the password, the last bit
  // of the UUID.
  auto a = ExportToken(pair.client(), *uuid, "secret");
  auto b = ExportToken(pair.client(), *uuid, "secreT");
  auto c = ExportToken(pair.client(), *other_uuid, "secret");
  EXPECT_FALSE(TokensEqual(*a, *b));
  EXPECT_FALSE(TokensEqual(*a, *c));
}

}  // namespace
}  // namespace quorlane::tuic
