// A hosts file: names to addresses, read again when the file changes, at
// most every 5 s while it holds names.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorlane::dns::hosts {

using Address = boost::asio::ip::address;

// The system hosts file.
inline constexpr const char* kDefaultPath = "/etc/hosts";

// A name with a final dot and ASCII capitals made small.
std::string CanonicalName(std::string_view name);

class File {
 public:
  using Clock = std::chrono::steady_clock;
  explicit File(std::string path, std::function<Clock::time_point()> clock = nullptr)
      : path_(std::move(path)), clock_(std::move(clock)) {}

  // The addresses of `name`, in file order; empty when absent.
  std::vector<Address> Lookup(std::string_view name);

 private:
  void Update();

  std::string path_;
  std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<Address>, std::less<>> by_name_;
  Clock::time_point expire_{};
  std::filesystem::file_time_type mod_time_{};
  uintmax_t size_ = 0;
  bool read_ = false;
};

}  // namespace quorlane::dns::hosts
