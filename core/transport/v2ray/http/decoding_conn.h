// An HTTP/2 client stream whose response body may come gzip-encoded (the
// client offers gzip as HTTP/2 clients do): once the first data shows the
// response's encoding, reads hand out the decoded bytes; an unencoded
// body passes through untouched.
#pragma once

#include <memory>
#include <vector>

#include "core/common/network/conn.h"
#include "core/transport/mux/stream.h"

struct z_stream_s;

namespace quorlane::v2ray::http {

class DecodingConn final : public network::WrapperConn {
 public:
  explicit DecodingConn(std::shared_ptr<mux::Stream> stream);
  ~DecodingConn() override;

  // Errors of a bad body: "v2ray-http: gzip: …".
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> WaitReadable() override;

 private:
  enum class Mode { kUnknown, kPlain, kGzip };
  network::Task<Result<size_t>> Inflate(std::span<std::byte> out);

  std::shared_ptr<mux::Stream> stream_;
  Mode mode_ = Mode::kUnknown;
  std::unique_ptr<z_stream_s> z_;
  std::vector<std::byte> in_;  // encoded bytes read and not yet inflated
  size_t in_pos_ = 0, in_end_ = 0;
  bool input_ended_ = false;
  bool member_ended_ = false;  // the last gzip member ended
};

}  // namespace quorlane::v2ray::http
