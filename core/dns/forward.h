// A query sent on without a task of its own: the thread that received it
// hands its wire bytes straight to a plain UDP server's socket, and the
// socket's receive loop finishes the answer and writes it back to the
// asker. No timer, no task and, in the steady state, no allocation per
// query; what this cannot do takes the usual exchange.
//
// Each layer on the way keeps in the record what it needs to finish the
// answer: the asker (where the answer goes), the router and the client
// (the question, the asker's ID, what the cache and the EDNS fix-up need)
// and the server (the ID on the wire and the deadline).
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "core/adapter/dns.h"
#include "core/common/context.h"
#include "core/common/network/buffer.h"
#include "core/dns/message.h"
#include "core/dns/signal.h"

namespace quorlane::dns {

// Room in front of a forwarded answer for the layers below the asker, as
// every UDP answer of the hijack path has.
inline constexpr size_t kForwardHeadroom = 1024;
// Longer queries take the usual exchange.
inline constexpr size_t kMaxForwardedQuery = 512;

struct ForwardedQuery;

// The asker's end: hears once how its query ended. Runs on the server's
// receive thread (or its expiry sweep).
class ForwardSink {
 public:
  // `answer`'s window is the finished answer, room free in front; the sink
  // may take the buffer.
  virtual void Deliver(ForwardedQuery& query, network::Buffer& answer) = 0;
  virtual void Fail(ForwardedQuery& query, const Error& err) = 0;

 protected:
  ~ForwardSink() = default;
};

// Finishes the answer the way an exchange would (the client's and the
// router's work) before the asker gets it.
class ForwardFinisher {
 public:
  virtual void Answered(ForwardedQuery& query, network::Buffer& answer) = 0;
  virtual void Failed(ForwardedQuery& query, const Error& err) = 0;

 protected:
  ~ForwardFinisher() = default;
};

struct ForwardedQuery {
  // The asker's.
  std::shared_ptr<ForwardSink> sink;
  Context ctx;               // logged with
  size_t answer_limit = 512;  // the asker's UDP size

  // The router's and the client's.
  ForwardFinisher* finisher = nullptr;
  adapter::DNSTransportPtr transport;
  std::shared_ptr<Signal> merging;  // the in-flight entry this query owns
  std::optional<uint32_t> rewrite_ttl;
  bool cacheable = false;
  // The query's OPT record, for the answer's EDNS fix-up.
  bool query_has_opt = false;
  uint8_t query_edns_version = 0;

  // The server's.
  const void* socket = nullptr;  // the socket it was sent on
  uint16_t sent_id = 0;          // the ID it went out with
  std::chrono::steady_clock::time_point deadline;

  // The query as the asker sent it (its own ID in front).
  uint8_t wire[kMaxForwardedQuery];
  uint16_t wire_len = 0;

  Bytes Wire() const { return Bytes(wire, wire_len); }
  uint16_t AskerID() const { return Get16(wire); }
  void SetWire(Bytes query) {
    std::memcpy(wire, query.data(), query.size());
    wire_len = uint16_t(query.size());
  }
};

// A server that takes forwarded queries (a plain UDP server).
class QueryForwarder {
 public:
  // Sends `query` under a fresh random ID from this thread when the
  // server's socket is up and takes it at once; from then on the query
  // ends exactly once through its finisher, and `query` is left moved
  // from. False, `query` untouched, when it cannot: the caller takes the
  // usual exchange.
  virtual bool Forward(ForwardedQuery& query) = 0;

 protected:
  ~QueryForwarder() = default;
};

}  // namespace quorlane::dns
