/*
 * Wraps OpenSSL objects in owning pointers and turns its failures into Error values. ParseKeyPair
 * builds on ParseCertificates, and both UseKeyPair overloads install its result through one
 * template, on a context or on a single connection. OpenSSL queues errors per thread, so the
 * parsing functions clear what failed attempts leave behind; a later TakeOpenSSLError would
 * otherwise report a stale cause. The remaining helpers encode certificates and load text given
 * inline or by path.
 */
#include "core/transport/tls/ossl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorlane::tls {

// Takes over the caller's reference. A null ctx only skips the callback, so the result has to be
// checked.
SSLCtxPtr ShareCtx(SSL_CTX* ctx) {
  if (ctx) SSL_CTX_set_keylog_callback(ctx, NoteTrafficSecret);
  return SSLCtxPtr(ctx, SSL_CTX_free);
}
StorePtr ShareStore(X509_STORE* store) { return StorePtr(store, X509_STORE_free); }

std::string TakeOpenSSLError() {
  // Empties the queue and keeps the newest code; an empty queue gives an empty string.
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  if (!last) return {};
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // Walk block by block so one broken certificate does not hide the rest.
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    // A block without its end marker ends the walk, and the certificates found before it are still
    // returned.
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string_view block = pem.substr(pos, end - pos);
    // Moved past the block before parsing, so a block that fails is skipped and not found again.
    pos = end;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert) out.emplace_back(cert);
  }
  ERR_clear_error();
  return out;
}

size_t AddCertificates(X509_STORE* store, std::string_view pem) {
  size_t added = 0;
  for (auto& cert : ParseCertificates(pem)) {
    // A duplicate is already trusted; it still counts as found.
    X509_STORE_add_cert(store, cert.get());
    // The store holds its own reference, so the one in the parsed vector can go when the loop
    // ends.
    ++added;
  }
  ERR_clear_error();
  return added;
}

StorePtr NewStore() { return ShareStore(X509_STORE_new()); }

Result<KeyPair> ParseKeyPair(std::string_view certificate_pem, std::string_view key_pem) {
  KeyPair pair;
  pair.chain = ParseCertificates(certificate_pem);
  if (pair.chain.empty()) return Error::New("failed to find any PEM data in certificate input");
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  pair.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!pair.key) {
    ERR_clear_error();
    return Error::New("failed to find any PEM data in key input");
  }
  // The first certificate must be the one that belongs to the key; those after it are taken as its
  // chain.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match public key");
  }
  return pair;
}

namespace {
template <typename Target, typename UseCert, typename UseKey, typename AddChain>
Error Install(Target* target, const KeyPair& pair, UseCert use_cert, UseKey use_key, AddChain add_chain) {
  // The chain must not be empty here, which ParseKeyPair ensures for the pairs it returns.
  if (use_cert(target, pair.chain.front().get()) != 1 || use_key(target, pair.key.get()) != 1)
    return Error::New("use key pair: " + TakeOpenSSLError());
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    // The add0 functions take over a reference without adding one, so one is made for them first.
    // If the call fails it is still ours, and is released below.
    X509_up_ref(pair.chain[i].get());
    if (add_chain(target, pair.chain[i].get()) != 1) {
      X509_free(pair.chain[i].get());
      return Error::New("use key pair: " + TakeOpenSSLError());
    }
  }
  return {};
}
}  // namespace

Error UseKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  // Without this, a second call on the same context would append to the chain of the first.
  SSL_CTX_clear_chain_certs(ctx);
  return Install(ctx, pair, SSL_CTX_use_certificate, SSL_CTX_use_PrivateKey,
                 [](SSL_CTX* c, X509* x) { return static_cast<int>(SSL_CTX_add0_chain_cert(c, x)); });
}

Error UseKeyPair(SSL* ssl, const KeyPair& pair) {
  return Install(ssl, pair, SSL_use_certificate, SSL_use_PrivateKey,
                 [](SSL* s, X509* x) { return static_cast<int>(SSL_add0_chain_cert(s, x)); });
}

std::vector<uint8_t> CertificateDER(X509* cert) {
  // With a null output i2d_X509 only reports the length. The second call writes the bytes and
  // advances the pointer it is given, hence the separate `p`.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::string Base64(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> TextOrFile(const std::vector<std::string>& lines, const std::string& path, const char* what) {
  // Inline lines win over the path. With neither, the result is an empty string and no error, so
  // callers must tell "not set" from a failure themselves.
  if (!lines.empty()) return JoinLines(lines);
  if (path.empty()) return std::string();
  auto content = ReadFile(path);
  if (!content) return Wrap(what, content.error());
  return content;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + std::strerror(err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quorlane::tls
