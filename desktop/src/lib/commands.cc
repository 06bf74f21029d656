#include "desktop/src/lib/commands.h"

#include "desktop/src/lib/native_texts.h"
#include "platform/desktop/os_locales.h"

namespace tamrik {

void RegisterShellCommands(Bridge& bridge, Tray& tray) {
  bridge.AddCommand("set_language", [&tray](Invocation& call) {
    auto lang = ArgString(call, "lang");
    if (!lang.ok()) return call.reply->Reject(lang.error().Text());
    SetUiLanguage(*lang);
    tray.RelabelForLanguage();
    call.reply->Resolve(nullptr);
  });
  bridge.AddCommand("system_locales", [](Invocation& call) {
    Json list = Json::array();
    for (const std::string& name : OsLocales()) list.push_back(name);
    call.reply->Resolve(list);
  });
  bridge.AddCommand("tray_set_state", [&tray](Invocation& call) {
    auto connected = ArgBool(call, "connected");
    if (!connected.ok()) return call.reply->Reject(connected.error().Text());
    if (quorlane::Error err = tray.SetConnected(*connected)) {
      return call.reply->Reject(err.Text());
    }
    call.reply->Resolve(nullptr);
  });
}

}  // namespace tamrik
