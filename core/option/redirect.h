// Records of the transparent-proxy inbounds: redirect and TProxy.
#pragma once

#include "core/option/listen.h"
#include "core/option/network_list.h"

namespace quorlane::option {

struct RedirectInboundOptions : ListenOptions {
  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
  }
};

struct TProxyInboundOptions : ListenOptions {
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("network", network);
  }
};

}  // namespace quorlane::option
