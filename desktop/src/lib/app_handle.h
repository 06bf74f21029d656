// What command bodies and tray handlers may ask of the running application.
#pragma once

#include <string_view>

#include "desktop/src/lib/bridge.h"

namespace tamrik {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Unminimises, shows and focuses the window "main", when it exists.
  virtual void ShowMainWindow() = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void RequestExit(int code) = 0;
  // Sends an event to every window's listeners; false when it could not.
  virtual bool EmitAll(std::string_view event, const Json& payload) = 0;
};

}  // namespace tamrik
