// The padding of a padded session: the first kPaddedRecords writes in each
// direction travel as records of data length (16 bits), padding length
// (16 bits), data and that many bytes of padding, so the sizes of a
// session's opening packets say little about what it carries. Later bytes
// pass unchanged.
#pragma once

#include <array>
#include <vector>

#include "core/common/network/conn.h"

namespace quorlane::mux {

inline constexpr int kPaddedRecords = 16;
inline constexpr size_t kMinPadding = 128;
inline constexpr size_t kMaxPadding = 1024;

class PaddingConn final : public network::WrapperConn {
 public:
  explicit PaddingConn(network::ConnPtr upstream) : WrapperConn(std::move(upstream)) {
    layer_.reads_through = false;
    layer_.writes_through = false;
  }

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;

 private:
  // Copies go past the layer once the padded records of a direction are
  // through.
  void PublishThrough() {
    layer_.reads_through.store(records_read_ >= kPaddedRecords && data_left_ == 0, std::memory_order_release);
    layer_.writes_through.store(records_written_ >= kPaddedRecords, std::memory_order_release);
  }
  // Reads exactly out.size() bytes.
  network::Task<Error> ReadFull(std::span<std::byte> out);

  int records_read_ = 0;
  size_t data_left_ = 0;  // of the record being read
  size_t padding_left_ = 0;
  int records_written_ = 0;
  std::vector<std::byte> record_;  // used for the padded records only
};

}  // namespace quorlane::mux
