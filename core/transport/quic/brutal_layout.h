// The congestion-controller interface inside ngtcp2 0.12.1, which the
// library keeps private: a controller is a table of callbacks over a state
// that begins with a logger pointer. Brutal plugs into this table, so these
// declarations must match exactly the packaged version the build pins (the
// start-up self-test checks the version and the constructor's arguments).
#pragma once

#include <ngtcp2/ngtcp2.h>

extern "C" {

struct ngtcp2_log;
struct ngtcp2_rst;

struct ngtcp2_cc_base {
  ngtcp2_log* log;
};

struct ngtcp2_cc_pkt {
  int64_t pkt_num;
  size_t pktlen;
  ngtcp2_pktns_id pktns_id;
  ngtcp2_tstamp sent_ts;
  uint64_t lost;
  uint64_t tx_in_flight;
  int is_app_limited;
};

struct ngtcp2_cc_ack {
  uint64_t prior_bytes_in_flight;
  uint64_t bytes_delivered;
  uint64_t bytes_lost;
  uint64_t pkt_delivered;
  ngtcp2_tstamp largest_acked_sent_ts;
  ngtcp2_duration rtt;
};

enum ngtcp2_cc_event_type { NGTCP2_CC_EVENT_TYPE_TX_START };

struct ngtcp2_cc {
  ngtcp2_cc_base* ccb;
  void (*on_pkt_acked)(ngtcp2_cc*, ngtcp2_conn_stat*, const ngtcp2_cc_pkt*, ngtcp2_tstamp);
  void (*on_pkt_lost)(ngtcp2_cc*, ngtcp2_conn_stat*, const ngtcp2_cc_pkt*, ngtcp2_tstamp);
  void (*congestion_event)(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp sent_ts, ngtcp2_tstamp);
  void (*on_spurious_congestion)(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp);
  void (*on_persistent_congestion)(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp);
  void (*on_ack_recv)(ngtcp2_cc*, ngtcp2_conn_stat*, const ngtcp2_cc_ack*, ngtcp2_tstamp);
  void (*on_pkt_sent)(ngtcp2_cc*, ngtcp2_conn_stat*, const ngtcp2_cc_pkt*);
  void (*new_rtt_sample)(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp);
  void (*reset)(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp);
  void (*event)(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_cc_event_type, ngtcp2_tstamp);
};

// The library's BBR2 constructor and destructor, reached through the
// link-time wrap (--wrap turns the library's calls into ours).
int __real_ngtcp2_cc_bbr2_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, ngtcp2_conn_stat* cstat, ngtcp2_rst* rst,
                                  ngtcp2_tstamp initial_ts, ngtcp2_rand rand, const ngtcp2_rand_ctx* rand_ctx,
                                  const ngtcp2_mem* mem);
void __real_ngtcp2_cc_bbr2_cc_free(ngtcp2_cc* cc, const ngtcp2_mem* mem);
int __wrap_ngtcp2_cc_bbr2_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, ngtcp2_conn_stat* cstat, ngtcp2_rst* rst,
                                  ngtcp2_tstamp initial_ts, ngtcp2_rand rand, const ngtcp2_rand_ctx* rand_ctx,
                                  const ngtcp2_mem* mem);
void __wrap_ngtcp2_cc_bbr2_cc_free(ngtcp2_cc* cc, const ngtcp2_mem* mem);
}
