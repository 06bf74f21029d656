// Writes binary rule-set files. The product only reads the format; the
// build tool that makes the shipped sets and the tests use this writer,
// which follows the format field by field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quorlane::qlk::tools {

// The decompressed body, one field at a time.
class BodyWriter {
 public:
  BodyWriter& Varint(uint64_t v);
  BodyWriter& Byte(uint8_t b);
  BodyWriter& Raw(std::span<const uint8_t> bytes);
  BodyWriter& String(std::string_view s);
  BodyWriter& Strings(const std::vector<std::string>& list);
  BodyWriter& Uint16s(const std::vector<uint16_t>& list);
  BodyWriter& BigEndian64(uint64_t v);
  // An address of 4 or 16 bytes (or any other length, for broken files).
  BodyWriter& Address(const boost::asio::ip::address& addr);
  BodyWriter& Prefix(const boost::asio::ip::address& addr, uint8_t bits);
  // Set version 1, a 64-bit range count, then the inclusive ranges.
  BodyWriter& IPSet(const std::vector<std::pair<boost::asio::ip::address, boost::asio::ip::address>>& ranges);

  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// "QLK", the version byte and the body deflated into a zlib stream.
std::vector<uint8_t> WriteFile(uint8_t version, std::span<const uint8_t> body);

// The item codes and rule types of the format.
namespace code {
inline constexpr uint8_t kDefaultRule = 0;
inline constexpr uint8_t kLogicalRule = 1;
inline constexpr uint8_t kQueryType = 0, kNetwork = 1, kDomain = 2, kDomainKeyword = 3, kDomainRegex = 4,
                         kSourceIPCIDR = 5, kIPCIDR = 6, kSourcePort = 7, kSourcePortRange = 8, kPort = 9,
                         kPortRange = 10, kProcessName = 11, kProcessPath = 12, kPackageName = 13, kWifiSSID = 14,
                         kWifiBSSID = 15, kAdGuardDomain = 16, kProcessPathRegex = 17, kNetworkType = 18,
                         kNetworkIsExpensive = 19, kNetworkIsConstrained = 20, kNetworkInterfaceAddress = 21,
                         kDefaultInterfaceAddress = 22, kFinal = 255;
}  // namespace code

}  // namespace quorlane::qlk::tools
