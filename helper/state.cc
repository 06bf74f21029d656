#include "helper/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <nlohmann/json.hpp>

#include "helper/json_text.h"
#include "helper/log.h"
#include "helper/text_format.h"
#include "helper/state_seal.h"

namespace corvane {
namespace {

using nlohmann::ordered_json;
using quorlane::Error;
using quorlane::Result;

Error TypeError(const ordered_json& v, std::string_view field, std::string_view type) {
  std::string kind = v.is_object()   ? "object"
                     : v.is_array()  ? "array"
                     : v.is_string() ? "string"
                     : v.is_number() ? "number"
                                     : "bool";
  return Error::New("json: cannot unmarshal " + kind + " into field " + std::string(field) + " of type " +
                    std::string(type));
}

Error Get(const ordered_json& v, std::string_view field, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  *out = v.get<bool>();
  return {};
}

Error Get(const ordered_json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  *out = v.get<std::string>();
  return {};
}

Error Get(const ordered_json& v, std::string_view field, uint32_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
    if (v.is_number())
      return Error::New("json: cannot unmarshal number " + v.dump() + " into field " + std::string(field) +
                        " of type uint32");
    return TypeError(v, field, "uint32");
  }
  *out = static_cast<uint32_t>(v.get<uint64_t>());
  return {};
}

Error Get(const ordered_json& v, std::string_view field, std::vector<std::string>* out) {
  out->clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, field, "[]string");
  for (const auto& e : v) {
    std::string s;
    if (Error err = Get(e, field, &s)) return err;
    out->push_back(std::move(s));
  }
  return {};
}

struct StoredGateway {
  GatewaySpec gateway;
  std::string sealed_hex;
};

Error GetGateway(const ordered_json& v, StoredGateway* out) {
  if (v.is_null()) return {};  // read as an empty gateway, which validation refuses
  if (!v.is_object()) return TypeError(v, "gateways", "GatewaySpec");
  GatewaySpec& g = out->gateway;
  for (const auto& [key, val] : v.items()) {
    Error err;
    if (StateKeyIs(key, "tag"))
      err = Get(val, "tag", &g.tag);
    else if (StateKeyIs(key, "address"))
      err = Get(val, "address", &g.address);
    else if (StateKeyIs(key, "port"))
      err = Get(val, "port", &g.port);
    else if (StateKeyIs(key, "password_dpapi"))
      err = Get(val, "password_dpapi", &out->sealed_hex);
    else if (StateKeyIs(key, "password"))
      err = Get(val, "password", &g.password);
    else if (StateKeyIs(key, "sni"))
      err = Get(val, "sni", &g.sni);
    else if (StateKeyIs(key, "line"))
      err = Get(val, "line", &g.line);
    else if (StateKeyIs(key, "outbound_patch"))
      err = Get(val, "outbound_patch", &g.outbound_patch);
    if (err) return err;
  }
  return {};
}

Error GetRemote(const ordered_json& v, RemoteConfig* r) {
  if (!v.is_object()) return TypeError(v, "remote", "RemoteConfig");
  for (const auto& [key, val] : v.items()) {
    Error err;
    if (StateKeyIs(key, "api_hosts"))
      err = Get(val, "api_hosts", &r->api_hosts);
    else if (StateKeyIs(key, "direct_domain_suffix"))
      err = Get(val, "direct_domain_suffix", &r->direct_domain_suffix);
    else if (StateKeyIs(key, "direct_ip_cidr"))
      err = Get(val, "direct_ip_cidr", &r->direct_ip_cidr);
    else if (StateKeyIs(key, "proxy_domain_suffix"))
      err = Get(val, "proxy_domain_suffix", &r->proxy_domain_suffix);
    else if (StateKeyIs(key, "proxy_ip_cidr"))
      err = Get(val, "proxy_ip_cidr", &r->proxy_ip_cidr);
    else if (StateKeyIs(key, "refused_markers"))
      err = Get(val, "refused_markers", &r->refused_markers);
    else if (StateKeyIs(key, "unreachable_markers"))
      err = Get(val, "unreachable_markers", &r->unreachable_markers);
    else if (StateKeyIs(key, "unreachable_after"))
      err = Get(val, "unreachable_after", &r->unreachable_after);
    else if (StateKeyIs(key, "window_seconds"))
      err = Get(val, "window_seconds", &r->window_seconds);
    if (err) return err;
  }
  return {};
}

void PutList(ordered_json& obj, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) obj[key] = list;
}

void PutText(ordered_json& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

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

std::string StatePath(const std::string& work_dir) {
  if (work_dir.empty()) return kStateFileName;
  return work_dir.back() == '/' ? work_dir + kStateFileName : work_dir + "/" + kStateFileName;
}

Result<std::string> EncodeState(const State& s) {
  ordered_json doc = ordered_json::object();
  doc["auto_connect"] = s.auto_connect;
  PutText(doc, "mode", s.mode);
  PutText(doc, "selected", s.selected);
  if (!s.gateways.empty()) {
    ordered_json list = ordered_json::array();
    for (const GatewaySpec& g : s.gateways) {
      ordered_json o = ordered_json::object();
      PutText(o, "tag", g.tag);
      PutText(o, "address", g.address);
      if (g.port) o["port"] = g.port;
      if (!g.password.empty()) {
        auto sealed = SealValue(g.password);
        if (!sealed.ok()) return quorlane::Wrap("seal password of gateway " + Quoted(g.tag), sealed.error());
        o["password_dpapi"] = std::move(*sealed);
      }
      PutText(o, "sni", g.sni);
      PutText(o, "line", g.line);
      if (!g.outbound_patch.empty()) {
        auto sealed = SealPatchPasswords(g.outbound_patch);
        if (!sealed.ok()) return quorlane::Wrap("seal outbound patch of gateway " + Quoted(g.tag), sealed.error());
        o["outbound_patch"] = std::move(*sealed);
      }
      list.push_back(std::move(o));
    }
    doc["gateways"] = std::move(list);
  }
  if (s.remote) {
    const RemoteConfig& r = *s.remote;
    ordered_json o = ordered_json::object();
    PutList(o, "api_hosts", r.api_hosts);
    PutList(o, "direct_domain_suffix", r.direct_domain_suffix);
    PutList(o, "direct_ip_cidr", r.direct_ip_cidr);
    PutList(o, "proxy_domain_suffix", r.proxy_domain_suffix);
    PutList(o, "proxy_ip_cidr", r.proxy_ip_cidr);
    PutList(o, "refused_markers", r.refused_markers);
    PutList(o, "unreachable_markers", r.unreachable_markers);
    if (r.unreachable_after) o["unreachable_after"] = r.unreachable_after;
    if (r.window_seconds) o["window_seconds"] = r.window_seconds;
    doc["remote"] = std::move(o);
  }
  if (s.proxy_left_on) doc["proxy_left_on"] = true;
  if (!s.saved_dns.empty()) {
    ordered_json o = ordered_json::object();
    for (const auto& [name, servers] : s.saved_dns) o[name] = servers;
    doc["saved_dns"] = std::move(o);
  }
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::vector<GatewaySpec>> DecodeGatewayList(std::string_view text) {
  if (Error err = jsontext::Validate(text)) return err;
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!doc.is_array()) return TypeError(doc, "gateways", "[]GatewaySpec");
  std::vector<GatewaySpec> out;
  for (const auto& item : doc) {
    StoredGateway stored;
    if (Error err = GetGateway(item, &stored)) return err;
    out.push_back(std::move(stored.gateway));
  }
  return out;
}

Result<State> DecodeState(std::string_view text) {
  if (Error err = jsontext::Validate(text)) return err;
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  State s;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return TypeError(doc, "state", "state");
  std::vector<StoredGateway> stored;
  for (const auto& [key, val] : doc.items()) {
    Error err;
    if (StateKeyIs(key, "auto_connect")) {
      err = Get(val, "auto_connect", &s.auto_connect);
    } else if (StateKeyIs(key, "mode")) {
      err = Get(val, "mode", &s.mode);
    } else if (StateKeyIs(key, "selected")) {
      err = Get(val, "selected", &s.selected);
    } else if (StateKeyIs(key, "gateways")) {
      stored.clear();
      if (!val.is_null() && !val.is_array()) return TypeError(val, "gateways", "[]GatewaySpec");
      if (val.is_array()) {
        for (const auto& e : val) {
          StoredGateway g;
          if ((err = GetGateway(e, &g))) break;
          stored.push_back(std::move(g));
        }
      }
    } else if (StateKeyIs(key, "remote")) {
      if (val.is_null()) {
        s.remote.reset();
      } else {
        RemoteConfig r;
        if (!(err = GetRemote(val, &r))) s.remote = std::move(r);
      }
    } else if (StateKeyIs(key, "proxy_left_on")) {
      err = Get(val, "proxy_left_on", &s.proxy_left_on);
    } else if (StateKeyIs(key, "saved_dns")) {
      s.saved_dns.clear();
      if (val.is_object()) {
        for (const auto& [name, list] : val.items()) {
          if ((err = Get(list, "saved_dns", &s.saved_dns[name]))) break;
        }
      } else if (!val.is_null()) {
        err = TypeError(val, "saved_dns", "map[string][]string");
      }
    }
    if (err) return err;
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    StoredGateway& g = stored[i];
    if (!g.sealed_hex.empty()) {
      auto plain = OpenValue(g.sealed_hex);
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
  return s;
}

void LoadState(const std::string& work_dir, State* state) {
  std::string path = StatePath(work_dir);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) Logf("read state: {}", quorlane::SysError("open " + path, errno).Text());
    return;
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return quorlane::SysError("create " + tmp, errno);
  Error err;
  if (fchmod(fd, 0600) != 0) err = quorlane::SysError("chmod " + tmp, errno);
  if (!err) err = quorlane::Wrap("write " + tmp, WriteAll(fd, text));
  if (!err && fsync(fd) != 0) err = quorlane::SysError("sync " + tmp, errno);
  if (close(fd) != 0 && !err) err = quorlane::SysError("close " + tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = quorlane::SysError("rename " + tmp, errno);
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  std::string dir = work_dir.empty() ? "." : work_dir;
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace corvane
