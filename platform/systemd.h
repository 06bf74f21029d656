// libsystemd (sd-bus and sd_notify), opened on first use.
//
// Only a start under systemd, the power listener and the resolver calls
// use it; loading it and its compression and crypto libraries at every
// process start cost more than a run that never talks to a bus gains.
// The header gives the types and constants; the functions come from here.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <string>

#include "platform/shared_library.h"

namespace corvane::platform {

#define CORVANE_SYSTEMD_FUNCTIONS(X)                                                                                \
  X(sd_bus_call) X(sd_bus_creds_get_pid) X(sd_bus_creds_unref) X(sd_bus_error_free) X(sd_bus_error_has_name)        \
  X(sd_bus_flush_close_unref) X(sd_bus_get_fd) X(sd_bus_get_name_creds) X(sd_bus_match_signal)                      \
  X(sd_bus_message_append) X(sd_bus_message_append_array) X(sd_bus_message_close_container)                         \
  X(sd_bus_message_new_method_call) X(sd_bus_message_open_container) X(sd_bus_message_read)                         \
  X(sd_bus_message_set_auto_start) X(sd_bus_message_unref) X(sd_bus_open_system) X(sd_bus_process)                  \
  X(sd_bus_slot_unref) X(sd_notify)

CORVANE_LIBRARY_TABLE(Systemd, CORVANE_SYSTEMD_FUNCTIONS)

// The bound functions, or null with the reason in `why` when given.
const Systemd* LoadSystemd(std::string* why = nullptr);

// False when the system bus that sd_bus_open_system would connect to is a
// socket path that does not exist, so that asking costs no library load;
// true whenever a connection might succeed.
bool SystemBusMayExist();

}  // namespace corvane::platform
