/*
 * Supplies the program's fixed settings and a strict reader for version text. The macros are
 * fallbacks that a build may define beforehand, while names, version and window sizes are set in
 * the code. The version stays plain text until ParseSemanticVersion is run on it.
 */
#include "desktop/src/lib/app_config.h"

#include <charconv>

#ifndef TAMRIK_APP_IDENTIFIER
#define TAMRIK_APP_IDENTIFIER "com.tamrik.app"
#endif
#ifndef TAMRIK_UPDATE_HOST
#define TAMRIK_UPDATE_HOST "updates.corvane.invalid"
#endif
#ifndef TAMRIK_UPDATER_PUBKEY
#define TAMRIK_UPDATER_PUBKEY ""
#endif
#ifndef TAMRIK_DEV_URL
#define TAMRIK_DEV_URL "http://localhost:1420"
#endif
#ifndef TAMRIK_FRONTEND_DIST
#define TAMRIK_FRONTEND_DIST "desktop/frontend"
#endif

namespace tamrik {

AppConfig BuildAppConfig() {
  AppConfig config;
  config.product_name = "Corvane";
  config.version = "1.1.3";
  config.identifier = TAMRIK_APP_IDENTIFIER;

  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Corvane";
  main.width = 390;
  main.height = 760;
  main.min_width = 390;
  main.min_height = 560;
  // Minimum and maximum width are equal, so only the height can change; max_height stays unset and
  // so sets no limit.
  main.max_width = 390;
  config.windows.push_back(main);

  config.updater.endpoints = {std::string("https://") + TAMRIK_UPDATE_HOST + "/updates/windows/latest.json"};
  config.updater.pubkey = TAMRIK_UPDATER_PUBKEY;
  config.updater.windows_install_mode = "passive";
  config.dev_url = TAMRIK_DEV_URL;
  config.frontend_dist = TAMRIK_FRONTEND_DIST;
  return config;
}

std::optional<SemanticVersion> ParseSemanticVersion(const std::string& text) {
  SemanticVersion v;
  const char* p = text.data();
  const char* end = p + text.size();
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    // A leading zero is refused: "1.02.3" fails while "1.0.3" passes.
    if (*p == '0' && p + 1 < end && p[1] >= '0' && p[1] <= '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) {
    // After the patch number only "-" and at least one character may follow: "1.2.3-rc.1" leaves
    // "rc.1" in pre, and "1.2.3-" fails.
    if (*p != '-' || p + 1 == end) return std::nullopt;
    v.pre.assign(p + 1, end);
  }
  return v;
}

}  // namespace tamrik
