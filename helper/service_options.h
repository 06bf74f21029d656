// The settings of one "run" of the helper, kept for the run's lifetime.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct ServiceOptions {
  std::string template_path;      // proxy-mode template (absolute); empty: no proxy mode
  std::string template_tun_path;  // TUN-mode template (absolute); empty: no TUN mode
  std::string socket_path;        // pipe path of the control API
  std::string work_dir;           // absolute work directory
  std::string geo_dir;            // rule-set directory; empty: "geo" in the work directory
  int64_t socket_uid = -1;        // accepted for compatibility; no effect here
  std::string proxy_tag;          // template outbound that becomes the gateway selector
  bool watch_app = false;         // accepted for compatibility; no effect here
  bool static_config = false;     // run the proxy-mode template as a complete configuration
  bool debug = false;             // copy every core log line into the helper's log
};

}  // namespace corvane
