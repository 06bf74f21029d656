// The machine's resolver configuration: the name servers of
// /etc/resolv.conf, read for the whole process and refreshed at most every
// 5 s by one task at a time, with 127.0.0.1:53 and [::1]:53 when it names
// none.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorlane::dns::local {

struct ResolverConfig {
  std::vector<std::string> servers;  // "host:port", IPv6 in brackets
  std::chrono::seconds timeout{5};   // one attempt on one server
  int attempts = 2;                  // passes over the server list
};

// Reads `path` (resolv.conf syntax); fallback servers when it names none
// or cannot be read.
ResolverConfig ReadResolverConfig(const std::string& path);

// The process-wide configuration; queries never wait for a refresh except
// the first reading.
std::shared_ptr<const ResolverConfig> CurrentResolverConfig();

// Points the process at another file (tests); the next call re-reads.
void SetResolverConfigPath(std::string path);

}  // namespace quorlane::dns::local
