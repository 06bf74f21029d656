/*
 * Builds the GnuTLS sessions for both ends of a QUIC handshake and keeps what they draw on: server
 * credentials, resumable client sessions, a ticket key and a replay filter. Server certificates
 * come from PEM files or from an OpenSSL context, whose contents cross to GnuTLS as PEM text; a
 * peer's chain crosses the other way as DER. The session makers and credential readers call
 * LoadGnutls before their first GnuTLS call. Credentials are replaced as a whole under a mutex, so
 * a failed reload leaves the previous ones in use.
 */
#include "core/transport/quic/tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "core/transport/quic/gnutls_library.h"

namespace quorlane::quic {
namespace {

// TLS 1.3 only, without the middlebox compatibility records QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

Error GnutlsError(const char* op, int rv) { return Error::New(fmt::format("{}: {}", op, gnutls_strerror(rv))); }

Error SetAlpn(gnutls_session_t s, const std::vector<std::string>& alpn) {
  if (alpn.empty()) return {};
  std::vector<gnutls_datum_t> list;
  for (const auto& p : alpn)
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  // With the mandatory flag the handshake fails when the two ends share no protocol; an empty
  // list, returned on above, leaves ALPN unset.
  int rv = gnutls_alpn_set_protocols(s, list.data(), static_cast<unsigned>(list.size()), GNUTLS_ALPN_MANDATORY);
  return rv == 0 ? Error{} : GnutlsError("set ALPN", rv);
}

// The verify hook: the peer's DER chain through the shared verifier.
int VerifyServer(gnutls_session_t session) {
  // The transport pointer is the address of a slot that holds the policy pointer, hence two steps.
  // The slot is read during the handshake, so it must still exist then.
  auto* policy = *static_cast<const tls::PeerPolicy* const*>(gnutls_transport_get_ptr(session));
  if (!policy) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return -1;
  std::vector<X509*> parsed;
  for (unsigned i = 0; i < n; ++i) {
    // d2i_X509 moves the pointer it is given past the certificate, so it gets a local copy.
    const unsigned char* p = certs[i].data;
    X509* x = d2i_X509(nullptr, &p, certs[i].size);
    if (!x) break;
    parsed.push_back(x);
  }
  int verdict = -1;
  // One certificate that does not parse refuses the peer: with three sent and the second
  // unreadable, parsed holds one and the verdict stays -1.
  if (parsed.size() == n) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain, parsed[i]);
    verdict = tls::VerifyPeer(*policy, parsed[0], chain) ? -1 : 0;
    // Frees the stack alone. It borrowed the certificates from parsed, and the loop below frees
    // each of them once, the leaf included.
    sk_X509_free(chain);
  }
  for (X509* x : parsed) X509_free(x);
  return verdict;
}

}  // namespace

// A known key is overwritten where it stands and keeps its age. A new key goes to the end, and
// when 64 are held the front entry, the earliest added, makes room.
void SessionCache::Put(const std::string& key, std::vector<uint8_t> session, std::vector<uint8_t> params) {
  std::lock_guard lock(mu_);
  for (auto& [k, e] : entries_)
    if (k == key) {
      e = {std::move(session), std::move(params)};
      return;
    }
  if (entries_.size() >= 64) entries_.erase(entries_.begin());
  entries_.push_back({key, {std::move(session), std::move(params)}});
}

// A hit leaves the cache, so a stored session is handed out once until Put brings another for the
// key. A miss leaves both outputs untouched.
bool SessionCache::Take(const std::string& key, std::vector<uint8_t>& session, std::vector<uint8_t>& params) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) {
      session = std::move(it->second.session);
      params = std::move(it->second.params);
      entries_.erase(it);
      return true;
    }
  return false;
}

Result<std::shared_ptr<ServerCredentials>> ServerCredentials::Load(std::string cert_path, std::string key_path) {
  std::shared_ptr<ServerCredentials> c(new ServerCredentials(std::move(cert_path), std::move(key_path)));
  if (Error err = c->Read()) return err;
  return c;
}

ServerCredentials::~ServerCredentials() = default;

// Fingerprints both files by modification time and size: 1200 bytes changed at 100 s and 5 ns give
// "100.5:1200;". A file that cannot be looked at adds nothing, so its disappearance changes the
// stamp too.
std::string ServerCredentials::Stamp() const {
  std::string out;
  for (const auto* path : {&cert_path_, &key_path_}) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0)
      out += fmt::format("{}.{}:{};", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
  }
  return out;
}

Error ServerCredentials::Read() {
  QL_RETURN_IF_ERROR(LoadGnutls());
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) return GnutlsError("credentials", rv);
  // Shared ownership frees the credentials on the error return below, and lets a caller that still
  // holds the previous set keep it after a replacement.
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, gnutls_certificate_free_credentials);
  if (int rv = gnutls_certificate_set_x509_key_file(raw, cert_path_.c_str(), key_path_.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0)
    return GnutlsError("load certificate", rv);
  std::string stamp = Stamp();
  // The members change only after a successful load. On failure stamp_ still differs from the
  // files, so a later check tries again.
  std::lock_guard lock(mu_);
  current_ = std::move(creds);
  stamp_ = std::move(stamp);
  checked_ = std::chrono::steady_clock::now();
  return {};
}

Result<std::shared_ptr<ServerCredentials>> ServerCredentials::FromContext(std::function<SSL_CTX*()> current) {
  std::shared_ptr<ServerCredentials> c(new ServerCredentials({}, {}));
  // A set context_ is what makes Current follow the SSL_CTX; the file paths stay empty in this
  // mode.
  c->context_ = std::move(current);
  SSL_CTX* ctx = c->context_();
  if (!ctx) return Error::New("no TLS server context");
  if (Error err = c->ReadContext(ctx)) return err;
  return c;
}

namespace {
// Runs an OpenSSL PEM writer on a memory BIO and copies the text out before the BIO, which owns
// it, is freed. Returns an empty string if the writer fails.
std::string PemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && write(bio, object) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}
}  // namespace

Error ServerCredentials::ReadContext(SSL_CTX* ctx) {
  QL_RETURN_IF_ERROR(LoadGnutls());
  // The get0 calls lend objects that the context owns, so nothing taken from it is freed here.
  X509* cert = SSL_CTX_get0_certificate(ctx);
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
  if (!cert || !key) return Error::New("the TLS server context has no certificate");
  std::string cert_pem = PemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
  STACK_OF(X509)* chain = nullptr;
  // The intermediates are appended behind the leaf, since GnuTLS expects one PEM list that starts
  // with the certificate matching the key.
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1 && chain)
    for (int i = 0; i < sk_X509_num(chain); ++i)
      cert_pem += PemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
                        sk_X509_value(chain, i));
  std::string key_pem = PemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) return GnutlsError("credentials", rv);
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, gnutls_certificate_free_credentials);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert_pem.data()), static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(key_pem.data()), static_cast<unsigned>(key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem(raw, &c, &k, GNUTLS_X509_FMT_PEM);
  // Wiped before rv is looked at, so that the unencrypted key text is cleared on the failing path
  // as well.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (rv < 0) return GnutlsError("load certificate", rv);
  std::lock_guard lock(mu_);
  current_ = std::move(creds);
  // Recorded on success only: a context that failed to load still counts as changed at the next
  // Current.
  context_seen_ = ctx;
  return {};
}

// With a context source, each call compares the pointer; with files, the disk is looked at no more
// than once a second. Either way a failed reload is ignored and the previous credentials are
// returned. Read and ReadContext lock mu_ themselves, so it must be released before they are
// called.
std::shared_ptr<gnutls_certificate_credentials_st> ServerCredentials::Current() {
  if (context_) {
    SSL_CTX* ctx = context_();
    bool changed;
    {
      std::lock_guard lock(mu_);
      changed = ctx && ctx != context_seen_;
    }
    if (changed) (void)ReadContext(ctx);
    std::lock_guard lock(mu_);
    return current_;
  }
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (now - checked_ < std::chrono::seconds(1)) return current_;
    // Set before the files are looked at, so that callers arriving meanwhile return at once. After
    // a check at 10.0 s, a call at 10.4 s gets the current credentials and one at 11.0 s looks
    // again.
    checked_ = now;
  }
  std::string stamp = Stamp();
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = stamp != stamp_;
  }
  // A file half-written keeps the old credentials until it reads whole.
  if (changed) (void)Read();
  std::lock_guard lock(mu_);
  return current_;
}

namespace {

// The ClientHellos that carried 0-RTT within GnuTLS's replay window: a
// second one is a replay, and its early data is refused (the handshake
// goes on without it). Entries leave once their window has passed; a full
// table refuses early data rather than forget.
class EarlyDataReplays {
 public:
  int Add(time_t expires, const gnutls_datum_t* key) {
    std::string id(reinterpret_cast<const char*>(key->data), key->size);
    time_t now = std::time(nullptr);
    std::lock_guard lock(mu_);
    // The scan over the whole table runs only when it is full, so expired entries can linger until
    // then.
    if (seen_.size() >= kMaxEntries) std::erase_if(seen_, [now](const auto& e) { return e.second < now; });
    if (seen_.size() >= kMaxEntries) return GNUTLS_E_DB_ERROR;
    auto [it, fresh] = seen_.try_emplace(std::move(id), expires);
    if (!fresh) {
      // A lingering id counts as a replay up to and including its expiry second: with an expiry of
      // 100, a repeat at 100 is refused, while one at 101 is taken as new and gets the new expiry.
      if (it->second >= now) return GNUTLS_E_DB_ENTRY_EXISTS;
      it->second = expires;
    }
    return 0;
  }

 private:
  static constexpr size_t kMaxEntries = 65536;
  std::mutex mu_;
  std::unordered_map<std::string, time_t> seen_;
};

int AddEarlyDataHello(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  return static_cast<EarlyDataReplays*>(ptr)->Add(expires, key);
}

gnutls_anti_replay_t EarlyDataReplayFilter() {
  // One filter serves the whole process, so a hello seen by one session is known to the others.
  // The table is static because the filter keeps its address. If the init call fails the result is
  // null, which NewServerSession takes as no early data.
  static gnutls_anti_replay_t filter = [] {
    static EarlyDataReplays replays;
    gnutls_anti_replay_t a = nullptr;
    if (gnutls_anti_replay_init(&a) != 0) return a;
    gnutls_anti_replay_set_add_function(a, &AddEarlyDataHello);
    gnutls_anti_replay_set_ptr(a, &replays);
    return a;
  }();
  return filter;
}

}  // namespace

// Made on first use and shared by the sessions whose configuration brings no key of its own, so a
// ticket from one connection can resume on another. A restart makes a new key, and older tickets
// then no longer resume.
const gnutls_datum_t& ServerTicketKey() {
  static gnutls_datum_t key = [] {
    gnutls_datum_t k{};
    (void)gnutls_session_ticket_key_generate(&k);
    return k;
  }();
  return key;
}

// On success the caller owns the session and, through creds_out, the credentials, which GnuTLS
// refers to without owning: they must outlive the session. The session also keeps the address
// policy_slot, not the policy itself.
Result<gnutls_session_t> NewClientSession(const ClientTLS& config, const tls::PeerPolicy* const* policy_slot,
                                          gnutls_certificate_credentials_t* creds_out) {
  if (!config.policy) return Error::New("QUIC client TLS without a verification policy");
  QL_RETURN_IF_ERROR(LoadGnutls());
  gnutls_session_t s = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so the session is told to leave it out.
  if (int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
    return GnutlsError("TLS session", rv);
  auto fail = [&](Error err) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return err;
  };
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv != 0) return fail(GnutlsError("priority", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return fail(Error::New("configure QUIC TLS client"));
  gnutls_certificate_credentials_t creds = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&creds); rv != 0) return fail(GnutlsError("credentials", rv));
  gnutls_certificate_set_verify_function(creds, VerifyServer);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds); rv != 0) {
    gnutls_certificate_free_credentials(creds);
    return fail(GnutlsError("credentials", rv));
  }
  *creds_out = creds;
  // The verifier finds the policy through the transport pointer, which
  // QUIC leaves unused (it reads records through the library's hooks).
  gnutls_transport_set_ptr(s, const_cast<const tls::PeerPolicy**>(policy_slot));
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(config.server_name, ec);
  // SNI carries host names, not address literals: a server_name that parses as an IP address is
  // not sent.
  bool is_ip = !ec;
  if (!config.server_name.empty() && !is_ip)
    (void)gnutls_server_name_set(s, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
  if (Error err = SetAlpn(s, config.alpn)) return fail(err);
  return s;
}

// Borrows creds: the failure path frees the session but not them, and the caller must keep them
// alive as long as the session.
Result<gnutls_session_t> NewServerSession(const ServerTLS& config, gnutls_certificate_credentials_t creds) {
  QL_RETURN_IF_ERROR(LoadGnutls());
  gnutls_session_t s = nullptr;
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA;
  if (config.early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv != 0) return GnutlsError("TLS session", rv);
  auto fail = [&](Error err) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return err;
  };
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv != 0) return fail(GnutlsError("priority", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return fail(Error::New("configure QUIC TLS server"));
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds); rv != 0)
    return fail(GnutlsError("credentials", rv));
  if (int rv = gnutls_session_ticket_enable_server(s, config.ticket_key ? config.ticket_key : &ServerTicketKey());
      rv != 0)
    return fail(GnutlsError("session tickets", rv));
  // 0-RTT only behind the replay filter: without one, early data is refused.
  if (config.early_data && EarlyDataReplayFilter()) {
    gnutls_anti_replay_enable(s, EarlyDataReplayFilter());
    // QUIC requires this value in tickets that allow 0-RTT; the real limit on early data comes
    // from its flow control.
    gnutls_record_set_max_early_data_size(s, 0xffffffffu);
  }
  if (Error err = SetAlpn(s, config.alpn)) return fail(err);
  return s;
}

std::string NegotiatedProtocol(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // A failure here means that no protocol was agreed, which gives an empty string. Otherwise the
  // name is copied, as proto points into the session's memory.
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace quorlane::quic
