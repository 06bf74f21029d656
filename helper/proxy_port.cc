/*
 * Reads the local proxy inbound and the TUN prefixes out of a configuration document and probes
 * the machine for the port and addresses they name. ChooseProxyPort ties the port half together:
 * it finds the first local proxy inbound, tests its port with a real listener, falls back to one
 * the kernel picks, and rewrites the document only when the port changes. The reading functions
 * treat a document they cannot parse as one without inbounds, while the rewriting path returns an
 * error.
 */
#include "helper/proxy_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "helper/json_text.h"
#include "helper/netaddr.h"

namespace corvane {
namespace {

using nlohmann::json;
using quorlane::Error;

// The reader and the rewriter both select with this test, so they agree on which inbound is the
// first. A port that is missing, 0 or written as text disqualifies the inbound.
bool IsLocalProxy(const json& in) {
  if (!in.is_object()) return false;
  auto type = in.find("type");
  if (type == in.end() || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  if (t != "mixed" && t != "socks" && t != "http") return false;
  auto port = in.find("listen_port");
  return port != in.end() && port->is_number() && port->get<double>() > 0;
}

// Accepts one text or a list of texts: "a" gives one entry, ["a", 5, "b"] gives two, and other
// values give none.
std::vector<std::string> Listable(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The address of an address text as 16 bytes (IPv4 as mapped IPv6).
bool AddressBytes(const std::string& text, in6_addr* out) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, sizeof *out);
    out->s6_addr[10] = out->s6_addr[11] = 0xff;
    std::memcpy(&out->s6_addr[12], &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Success means that the address and port could be bound and listened on just now; the socket is
// closed again so that the core can take the port itself. With port 0 the kernel chooses, and
// `bound_port`, when not null, receives the number.
Error WithListener(const std::string& address, int port, int* bound_port) {
  in6_addr a;
  if (!AddressBytes(address, &a)) return Error::New("invalid listen address " + address);
  bool v4 = IN6_IS_ADDR_V4MAPPED(&a);
  int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return quorlane::ErrnoError(errno);
  sockaddr_storage ss{};
  socklen_t len;
  if (v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin_addr, &a.s6_addr[12], 4);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    s->sin6_addr = a;
    len = sizeof *s;
  }
  int one = 1;
  // Without this, old connections in TIME_WAIT could make a port look taken that the core could
  // use.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0) {
    // close may overwrite errno, so the reason is saved first.
    int e = errno;
    close(fd);
    return quorlane::ErrnoError(e);
  }
  if (bound_port) {
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *bound_port =
        ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  close(fd);
  return {};
}

}  // namespace

ProxyListen ProxyListenFromConfig(const std::string& document) {
  // The flags turn off exceptions and allow comments. A broken text gives a discarded value, which
  // is no object, so the next line returns port 0.
  json doc = json::parse(document, nullptr, false, true);
  if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array()) return {};
  for (const auto& in : doc["inbounds"]) {
    if (!IsLocalProxy(in)) continue;
    ProxyListen out;
    auto listen = in.find("listen");
    if (listen != in.end() && listen->is_string()) out.address = listen->get<std::string>();
    if (out.address.empty()) out.address = "127.0.0.1";
    out.port = static_cast<int>(in["listen_port"].get<double>());
    return out;
  }
  return {};
}

bool PortFree(const std::string& address, int port) { return !WithListener(address, port, nullptr); }

quorlane::Result<int> FreePort(const std::string& address) {
  int port = 0;
  QL_RETURN_IF_ERROR(WithListener(address, 0, &port));
  return port;
}

// Changes only the first local proxy inbound, the one that ProxyListenFromConfig reports.
quorlane::Result<std::string> SetProxyListenPort(const std::string& document, int port) {
  auto doc = jsontext::ParseRawObject(document);
  if (!doc.ok()) return quorlane::Wrap("parse config", doc.error());
  auto inbounds = jsontext::ParseObjectList((*doc)["inbounds"]);
  if (!inbounds.ok()) return quorlane::Wrap("parse inbounds", inbounds.error());
  for (auto& in : *inbounds) {
    if (!IsLocalProxy(in)) continue;
    in["listen_port"] = port;
    break;
  }
  (*doc)["inbounds"] = jsontext::Encode(*inbounds);
  return jsontext::Encode(*doc);
}

// A nonzero `running_port` is taken without a probe, since the running core may hold it and make
// it look busy. With 7890 in the document and `running_port` 7891, the document is rewritten to
// 7891; with `running_port` 0 and 7890 free, it comes back unchanged.
quorlane::Result<ChosenPort> ChooseProxyPort(const std::string& document, int running_port) {
  ProxyListen listen = ProxyListenFromConfig(document);
  if (listen.port == 0) return ChosenPort{document, 0};
  int chosen = running_port;
  if (running_port == 0) {
    if (PortFree(listen.address, listen.port)) {
      chosen = listen.port;
    } else {
      auto free = FreePort(listen.address);
      if (!free.ok())
        return quorlane::Wrap("port " + std::to_string(listen.port) + " is taken and no free port was found",
                              free.error());
      chosen = *free;
    }
  }
  if (chosen == listen.port) return ChosenPort{document, chosen};
  QL_ASSIGN_OR_RETURN(std::string changed, SetProxyListenPort(document, chosen));
  return ChosenPort{changed, chosen};
}

std::vector<std::string> TunAddressesFromConfig(const std::string& document) {
  std::vector<std::string> out;
  json doc = json::parse(document, nullptr, false, true);
  if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array()) return out;
  for (const auto& in : doc["inbounds"]) {
    // The null default makes an inbound without a type compare unequal instead of throwing.
    if (!in.is_object() || in.value("type", json()) != "tun") continue;
    for (const char* key : {"address", "inet4_address", "inet6_address"}) {
      if (!in.contains(key)) continue;
      for (auto& p : Listable(in[key]))
        if (IsIpPrefix(p)) out.push_back(p);
    }
  }
  return out;
}

quorlane::Result<std::string> InterfaceHoldingAddress(const std::vector<std::string>& prefixes) {
  std::vector<in6_addr> wanted;
  for (const auto& p : prefixes) {
    in6_addr a;
    if (AddressBytes(p.substr(0, p.find('/')), &a)) wanted.push_back(a);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return quorlane::SysError("getifaddrs", errno);
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // getifaddrs may list an interface with a null address.
    if (!i->ifa_addr) continue;
    in6_addr a{};
    if (i->ifa_addr->sa_family == AF_INET) {
      a.s6_addr[10] = a.s6_addr[11] = 0xff;
      std::memcpy(&a.s6_addr[12], &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    for (const auto& w : wanted)
      if (std::memcmp(&w, &a, sizeof a) == 0) found = i->ifa_name;
  }
  // `found` holds its own copy of the name, so the list can go now.
  freeifaddrs(list);
  return found;
}

}  // namespace corvane
