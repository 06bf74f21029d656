// Owning handles for the libcrypto and libssl objects the TLS layer keeps,
// and the small PEM and DER helpers its client, server and verifier share.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"

namespace quorlane::tls {

template <auto Free>
struct OsslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using SSLPtr = std::unique_ptr<SSL, OsslDeleter<SSL_free>>;
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
// Shared because connections of one configuration generation share them.
using SSLCtxPtr = std::shared_ptr<SSL_CTX>;
using StorePtr = std::shared_ptr<X509_STORE>;

// Every context of this layer passes the traffic secrets of its
// connections to them (NoteTrafficSecret), never anywhere else.
SSLCtxPtr ShareCtx(SSL_CTX* ctx);
void NoteTrafficSecret(const SSL* ssl, const char* line);
StorePtr ShareStore(X509_STORE* store);

// The newest libssl error as text (empty when the queue is empty); the
// queue is cleared.
std::string TakeOpenSSLError();

// Every certificate of the PEM text, in order; broken blocks are skipped.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);
// Adds the PEM certificates of `pem` to `store`; returns how many were added.
size_t AddCertificates(X509_STORE* store, std::string_view pem);
// A new, empty store.
StorePtr NewStore();

// A certificate chain with its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
};
// Parses a PEM chain and key and checks that they belong together.
Result<KeyPair> ParseKeyPair(std::string_view certificate_pem, std::string_view key_pem);
// Installs the pair as the only certificate of `ctx` or `ssl`.
Error UseKeyPair(SSL_CTX* ctx, const KeyPair& pair);
Error UseKeyPair(SSL* ssl, const KeyPair& pair);

std::vector<uint8_t> CertificateDER(X509* cert);
std::string Base64(std::span<const uint8_t> bytes);

// The lines joined with "\n" between them.
std::string JoinLines(const std::vector<std::string>& lines);

// The lines joined, else the content of the file at `path` (a read failure
// wrapped behind `what`), else empty.
Result<std::string> TextOrFile(const std::vector<std::string>& lines, const std::string& path, const char* what);

// Reads a whole file (the error names the path).
Result<std::string> ReadFile(const std::string& path);

}  // namespace quorlane::tls
