/*
 * Keeps the helper's state as one JSON file in the work directory, with gateway passwords sealed.
 * Saving copies the state into its stored form, seals the secrets, writes a temporary file and
 * renames it over the old one; loading runs the other way and touches the caller's state only once
 * everything has been decoded. A pushed gateway list is read through the same stored form, but its
 * sealed values are not opened. The functions share no state and take no lock, so callers must
 * order their own saves and loads.
 */
#include "helper/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/common/json/codec.h"
#include "helper/json_text.h"
#include "helper/log.h"
#include "helper/text_format.h"
#include "helper/state_seal.h"

namespace corvane {
namespace {

using nlohmann::ordered_json;
using quorlane::Error;
using quorlane::Result;

// A file, or a pushed gateway list, of the wrong kind as a whole.
Error TypeError(const ordered_json& v, std::string_view field, std::string_view type) {
  // An object sent where the list belongs reads "json: cannot unmarshal object into field gateways
  // of type []GatewaySpec".
  std::string kind = v.is_object()   ? "object"
                     : v.is_array()  ? "array"
                     : v.is_string() ? "string"
                     : v.is_number() ? "number"
                                     : "bool";
  return Error::New("json: cannot unmarshal " + kind + " into field " + std::string(field) + " of type " +
                    std::string(type));
}

// A gateway as the file holds it, its password sealed under a name of its own
// (its patch's passwords are sealed inside the patch text). The clear
// "password" of an older file is read, never written: a gateway is stored
// with it emptied and the sealed form filled in.
struct StoredGateway {
  GatewaySpec gateway;
  std::string password_dpapi;

  // One listing serves both encoding and decoding, so renaming a key here also stops older files
  // from being read under the old name.
  template <class V>
  void Fields(V& v) {
    v.Field("tag", gateway.tag);
    v.Field("address", gateway.address);
    v.Field("port", gateway.port);
    v.Field("password_dpapi", password_dpapi);
    v.Field("password", gateway.password);
    v.Field("sni", gateway.sni);
    v.Field("line", gateway.line);
    v.Field("outbound_patch", gateway.outbound_patch);
  }
};

// Gives the routing settings their file keys. They are stored as they are; nothing in them is
// sealed.
struct StoredRemote {
  RemoteConfig remote;

  template <class V>
  void Fields(V& v) {
    v.Field("api_hosts", remote.api_hosts);
    v.Field("direct_domain_suffix", remote.direct_domain_suffix);
    v.Field("direct_ip_cidr", remote.direct_ip_cidr);
    v.Field("proxy_domain_suffix", remote.proxy_domain_suffix);
    v.Field("proxy_ip_cidr", remote.proxy_ip_cidr);
    v.Field("refused_markers", remote.refused_markers);
    v.Field("unreachable_markers", remote.unreachable_markers);
    v.Field("unreachable_after", remote.unreachable_after);
    v.Field("window_seconds", remote.window_seconds);
  }
};

// The whole file; `state` holds everything but the gateways and the
// routing settings, which take their stored forms.
struct StoredState {
  // Its own gateways and remote stay empty while encoding; DecodeState fills them from the two
  // members below after decoding.
  State state;
  std::vector<StoredGateway> gateways;
  std::optional<StoredRemote> remote;

  template <class V>
  void Fields(V& v) {
    v.Field("auto_connect", state.auto_connect, quorlane::json::kAlways);
    v.Field("mode", state.mode);
    v.Field("selected", state.selected);
    v.Field("gateways", gateways);
    v.Field("remote", remote);
    v.Field("proxy_left_on", state.proxy_left_on);
    v.Field("saved_dns", state.saved_dns);
  }
};

// The file's keys match without regard to letter case and unknown ones are
// skipped, so the lenient reading; a value of the wrong type fails it.
// `field` names the value in mismatch texts.
template <typename T>
Error DecodeStored(const ordered_json& doc, T& out, std::string_view field = {}) {
  auto state = quorlane::json::DecodeState::Plain(/*strict_keys=*/false);
  state.field = field;
  return quorlane::json::Decode(doc, out, state);
}

Result<ordered_json> ParseStateText(std::string_view text) {
  // Validation comes first, so its error is the one reported for malformed text. The parser
  // throws, and the catch turns that into an Error so that no exception reaches the callers.
  if (Error err = jsontext::Validate(text)) return err;
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

// write may take only part of the data: if 6 of 10 bytes go out, the prefix is dropped and the
// loop sends the other 4. An interrupted call is repeated with the same data.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return quorlane::ErrnoError(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// An empty directory gives a bare file name, relative to the current directory. "/a" and "/a/"
// give the same path.
std::string StatePath(const std::string& work_dir) {
  if (work_dir.empty()) return kStateFileName;
  return work_dir.back() == '/' ? work_dir + kStateFileName : work_dir + "/" + kStateFileName;
}

Result<std::string> EncodeState(const State& s) {
  StoredState stored;
  // The plain fields are copied one by one, so a new field of State must be added here as well as
  // in StoredState::Fields, or it is lost on saving.
  stored.state.auto_connect = s.auto_connect;
  stored.state.mode = s.mode;
  stored.state.selected = s.selected;
  stored.state.proxy_left_on = s.proxy_left_on;
  stored.state.saved_dns = s.saved_dns;
  for (const GatewaySpec& g : s.gateways) {
    // Sealing works on this copy, so the caller's state keeps its clear passwords.
    StoredGateway& out = stored.gateways.emplace_back(StoredGateway{g, {}});
    if (!g.password.empty()) {
      auto sealed = SealValue(g.password);
      // One value that cannot be sealed fails the whole encoding, so its clear text is not written
      // in its place.
      if (!sealed.ok()) return quorlane::Wrap("seal password of gateway " + Quoted(g.tag), sealed.error());
      out.password_dpapi = std::move(*sealed);
      out.gateway.password.clear();
    }
    if (!g.outbound_patch.empty()) {
      auto sealed = SealPatchPasswords(g.outbound_patch);
      if (!sealed.ok()) return quorlane::Wrap("seal outbound patch of gateway " + Quoted(g.tag), sealed.error());
      out.gateway.outbound_patch = std::move(*sealed);
    }
  }
  if (s.remote) stored.remote = StoredRemote{*s.remote};
  QL_ASSIGN_OR_RETURN(ordered_json doc, quorlane::json::Encode(stored));
  // Compact output on one line. With `replace`, bytes that are not valid UTF-8 become U+FFFD; the
  // default handler would throw.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::vector<GatewaySpec>> DecodeGatewayList(std::string_view text) {
  QL_ASSIGN_OR_RETURN(ordered_json doc, ParseStateText(text));
  if (!doc.is_array()) return TypeError(doc, "gateways", "[]GatewaySpec");
  std::vector<StoredGateway> stored;
  if (Error err = DecodeStored(doc, stored, "gateways")) return err;
  std::vector<GatewaySpec> out;
  out.reserve(stored.size());
  // Only the gateway part is kept, so a "password_dpapi" in a pushed list is dropped and the
  // password comes from the clear "password" key.
  for (StoredGateway& g : stored) out.push_back(std::move(g.gateway));
  return out;
}

Result<State> DecodeState(std::string_view text) {
  QL_ASSIGN_OR_RETURN(ordered_json doc, ParseStateText(text));
  // A file holding just `null` counts as an empty state, so this test must come before the object
  // check.
  if (doc.is_null()) return State{};
  if (!doc.is_object()) return TypeError(doc, "state", "state");
  StoredState stored;
  if (Error err = DecodeStored(doc, stored)) return err;
  State& s = stored.state;
  if (stored.remote) s.remote = std::move(stored.remote->remote);
  for (size_t i = 0; i < stored.gateways.size(); ++i) {
    StoredGateway& g = stored.gateways[i];
    // The sealed form wins over a clear "password" in the same entry; without one, the clear value
    // read from an older file stays.
    if (!g.password_dpapi.empty()) {
      auto plain = OpenValue(g.password_dpapi);
      // One entry that cannot be opened fails the whole state. The index counts from 0, so
      // "gateway 1" is the second entry.
      if (!plain.ok()) return quorlane::Wrap("gateway " + std::to_string(i) + " password_dpapi", plain.error());
      g.gateway.password = std::move(*plain);
    }
    if (!g.gateway.outbound_patch.empty()) {
      auto opened = OpenPatchPasswords(g.gateway.outbound_patch);
      if (!opened.ok()) return quorlane::Wrap("gateway " + std::to_string(i) + " outbound_patch", opened.error());
      g.gateway.outbound_patch = std::move(*opened);
    }
    s.gateways.push_back(std::move(g.gateway));
  }
  // `s` is a reference into `stored`, so a plain return would copy the state.
  return std::move(s);
}

void LoadState(const std::string& work_dir, State* state) {
  std::string path = StatePath(work_dir);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is normal before the first save and is not logged. On this and the other
    // failures below, `*state` keeps what the caller put in it.
    if (errno != ENOENT) Logf("read state: {}", quorlane::SysError("open " + path, errno).Text());
    return;
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      Logf("read state: {}", quorlane::SysError("read " + path, e).Text());
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto decoded = DecodeState(text);
  if (!decoded.ok()) {
    Logf("parse state (ignoring): {}", decoded.error().Text());
    return;
  }
  *state = std::move(*decoded);
}

Error SaveState(const std::string& work_dir, const State& state) {
  QL_ASSIGN_OR_RETURN(std::string text, EncodeState(state));
  std::string path = StatePath(work_dir);
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp fills in the X's in place, so `tmp` names the real file from here on. It lies next to
  // the target because rename cannot cross file systems.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return quorlane::SysError("create " + tmp, errno);
  Error err;
  if (fchmod(fd, 0600) != 0) err = quorlane::SysError("chmod " + tmp, errno);
  if (!err) err = quorlane::Wrap("write " + tmp, WriteAll(fd, text));
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (!err && fsync(fd) != 0) err = quorlane::SysError("sync " + tmp, errno);
  // Closed whatever happened before, but an earlier error is the one kept.
  if (close(fd) != 0 && !err) err = quorlane::SysError("close " + tmp, errno);
  // Replaces the old file in one step, so a reader finds either the old state or the new one.
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = quorlane::SysError("rename " + tmp, errno);
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  std::string dir = work_dir.empty() ? "." : work_dir;
  // Failures here are ignored: the new file is already in place, so the save counts as done.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace corvane
