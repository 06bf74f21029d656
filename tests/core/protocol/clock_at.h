// A context whose time service stands at a fixed Unix time, for the
// protocols whose handshakes carry the time (VMess, Shadowsocks 2022).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/adapter/time_service.h"
#include "core/common/context.h"
#include "core/common/service/registry.h"

namespace quorlane::proxytest {

inline Context ClockAt(int64_t unix) {
  struct Fixed final : adapter::TimeService {
    explicit Fixed(int64_t at) : at(at) {}
    std::chrono::system_clock::time_point Now() const override {
      return std::chrono::system_clock::time_point(std::chrono::seconds(at));
    }
    int64_t at;
  };
  Context ctx = service::ContextWithRegistry(Context::Background());
  auto time = std::make_shared<adapter::TimeServiceWrapper>();
  time->Set(std::make_shared<Fixed>(unix));
  service::Register<adapter::TimeServiceWrapper>(ctx, time);
  return ctx;
}

}  // namespace quorlane::proxytest
