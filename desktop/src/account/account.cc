/*
 * Keeps the account token in a sealed file and obtains a new one from the service when there is
 * none. EnsureRegistered returns the stored token or registers; Activate trades a code for a token
 * that replaces the stored one. Both send IdentityBody, read the answer with TokenFromReply and
 * store the result with SaveAccount. RegistrationLock covers the network request as well as the
 * save, and SaveAccount takes AccountFileMutex inside it, so the locks must be taken in that
 * order.
 */
#include "desktop/src/account/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "core/common/utf8.h"
#include "desktop/src/api/envelope.h"
#include "desktop/src/api/request_loop.h"
#include "desktop/src/lib/native_texts.h"
#include "platform/data_protection.h"

namespace tamrik {
namespace {

// Keys the machine id the service sees, so that /etc/machine-id itself
// never leaves the machine.
constexpr sd_id128_t kMachineIdApp = SD_ID128_MAKE(5e, 0b, 71, c2, 94, 3a, 4d, 1f, 8c, 66, 2d, e9, a0, 17, b4, 53);

// One writer of the account file at a time within the process.
std::mutex& AccountFileMutex() {
  static std::mutex mutex;
  return mutex;
}

// Serialises registrations, activations and the deletion of a rejected
// token: a burst of requests with no account makes one registration.
std::mutex& RegistrationLock() {
  // Not recursive: code that holds it must not call EnsureRegistered, Activate or
  // DeleteRejectedAccount.
  static std::mutex mutex;
  return mutex;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses what SaveAccount does to the token: hex to bytes, then Unprotect. The pair "4a" gives 4
// * 16 + 10 = 74. The UTF-8 check stops a wrongly unsealed value from being used as a token.
quorlane::Result<std::string> Unseal(std::string_view hex) {
  const auto not_hex = quorlane::Error::New("sealed token is not hex");
  if (hex.size() % 2 != 0) return not_hex;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return not_hex;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  auto plain = platform::Unprotect(platform::ProtectionScope::kUser, bytes);
  if (!plain.ok()) return quorlane::Error::New("CryptUnprotectData: " + plain.error().Text());
  if (!quorlane::IsUtf8(*plain)) return quorlane::Error::New("sealed token is not UTF-8");
  return std::move(*plain);
}

// The file may hold the token as plain text or, in token_dpapi, sealed and written as hex.
// LoadAccountToken prefers the sealed one.
struct StoredAccount {
  std::string token, token_dpapi;
};

quorlane::Result<StoredAccount> ParseStoredAccount(const std::string& text) {
  QL_ASSIGN_OR_RETURN(Json value, ParseUniqueMembers(text));
  const auto bad_type = [] { return quorlane::Error::New("invalid type: expected struct StoredAccount"); };
  StoredAccount out;
  // An array is read by position, token first and token_dpapi second; a shorter one leaves the
  // rest empty.
  if (value.is_array()) {
    if (value.size() > 2) return quorlane::Error::New("invalid length: expected struct StoredAccount with 2 elements");
    std::string* fields[] = {&out.token, &out.token_dpapi};
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) return bad_type();
      *fields[i] = value[i].get<std::string>();
    }
    return out;
  }
  if (!value.is_object()) return bad_type();
  for (const auto& [key, member] : value.items()) {
    std::string* field = key == "token" ? &out.token : key == "token_dpapi" ? &out.token_dpapi : nullptr;
    // Unknown members are skipped, but a known one that is not a string, null included, is an
    // error.
    if (field == nullptr) continue;
    if (!member.is_string()) return quorlane::Error::New("invalid type for field `" + key + "`: expected a string");
    *field = member.get<std::string>();
  }
  return out;
}

Json IdentityBody(const std::optional<std::string>& code) {
  Json body = Json::object();
  // An activation sends its code; a registration leaves the member out.
  if (code) body["code"] = *code;
  body["device_name"] = DeviceName();
  body["machine_id"] = MachineId();
  body["platform"] = "windows";
  return body;
}

// Splits the report: the details, such as the path, go to stderr, and the caller gets a localized
// general text.
quorlane::Error StorageFailure(const quorlane::Error& err) {
  std::cerr << "account: " << err.Text() << std::endl;
  return quorlane::Error::New(Localize("native.storage_error"));
}

// The reply of a registration or an activation: the token, or the text.
quorlane::Result<std::string> TokenFromReply(const HttpResponse& response, const std::string& op,
                                             std::string_view record, bool prefix_refusal) {
  auto envelope = DecodeTokenEnvelope(response.body, record);
  if (!envelope.ok()) {
    return quorlane::Error::New(op + ": unreadable reply (" + StatusText(response.status) +
                                "): " + envelope.error().Text());
  }
  if (envelope->code != 0) {
    // A refused registration reads "register: " and the service's message; a refused activation
    // passes on the message alone.
    return quorlane::Error::New(prefix_refusal ? op + ": " + envelope->msg : envelope->msg);
  }
  // Success without a token is an error too, so nothing is saved for it.
  if (!envelope->token) return quorlane::Error::New(op + ": reply had no data");
  return std::move(*envelope->token);
}

}  // namespace

std::string MachineId() {
  sd_id128_t id;
  // The result is derived from the machine id and kMachineIdApp, so it stays the same between
  // runs; changing the constant would give each machine a new identity. If the id can't be read,
  // the result is empty.
  if (sd_id128_get_machine_app_specific(kMachineIdApp, &id) < 0) return "";
  char text[SD_ID128_UUID_STRING_MAX];
  return std::string("windows:") + sd_id128_to_uuid_string(id, text);
}

std::string DeviceName() {
  const char* name = std::getenv("COMPUTERNAME");
  // The name goes into a JSON body, which needs valid UTF-8, so other names get the fallback as
  // well.
  if (name == nullptr || *name == '\0' || !quorlane::IsUtf8(name)) return "Windows PC";
  return name;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0x9f gives 9 and 15,
  // written "9f".
  for (const unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Keeps two outcomes apart: no account (no file, or an empty token) is an empty optional, while a
// file that can't be read, parsed or unsealed is an error. EnsureRegistered registers on the first
// and stops on the second. No lock is needed to read, since SaveAccount swaps in a complete file
// by rename.
quorlane::Result<std::optional<std::string>> LoadAccountToken() {
  QL_ASSIGN_OR_RETURN(std::string path, AccountPath());
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return quorlane::Error::New("read " + path + ": " + std::strerror(errno));
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which could change errno.
      auto err = quorlane::Error::New("read " + path + ": " + std::strerror(errno));
      close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  auto stored = ParseStoredAccount(text);
  if (!stored.ok()) return quorlane::Error::New("parse " + path + ": " + stored.error().Text());
  // A sealed token that can't be opened is an error; the plain one is not tried instead.
  if (!stored->token_dpapi.empty()) {
    auto token = Unseal(stored->token_dpapi);
    if (!token.ok()) return quorlane::Error::New("unseal " + path + ": " + token.error().Text());
    if (token->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*token));
  }
  if (stored->token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(stored->token));
}

// Writes a temporary file beside the target and renames it over the old one, so a failure before
// the rename leaves the old account as it was. The new file holds just the sealed form, so a plain
// token stored earlier is gone after a save.
quorlane::Error SaveAccount(const std::string& token) {
  QL_ASSIGN_OR_RETURN(std::string path, AccountPath());
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return quorlane::Error::New("account path has no parent");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return quorlane::Error::New("create " + folder.string() + ": " + ec.message());
  auto sealed = platform::Protect(platform::ProtectionScope::kUser, token);
  if (!sealed.ok()) return quorlane::Error::New("CryptProtectData: " + sealed.error().Text());
  Json document = Json::object();
  document["token_dpapi"] = ToHex(*sealed);
  const std::string text = document.dump();
  const std::string temp = path + ".tmp";

  // The temporary name is fixed, so two writers at once would mix their bytes in one file.
  std::lock_guard lock(AccountFileMutex());
  const auto write_failure = [&temp] { return quorlane::Error::New("write " + temp + ": " + std::strerror(errno)); };
  // O_NOFOLLOW makes the open fail if a symbolic link sits at the temporary name. The mode 0600
  // applies only when the file is created.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return write_failure();
  size_t written = 0;
  // write may take part of the text, so the loop goes on from the first unwritten byte.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // An older temporary file may have kept wider bits.
  const bool ok = written == text.size() && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  if (!ok) {
    auto err = write_failure();
    close(fd);
    return err;
  }
  close(fd);
  // Comes after fsync, so that the final name does not point to contents that have not reached the
  // disk.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    return quorlane::Error::New("rename into " + path + ": " + std::strerror(errno));
  }
  return {};
}

void DeleteAccount() {
  auto path = AccountPath();
  // Failures are ignored, and a file that is already gone is fine.
  if (path.ok()) unlink(path->c_str());
}

void DeleteRejectedAccount(const std::string& rejected) {
  std::lock_guard lock(RegistrationLock());
  // Read again under the lock: if a request with token A was rejected while Activate stored B, the
  // comparison fails and B is kept.
  auto stored = LoadAccountToken();
  if (stored.ok() && *stored && **stored == rejected) DeleteAccount();
}

quorlane::Result<std::string> EnsureRegistered(ApiState& state) {
  // A first look without the lock, so that callers with an account don't wait for another thread's
  // network request.
  auto stored = LoadAccountToken();
  if (!stored.ok()) return StorageFailure(stored.error());
  if (*stored) return std::move(**stored);

  std::lock_guard lock(RegistrationLock());
  // Another thread may have registered while this one waited for the lock; its token is then used.
  stored = LoadAccountToken();
  if (!stored.ok()) return StorageFailure(stored.error());
  if (*stored) return std::move(**stored);

  const std::optional<Json> body = IdentityBody(std::nullopt);
  QL_ASSIGN_OR_RETURN(HttpResponse response,
                      TryApiAddresses(state, "register", true, "/api/register", std::nullopt, body));
  QL_ASSIGN_OR_RETURN(std::string token, TokenFromReply(response, "register", "RegisterData", true));
  // If saving fails, the caller gets the error and not the token, even though the service has
  // issued one.
  QL_RETURN_IF_ERROR(SaveAccount(token));
  return token;
}

quorlane::Error Activate(ApiState& state, const std::string& code) {
  // A registration running meanwhile must not overwrite the new token.
  std::lock_guard lock(RegistrationLock());
  const std::optional<Json> body = IdentityBody(code);
  QL_ASSIGN_OR_RETURN(HttpResponse response,
                      TryApiAddresses(state, "activate", true, "/api/activate", std::nullopt, body));
  QL_ASSIGN_OR_RETURN(std::string token, TokenFromReply(response, "activate", "ActivateData", false));
  // Reached once the service has accepted the code, so a refused activation leaves the stored
  // account in place.
  return SaveAccount(token);
}

}  // namespace tamrik
