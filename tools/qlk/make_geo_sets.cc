// Builds the shipped "geosite-cn" and "geoip-cn" binary rule sets: the
// addresses from the country database of Debian's geoip-database package,
// the domains from a list kept beside this tool.
//
//   make_geo_sets --geoip-dir /usr/share/GeoIP --country CN \
//       --domains cn_domains.txt --out-dir build/geo
#include <GeoIP.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/common/succinct/domain_set.h"
#include "tools/qlk/writer.h"

namespace {

using quorlane::qlk::tools::BodyWriter;
namespace code = quorlane::qlk::tools::code;
using Address = boost::asio::ip::address;
using Range = std::pair<Address, Address>;

// A 128-bit address as two halves, for walking the IPv6 tree.
struct U128 {
  uint64_t hi = 0, lo = 0;
};

// Bytes go out in network order: byte 0 is the top eight bits of hi (shift 56), byte 15 the lowest
// eight of lo.
Address ToAddress(U128 v) {
  boost::asio::ip::address_v6::bytes_type b;
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(v.lo >> (56 - 8 * i));
  return boost::asio::ip::address_v6(b);
}

// Adds 2^bits; false when the sum passes the end of the address space.
bool Advance(U128& v, int bits) {
  // 2^128 fits no U128; a block that large is the whole space, so nothing follows it.
  if (bits >= 128) return false;
  uint64_t add_hi = bits >= 64 ? uint64_t(1) << (bits - 64) : 0;
  uint64_t add_lo = bits < 64 ? uint64_t(1) << bits : 0;
  // Unsigned sums wrap: with lo all ones, adding 1 gives 0, which is below the old lo and so means
  // a carry into hi.
  uint64_t lo = v.lo + add_lo;
  uint64_t carry = lo < v.lo ? 1 : 0;
  uint64_t hi = v.hi + add_hi + carry;
  // v is changed only on success, so a caller that gets false still has its old value.
  if (hi < v.hi || (hi == v.hi && (add_hi || carry))) return false;
  v = {hi, lo};
  return true;
}

// The last address of a block of 2^bits that starts at `first`, found by setting its low bits: 8
// bits set the last byte to 255, and 64 fill lo and leave hi alone. 128 has a branch of its own
// because shifting a 64-bit value by 64 is undefined.
U128 LastOf(U128 first, int bits) {
  U128 last = first;
  if (bits >= 64) {
    last.lo = ~uint64_t(0);
    last.hi |= bits >= 128 ? ~uint64_t(0) : (uint64_t(1) << (bits - 64)) - 1;
  } else if (bits > 0) {
    last.lo |= (uint64_t(1) << bits) - 1;
  }
  return last;
}

// The country's IPv4 ranges, ascending and merged, from the tree's leaves.
std::vector<Range> V4Ranges(GeoIP* db, int country) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint64_t ip = 0;
  while (ip <= 0xFFFFFFFFull) {
    GeoIPLookup gl{};
    // The library answers address 0 without walking the tree (no block
    // size); any address of the same block gives the same answer.
    const int id = GeoIP_id_by_ipnum_gl(db, static_cast<unsigned long>(ip == 0 ? 1 : ip), &gl);
    // The netmask is the prefix length of the block that answered: 24 leaves 8 host bits and a
    // size of 256. Without one the block counts as a single address, so the walk still moves on.
    const int host_bits = 32 - (gl.netmask > 0 ? gl.netmask : 32);
    const uint64_t size = uint64_t(1) << host_bits;
    const uint64_t first = ip & ~(size - 1);
    if (id == country) {
      // Widened before the addition, since a range ending at 0xFFFFFFFF would wrap to 0. A block
      // that starts right behind the last range extends it instead of opening a new one.
      if (!out.empty() && uint64_t(out.back().second) + 1 == first)
        out.back().second = uint32_t(first + size - 1);
      else
        out.emplace_back(uint32_t(first), uint32_t(first + size - 1));
    }
    ip = first + size;
  }
  std::vector<Range> ranges;
  for (auto [a, b] : out) ranges.emplace_back(boost::asio::ip::address_v4(a), boost::asio::ip::address_v4(b));
  return ranges;
}

// The same walk as V4Ranges over 128-bit addresses, followed by a filter on the address space.
std::vector<Range> V6Ranges(GeoIP* db, int country) {
  std::vector<std::pair<U128, U128>> out;
  U128 ip;
  for (;;) {
    U128 probe = ip;
    if (probe.hi == 0 && probe.lo == 0) probe.lo = 1;  // as for IPv4
    boost::asio::ip::address_v6::bytes_type bytes = ToAddress(probe).to_v6().to_bytes();
    geoipv6_t key;
    // The key holds the address as 16 bytes in network order, the layout ToAddress produced.
    std::memcpy(&key, bytes.data(), 16);
    GeoIPLookup gl{};
    const int id = GeoIP_id_by_ipnum_v6_gl(db, key, &gl);
    const int host_bits = 128 - (gl.netmask > 0 ? gl.netmask : 128);
    // The block that holds `ip` may start before it.
    if (host_bits >= 64)
      ip.lo = 0, ip.hi &= host_bits >= 128 ? 0 : ~((uint64_t(1) << (host_bits - 64)) - 1);
    else if (host_bits > 0)
      ip.lo &= ~((uint64_t(1) << host_bits) - 1);
    const U128 last = LastOf(ip, host_bits);
    if (id == country) {
      U128 after = out.empty() ? U128{} : out.back().second;
      // Advance with 0 adds 2^0 = 1, the address right behind the last range; at the end of the
      // space it fails and nothing is adjacent.
      const bool adjacent = !out.empty() && Advance(after, 0) && after.hi == ip.hi && after.lo == ip.lo;
      if (adjacent)
        out.back().second = last;
      else
        out.emplace_back(ip, last);
    }
    // The only way out of the loop. `ip` is the block's start by now, so adding the block size
    // lands on the next block.
    if (!Advance(ip, host_bits)) break;
  }
  // Only global unicast space: the IPv4-mapped and 6to4 ranges repeat the
  // IPv4 tree, which the set already holds.
  std::vector<Range> ranges;
  for (auto [a, b] : out) {
    const uint16_t top = uint16_t(a.hi >> 48);
    // The mask keeps starts whose top three bits are 001, that is 2000 to 3fff; 2002 is the 6to4
    // prefix.
    if ((top & 0xE000) != 0x2000 || top == 0x2002) continue;
    ranges.emplace_back(ToAddress(a), ToAddress(b));
  }
  return ranges;
}

// One entry a line: text from '#' on and blanks at both ends are dropped, and lines left empty are
// skipped, so "  example.cn  # note" gives "example.cn".
std::vector<std::string> ReadList(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("open " + path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    while (!line.empty() && std::isspace(uint8_t(line.back()))) line.pop_back();
    size_t start = 0;
    while (start < line.size() && std::isspace(uint8_t(line[start]))) ++start;
    if (start < line.size()) out.push_back(line.substr(start));
  }
  return out;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream in a failed state, so this check catches it as well.
  if (!out) throw std::runtime_error("write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--geoip-dir", "/usr/share/GeoIP"}, {"--country", "CN"}};
  // Arguments are read as name and value pairs that override the defaults; a last name without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--domains") || !args.count("--out-dir")) {
    std::cerr << "usage: make_geo_sets [--geoip-dir DIR] [--country CC] --domains FILE --out-dir DIR\n";
    return 2;
  }
  try {
    std::filesystem::create_directories(args["--out-dir"]);
    const std::string& cc = args["--country"];
    std::string lower = cc;
    for (auto& c : lower) c = char(std::tolower(uint8_t(c)));
    const int country = GeoIP_id_by_code(cc.c_str());
    if (country <= 0) throw std::runtime_error("unknown country code " + cc);

    std::vector<Range> ranges;
    // IPv4 first, so the combined list holds the ascending IPv4 ranges followed by the ascending
    // IPv6 ones.
    for (const char* name : {"GeoIP.dat", "GeoIPv6.dat"}) {
      const std::string path = args["--geoip-dir"] + "/" + name;
      // The database is loaded into memory because the walk does a lookup for every block.
      GeoIP* db = GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
      if (!db) throw std::runtime_error("open " + path);
      GeoIP_enable_teredo(db, 0);  // else the Teredo range is walked address by address
      auto part = std::string(name) == "GeoIP.dat" ? V4Ranges(db, country) : V6Ranges(db, country);
      // The ranges hold addresses of their own, so the database can go before they are used.
      GeoIP_delete(db);
      ranges.insert(ranges.end(), part.begin(), part.end());
    }
    BodyWriter ip_body;
    // Both rule sets share this frame; only the item between kDefaultRule and kFinal differs, an
    // IP set here and a domain set below.
    ip_body.Varint(1).Byte(code::kDefaultRule).Byte(code::kIPCIDR).IPSet(ranges).Byte(code::kFinal).Byte(0);
    Write(args["--out-dir"] + "/geoip-" + lower + ".qlk", quorlane::qlk::tools::WriteFile(1, ip_body.bytes()));

    // The geoip file is already written here, so an unreadable list ends the run with code 1 but
    // leaves that file in place.
    const std::vector<std::string> suffixes = ReadList(args["--domains"]);
    const auto set = quorlane::succinct::DomainSet::FromDomains({}, suffixes);
    BodyWriter site_body;
    site_body.Varint(1).Byte(code::kDefaultRule).Byte(code::kDomain).Raw(set.Write()).Byte(code::kFinal).Byte(0);
    Write(args["--out-dir"] + "/geosite-" + lower + ".qlk", quorlane::qlk::tools::WriteFile(1, site_body.bytes()));
    std::cout << "geoip-" << lower << ": " << ranges.size() << " ranges; geosite-" << lower << ": " << suffixes.size()
              << " suffixes\n";
  } catch (const std::exception& e) {
    std::cerr << "make_geo_sets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
