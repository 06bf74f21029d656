// What command bodies and tray handlers may ask of the running application.
#pragma once

#include <string>
#include <string_view>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"

namespace tamrik {

// A window that shows a page from the web, with no bridge to native code.
struct PageWindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Unminimises, shows and focuses the window "main", when it exists.
  virtual void ShowMainWindow() = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void RequestExit(int code) = 0;
  // Sends an event to every window's listeners; false when it could not.
  virtual bool EmitAll(std::string_view event, const Json& payload) = 0;

  // Window commands that command tasks may call from any thread; programs
  // without windows keep these defaults.
  // Unminimises and focuses the window `label`: false when there is none.
  virtual quorlane::Result<bool> RaiseWindow(const std::string& label) {
    (void)label;
    return false;
  }
  // Opens a new window on a remote page.
  virtual quorlane::Error OpenPageWindow(const PageWindowOptions& page) {
    (void)page;
    return quorlane::Error::New("this program has no windows");
  }
};

}  // namespace tamrik
