/*
 * Answers name lookups from a table parsed out of a hosts file. Each Lookup takes the lock and
 * runs Update first, which compares modification time and size and replaces the whole table when
 * one of them differs or nothing has been read yet. Update needs the lock held by its caller.
 */
#include "core/dns/hosts/file.h"

#include <fstream>
#include <sstream>

namespace quorlane::dns::hosts {
namespace {

constexpr auto kRecheck = std::chrono::seconds(5);

}  // namespace

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

std::vector<Address> File::Lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  Update();
  auto it = by_name_.find(CanonicalName(name));
  return it == by_name_.end() ? std::vector<Address>{} : it->second;
}

void File::Update() {
  const auto now = clock_ ? clock_() : Clock::now();
  // An empty table never waits out the recheck time, so names added to an empty file show at the
  // next lookup.
  if (now < expire_ && !by_name_.empty()) return;
  std::error_code ec;
  auto mod = std::filesystem::last_write_time(path_, ec);
  if (ec) return;  // missing or unreadable: keep what we have
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) return;
  if (read_ && mod == mod_time_ && size == size_) {
    expire_ = now + kRecheck;
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  // Filled aside, so a read error midway leaves the old table in use.
  std::map<std::string, std::vector<Address>, std::less<>> table;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first)) continue;
    std::string text = first;
    std::string zone;
    // Cuts an IPv6 zone: fe80::1%lo0 is stored as fe80::1.
    if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
    boost::system::error_code bad;
    Address addr = boost::asio::ip::make_address(text, bad);
    if (bad) continue;
    std::string host;
    while (fields >> host) table[CanonicalName(host)].push_back(addr);
  }
  if (in.bad()) return;
  by_name_ = std::move(table);
  expire_ = now + kRecheck;
  mod_time_ = mod;
  size_ = size;
  read_ = true;
}

}  // namespace quorlane::dns::hosts
