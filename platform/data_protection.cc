/*
 * Seals and opens small values with AES-256-GCM under a key file chosen by scope. Protect and
 * Unprotect both get the key through LoadKey, which reads the file or, for sealing only, has
 * CreateKey make it. The scope's label is authenticated along with the text, and both sides must
 * feed the cipher the label first and the text second. Keys live in a Key object, so they are
 * wiped on each way out of a function.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

using quorlane::Error;
using quorlane::Result;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;

// Erases the key from memory when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string EnvOr(const char* name, std::string fallback) {
  // A variable that is set but empty counts as not set.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The scope's label is bound into every blob, so a blob of one scope never
// opens under the other even if both keys were the same.
std::string_view ScopeLabel(ProtectionScope scope) {
  return scope == ProtectionScope::kMachine ? "corvane machine scope" : "corvane user scope";
}

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return {};
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: for "/a/b/c" the calls go up until a directory exists, then each missing
    // one is made on the way back. The root itself is not passed on.
    if (Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  // Another process may create the directory between the stat and this call, so EEXIST is a
  // success.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return quorlane::SysError("mkdir " + dir, errno);
  return {};
}

Error ReadKey(const std::string& path, Key* key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quorlane::SysError("open key file " + path, errno);
  // The spare byte reveals a file that is too long: it reads as 33 bytes, where a 32-byte buffer
  // would accept its first part as a key.
  unsigned char buf[kKeySize + 1];
  ssize_t total = 0;
  while (total < static_cast<ssize_t>(sizeof buf)) {
    ssize_t n = read(fd, buf + total, sizeof buf - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno.
      int e = errno;
      close(fd);
      return quorlane::SysError("read key file " + path, e);
    }
    if (n == 0) break;
    total += n;
  }
  close(fd);
  if (total != static_cast<ssize_t>(kKeySize)) {
    OPENSSL_cleanse(buf, sizeof buf);
    return Error::New("key file " + path + " does not hold a " + std::to_string(kKeySize) + "-byte key");
  }
  std::copy(buf, buf + kKeySize, key->bytes.begin());
  OPENSSL_cleanse(buf, sizeof buf);
  return {};
}

// Writes a fresh key to a private temporary file and links it into place;
// when another process created the key first, its key is used.
Error CreateKey(const std::string& path, Key* key) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    if (Error err = MakeDirs(path.substr(0, slash))) return err;
  }
  if (RAND_bytes(key->bytes.data(), kKeySize) != 1) return Error::New("no random bytes for a key");
  // The temporary file sits in the key's own directory, since a hard link cannot cross file
  // systems.
  std::string tmp = path + ".new-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return quorlane::SysError("create key file " + path, errno);
  fchmod(fd, 0600);
  // Flushed before it gets its final name, so that the key's path does not come to name a file
  // whose contents were not yet written out.
  bool ok = write(fd, key->bytes.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return quorlane::SysError("write key file " + path, e);
  }
  // Unlike rename, link fails when the target exists. Replacing a key that another process has
  // just made would leave the values sealed under it impossible to open.
  int rc = link(tmp.c_str(), path.c_str());
  e = errno;
  unlink(tmp.c_str());
  // Overwrites the fresh key in `key` with the one on disk, so both processes seal under the same
  // key.
  if (rc != 0 && e == EEXIST) return ReadKey(path, key);
  if (rc != 0) return quorlane::SysError("create key file " + path, e);
  return {};
}

Error LoadKey(ProtectionScope scope, bool create, Key* key) {
  std::string path = ProtectionKeyPath(scope);
  // A new key is made only when the file is missing. With other failures, such as a denied
  // directory, ReadKey runs and reports the cause.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT && create) return CreateKey(path, key);
  return ReadKey(path, key);
}

struct CipherCtx {
  // May be null when memory is short; the users test it before the first cipher call, and freeing
  // null is harmless.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string ProtectionKeyPath(ProtectionScope scope) {
  if (scope == ProtectionScope::kMachine) return EnvOr("CORVANE_MACHINE_KEY_FILE", "/etc/corvane/machine.key");
  std::string data_home = EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share");
  return EnvOr("CORVANE_USER_KEY_FILE", data_home + "/corvane/user.key");
}

// Blob layout: version byte, 12-byte nonce, ciphertext, 16-byte tag.
Result<std::string> Protect(ProtectionScope scope, std::string_view plain) {
  Key key;
  if (Error err = LoadKey(scope, true, &key)) return quorlane::Wrap("data protection", err);
  // GCM keeps the length of the text, so 5 clear bytes give 1 + 12 + 5 + 16 = 34.
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  // GCM must not use a nonce twice with one key, so each value gets its own. Sealing the same text
  // again therefore gives a different blob.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Error::New("data protection: no random bytes");
  std::string_view label = ScopeLabel(scope);
  CipherCtx c;
  int len = 0;
  // The update with a null output takes in the label as authenticated data and writes nothing. The
  // tag can be read only after the final step.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, out + 1 + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out + 1 + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + 1 + kNonceSize + plain.size()) == 1;
  if (!ok) return Error::New("data protection: sealing failed");
  return blob;
}

Result<std::string> Unprotect(ProtectionScope scope, std::string_view blob) {
  // The shortest blob is 29 bytes, that of an empty text. The check also keeps the subtraction for
  // `body` from wrapping round.
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion)
    return Error::New("data protection: not a sealed value");
  Key key;
  // No key is created here: a new one could not open an existing blob, and a missing file should
  // show as an error.
  if (Error err = LoadKey(scope, false, &key)) return quorlane::Wrap("data protection", err);
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  size_t body = blob.size() - 1 - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  std::array<unsigned char, kTagSize> tag;
  std::copy(in + 1 + kNonceSize + body, in + blob.size(), tag.begin());
  std::string_view label = ScopeLabel(scope);
  CipherCtx c;
  int len = 0;
  // The update writes clear bytes before anything is verified; only the final step compares the
  // tag. `plain` must not be used until `ok` is known, and is wiped on failure.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), in + 1) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 1 + kNonceSize,
                              static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::New("data protection: the value was sealed under another key or altered");
  }
  return plain;
}

}  // namespace platform
