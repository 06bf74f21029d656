/*
 * Finds, examines and deletes one autostart entry in the user's configuration directory. The check
 * and the removal take the path as an argument, so the result of LegacyAutostartPath is meant to
 * be handed to both.
 */
#include "platform/desktop/autostart.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tamrik {

std::string LegacyAutostartPath() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules have relative paths ignored, so such a value falls back to the home directory.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : g_get_home_dir()) + "/.config";
  }
  return base + "/autostart/tamrik-desktop.desktop";
}

quorlane::Result<bool> LegacyAutostartPresent(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return quorlane::SysError("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) return false;
  // Tested apart from parsing, because a failed load below only yields false and would hide a
  // permission problem.
  if (access(path.c_str(), R_OK) != 0) return quorlane::SysError("open " + path, errno);

  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  bool present = false;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error) &&
      g_key_file_has_group(file, G_KEY_FILE_DESKTOP_GROUP)) {
    // A missing or malformed key gives the fallback, so an entry with neither key counts as
    // present.
    auto flag = [file](const char* key, bool fallback) {
      GError* err = nullptr;
      const gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &err);
      if (err) {
        g_error_free(err);
        return fallback;
      }
      return value != FALSE;
    };
    present = !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
  }
  if (error) g_error_free(error);
  g_key_file_free(file);
  return present;
}

quorlane::Error RemoveLegacyAutostart(const std::string& path) {
  // A missing entry is an error here too.
  if (unlink(path.c_str()) != 0) return quorlane::SysError("remove " + path, errno);
  return {};
}

}  // namespace tamrik
