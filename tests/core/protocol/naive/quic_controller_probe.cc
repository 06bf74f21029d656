/*
 * Records which congestion controller ngtcp2 builds for each server connection, by standing
 * between the library and its callers. The linker sends calls of a wrapped function to its __wrap_
 * version, which notes what it needs and passes the call on to the __real_ one. The server
 * constructor's wrapper opens a recording window on its thread, the controller wrappers fill in a
 * name during it, and the finished name goes into a locked list that the tests drain.
 */
#include "tests/core/protocol/naive/quic_controller_probe.h"

#include <ngtcp2/ngtcp2.h>

#include <mutex>
#include <utility>

namespace quorlane::naivetest {
namespace {

// Guards probe_made, since connections may be made on another thread than the one that drains the
// list. The name being recorded is thread-local and needs no lock.
std::mutex probe_mu;
std::vector<std::string> probe_made;
// Set while a server connection is being made on this thread: the name of
// the controller its constructor built. The library builds exactly one per
// connection, and BBR version 2's constructor is already wrapped by the
// core (Brutal), so a connection that built none of the others built BBR2.
thread_local const char* t_probe_controller = nullptr;

void ProbeSaw(const char* name) {
  // Outside a server's constructor the pointer is null and the call is ignored, so the controllers
  // of client connections in the same process are not recorded.
  if (t_probe_controller) t_probe_controller = name;
}

}  // namespace

std::vector<std::string> TakeServerControllers() {
  std::lock_guard lock(probe_mu);
  // Reading and emptying happen under one lock, so no connection is lost or reported twice.
  return std::exchange(probe_made, {});
}

}  // namespace quorlane::naivetest

extern "C" {

// These types are used only through pointers, so declaring their names is enough.
struct ngtcp2_cc;
struct ngtcp2_log;
struct ngtcp2_rst;

// C linkage carries no parameter types, so the linker would not notice a signature that differs
// from the library's. These declarations must follow it exactly.
int __real_ngtcp2_conn_server_new_versioned(ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                            const ngtcp2_path* path, uint32_t client_chosen_version,
                                            int callbacks_version, const ngtcp2_callbacks* callbacks,
                                            int settings_version, const ngtcp2_settings* settings,
                                            int transport_params_version, const ngtcp2_transport_params* params,
                                            const ngtcp2_mem* mem, void* user_data);
int __real_ngtcp2_cc_reno_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, const ngtcp2_mem* mem);
int __real_ngtcp2_cc_cubic_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, const ngtcp2_mem* mem);
int __real_ngtcp2_cc_bbr_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, ngtcp2_conn_stat* cstat, ngtcp2_rst* rst,
                                 ngtcp2_tstamp initial_ts, ngtcp2_rand rand, const ngtcp2_rand_ctx* rand_ctx,
                                 const ngtcp2_mem* mem);

int __wrap_ngtcp2_conn_server_new_versioned(ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                            const ngtcp2_path* path, uint32_t client_chosen_version,
                                            int callbacks_version, const ngtcp2_callbacks* callbacks,
                                            int settings_version, const ngtcp2_settings* settings,
                                            int transport_params_version, const ngtcp2_transport_params* params,
                                            const ngtcp2_mem* mem, void* user_data) {
  namespace n = quorlane::naivetest;
  // Set before the real call, both to open the window and to serve as the answer if no other
  // wrapper overwrites it.
  n::t_probe_controller = "bbr2";
  int rv = __real_ngtcp2_conn_server_new_versioned(pconn, dcid, scid, path, client_chosen_version, callbacks_version,
                                                   callbacks, settings_version, settings, transport_params_version,
                                                   params, mem, user_data);
  // The window is closed whether or not the call succeeded; otherwise a later controller on this
  // thread would be taken for a server's.
  const char* made = std::exchange(n::t_probe_controller, nullptr);
  // A failed constructor leaves no connection, so its controller is not listed.
  if (rv == 0) {
    std::lock_guard lock(n::probe_mu);
    n::probe_made.emplace_back(made);
  }
  return rv;
}

int __wrap_ngtcp2_cc_reno_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, const ngtcp2_mem* mem) {
  quorlane::naivetest::ProbeSaw("reno");
  return __real_ngtcp2_cc_reno_cc_init(cc, log, mem);
}

int __wrap_ngtcp2_cc_cubic_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, const ngtcp2_mem* mem) {
  quorlane::naivetest::ProbeSaw("cubic");
  return __real_ngtcp2_cc_cubic_cc_init(cc, log, mem);
}

int __wrap_ngtcp2_cc_bbr_cc_init(ngtcp2_cc* cc, ngtcp2_log* log, ngtcp2_conn_stat* cstat, ngtcp2_rst* rst,
                                 ngtcp2_tstamp initial_ts, ngtcp2_rand rand, const ngtcp2_rand_ctx* rand_ctx,
                                 const ngtcp2_mem* mem) {
  quorlane::naivetest::ProbeSaw("bbr");
  return __real_ngtcp2_cc_bbr_cc_init(cc, log, cstat, rst, initial_ts, rand, rand_ctx, mem);
}

}  // extern "C"
