/*
 * Turns key texts into checked results without a connection. ParseAuthorizedKey and KeyTypeName
 * both read the type name through FirstWireString, so they agree on what counts as cut short.
 * CheckPrivateKey drives a throwaway libssh2 session whose callbacks refuse all traffic, and tells
 * a good key from a bad one by the error that stops the login.
 */
#include "core/protocol/ssh/wire/keys.h"

#include <errno.h>
#include <libssh2.h>

#include <optional>
#include <random>

#include "core/option/base64_bytes.h"
#include "core/protocol/ssh/wire/library.h"

namespace quorlane::ssh {

namespace {

// The first length-prefixed string of an SSH wire form, or nothing.
std::optional<std::string_view> FirstWireString(std::string_view wire) {
  if (wire.size() < 4) return std::nullopt;
  size_t n = (size_t(uint8_t(wire[0])) << 24) | (size_t(uint8_t(wire[1])) << 16) | (size_t(uint8_t(wire[2])) << 8) |
             size_t(uint8_t(wire[3]));
  // Subtracting from the size, at least 4 here, cannot wrap, while adding 4 to a huge n could. A
  // length of 11 needs a wire of 15 bytes or more; with 14 the result is nothing.
  if (n > wire.size() - 4) return std::nullopt;
  return wire.substr(4, n);
}

// A session that never reaches a network: the library parses a key only on
// the way to a login, and this one fails once the key has been read.
LIBSSH2_SEND_FUNC(RefuseSend) {
  (void)socket, (void)buffer, (void)length, (void)flags, (void)abstract;
  // libssh2 callbacks report failure as a negative errno. -EAGAIN would mean "try later"; this one
  // is final and surfaces as LIBSSH2_ERROR_SOCKET_SEND, which CheckPrivateKey counts as success.
  return -ECONNRESET;
}
LIBSSH2_RECV_FUNC(RefuseRecv) {
  (void)socket, (void)buffer, (void)length, (void)flags, (void)abstract;
  return -ECONNRESET;
}

}  // namespace

Result<std::string> ParseAuthorizedKey(std::string_view line) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto next_field = [&](std::string_view& rest) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
  };
  std::string_view rest = line;
  std::string_view type = next_field(rest);
  std::string_view encoded = next_field(rest);
  if (type.empty() || encoded.empty()) return Error::New("no key type and key");
  auto wire = option::DecodeBase64(encoded);
  if (!wire) return Wrap("key", wire.error());
  auto named = FirstWireString(*wire);
  if (!named || named->empty()) return Error::New("malformed key");
  // The type stands both on the line and inside the key; a line whose two names differ is refused.
  if (*named != type) return Error::New("key type " + std::string(*named) + " is not " + std::string(type));
  return std::move(*wire);
}

std::string KeyTypeName(std::string_view wire) { return std::string(FirstWireString(wire).value_or("")); }

Error CheckPrivateKey(const std::string& key, const std::string& passphrase) {
  InitLibrary();
  LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!session) return Error::New("out of memory");
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&RefuseSend));
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&RefuseRecv));
  libssh2_session_set_blocking(session, 0);
  // No public key is given, so the library must derive it from the private key and therefore
  // parses that text before it sends anything.
  int rc = libssh2_userauth_publickey_frommemory(session, "", 0, nullptr, 0, key.data(), key.size(),
                                                 passphrase.empty() ? nullptr : passphrase.c_str());
  Error err;
  // Past the key, the login request is refused by the socket above.
  if (rc != LIBSSH2_ERROR_SOCKET_SEND && rc != LIBSSH2_ERROR_EAGAIN && rc != 0) {
    // Taken before the session is freed, because the message belongs to the session.
    std::string text = LastErrorText(session, "");
    if (rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED || text.empty())
      text = passphrase.empty() ? "the key is encrypted or unreadable (no passphrase given)"
                                : "the key does not open with the passphrase given";
    err = Error::New(std::move(text));
  }
  libssh2_session_free(session);
  return err;
}

std::string RandomClientVersion() {
  std::random_device device;
  std::mt19937 random(device());
  // The major version is drawn first, so each 7.x has a chance of 1/20 and each 8.x of 1/18.
  bool seven = std::uniform_int_distribution<int>(0, 1)(random) == 0;
  int minor = std::uniform_int_distribution<int>(0, seven ? 9 : 8)(random);
  return std::string("SSH-2.0-OpenSSH_") + (seven ? "7." : "8.") + std::to_string(minor);
}

}  // namespace quorlane::ssh
