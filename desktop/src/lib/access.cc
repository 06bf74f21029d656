/*
 * Decides which commands a page may call. BuiltinManifests lists named permissions for each
 * plugin, and MainCapability names the ones the main window gets. ResolveCapability expands those
 * names into a table keyed by full command names, plus scopes that belong to a plugin as a whole.
 * AccessAuthority then answers from that table: Check for a single call, GlobalScope for a
 * plugin's scope, which UrlInScope applies to an address. Names must agree exactly across these
 * steps, since a command that finds no entry in the table is refused.
 */
#include "desktop/src/lib/access.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace tamrik {
namespace {

using Names = std::vector<std::string>;

// Only the permission's name is dashed: "set_focus" gives "allow-set-focus", while the permission
// itself still lists the command as "set_focus", the form used in calls.
std::string Dashed(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// A manifest whose permissions follow the naming rule: "allow-" and "deny-"
// for every command, with "_" written as "-".
PermissionManifest Manifest(const Names& commands, const Names& default_members) {
  PermissionManifest manifest;
  // The members are stored as given and not checked against the commands; a wrong name shows up
  // only as an error when the set is expanded.
  manifest.default_set = {"default", "", default_members};
  for (const std::string& command : commands) {
    const std::string allow = "allow-" + Dashed(command), deny = "deny-" + Dashed(command);
    manifest.permissions[allow] = {allow, {command}, {}, {}, {}};
    manifest.permissions[deny] = {deny, {}, {command}, {}, {}};
  }
  return manifest;
}

// These names carry no manifest key. ResolveCapability adds the key of the manifest whose default
// set holds them.
Names Allow(const Names& commands) {
  Names out;
  for (const std::string& command : commands) out.push_back("allow-" + Dashed(command));
  return out;
}

bool Glob(const std::string& pattern, const std::string& text) {
  // The pattern must match the whole text, and case counts. With no flags set, '*' also matches
  // '/', so a pattern ending in '*' after the scheme covers addresses with paths. '?', '[' and the
  // backslash are special too.
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// An empty list matches nothing, so a grant without patterns of one kind can fit only through the
// other kind.
bool AnyGlob(const std::vector<std::string>& patterns, const std::string& text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return Glob(p, text); });
}

std::string Refusal(std::string_view command) { return std::string(command) + " not allowed by the access list"; }

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// The map's keys are the part of a reference before its last colon, so "core:app" here serves
// "core:app:default". Adding a command to a list creates its two permissions; it is granted by
// default only if the default list names it as well.
std::map<std::string, PermissionManifest> BuiltinManifests() {
  std::map<std::string, PermissionManifest> m;

  const Names app_default = {"version",         "name",
                             "toolkit_version", "identifier",
                             "bundle_type",     "register_listener",
                             "remove_listener", "supports_multiple_windows"};
  Names app = app_default;
  // These commands get permissions but stay out of the default set, so a capability has to name
  // them one by one. The webview and window lists below are built the same way.
  app.insert(app.end(), {"app_show", "app_hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
                         "remove_data_store", "set_dock_visibility"});
  m["core:app"] = Manifest(app, Allow(app_default));

  const Names event = {"listen", "unlisten", "emit", "emit_to"};
  m["core:event"] = Manifest(event, Allow(event));

  const Names image = {"new", "from_bytes", "from_path", "rgba", "size"};
  m["core:image"] = Manifest(image, Allow(image));

  const Names menu = {"new",
                      "append",
                      "prepend",
                      "insert",
                      "remove",
                      "remove_at",
                      "items",
                      "get",
                      "popup",
                      "create_default",
                      "set_as_app_menu",
                      "set_as_window_menu",
                      "text",
                      "set_text",
                      "is_enabled",
                      "set_enabled",
                      "set_accelerator",
                      "set_as_windows_menu_for_nsapp",
                      "set_as_help_menu_for_nsapp",
                      "is_checked",
                      "set_checked",
                      "set_icon"};
  m["core:menu"] = Manifest(menu, Allow(menu));

  const Names path = {"resolve_directory", "resolve", "normalize", "join",
                      "dirname",           "extname", "basename",  "is_absolute"};
  m["core:path"] = Manifest(path, Allow(path));

  m["core:resources"] = Manifest({"close"}, Allow({"close"}));

  const Names tray = {"new",
                      "get_by_id",
                      "remove_by_id",
                      "set_icon",
                      "set_menu",
                      "set_tooltip",
                      "set_title",
                      "set_visible",
                      "set_temp_dir_path",
                      "set_icon_as_template",
                      "set_icon_with_as_template",
                      "set_show_menu_on_left_click"};
  m["core:tray"] = Manifest(tray, Allow(tray));

  const Names webview_default = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
  Names webview = webview_default;
  webview.insert(webview.end(),
                 {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
                  "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom", "reparent",
                  "clear_all_browsing_data", "set_webview_background_color", "set_webview_auto_resize", "print"});
  m["core:webview"] = Manifest(webview, Allow(webview_default));

  // Mostly queries about the window and its monitors. Commands that change a window, such as show
  // or set_focus, are added below, outside the default set.
  const Names window_default = {"get_all_windows",    "scale_factor",
                                "inner_position",     "outer_position",
                                "inner_size",         "outer_size",
                                "is_fullscreen",      "is_minimized",
                                "is_maximized",       "is_focused",
                                "is_decorated",       "is_resizable",
                                "is_maximizable",     "is_minimizable",
                                "is_closable",        "is_visible",
                                "is_enabled",         "title",
                                "current_monitor",    "primary_monitor",
                                "monitor_from_point", "available_monitors",
                                "cursor_position",    "theme",
                                "is_always_on_top",   "activity_name",
                                "scene_identifier",   "internal_toggle_maximize"};
  Names window = window_default;
  window.insert(window.end(), {"start_dragging",
                               "show",
                               "set_focus",
                               "hide",
                               "close",
                               "destroy",
                               "minimize",
                               "unminimize",
                               "maximize",
                               "unmaximize",
                               "toggle_maximize",
                               "center",
                               "set_size",
                               "set_min_size",
                               "set_max_size",
                               "set_position",
                               "set_title",
                               "set_fullscreen",
                               "set_resizable",
                               "set_decorations",
                               "set_always_on_top",
                               "set_skip_taskbar",
                               "set_icon",
                               "set_enabled",
                               "request_user_attention",
                               "set_cursor_icon",
                               "set_ignore_cursor_events",
                               "set_theme"});
  m["core:window"] = Manifest(window, Allow(window_default));

  // Has no commands of its own. Its default set only points to the defaults of nine other
  // manifests, written as full references because they live under other keys.
  m["core"] = Manifest(
      {}, {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
           "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"});

  // The generated permissions do not include "allow-default-urls", which the default set already
  // names; it must be added below or expanding "opener:default" would fail. "open_path" has
  // permissions but is not a default.
  PermissionManifest opener = Manifest({"open_url", "open_path", "reveal_item_in_dir"},
                                       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // With no commands in it, this permission grants no call. ResolveCapability therefore puts its
  // patterns into the opener's global scope, where the open_url command looks them up.
  Permission urls{"allow-default-urls", {}, {}, {}, {}};
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    urls.scope_allow.push_back({{"url", pattern}});
  }
  opener.permissions[urls.identifier] = urls;
  m["opener"] = opener;

  // The updater and autostart manifests only make their permissions known. MainCapability names
  // neither, so resolving it gives pages no grant for their commands.
  const Names updater = {"check", "download", "install", "download_and_install"};
  m["updater"] = Manifest(updater, Allow(updater));

  const Names autostart = {"enable", "disable", "is_enabled"};
  m["autostart"] = Manifest(autostart, Allow(autostart));
  return m;
}

// Applies to the window labelled "main" with local content. The window permissions are listed
// singly because "core:default" brings in only the window defaults, which lack these three.
Capability MainCapability() {
  return {{"main"},
          true,
          {"core:default", "opener:default", "core:window:allow-start-dragging", "core:window:allow-show",
           "core:window:allow-set-focus"}};
}

// Expands every reference of the capability, depth first. The first malformed or unknown one fails
// the whole call, so a misspelt permission gives an error and not a table that is quietly too
// small.
quorlane::Result<AccessTable> ResolveCapability(const std::map<std::string, PermissionManifest>& manifests,
                                                const Capability& capability) {
  AccessTable table;
  // One grant describes who may call; it is copied under each command that the capability reaches.
  const CommandGrant grant{{capability.local, ""}, capability.windows, {}, std::nullopt};
  std::set<std::string> seen;  // guards against cycles and repeats

  // Expands one reference; `manifest_key` gives short members their manifest.
  auto expand = [&](auto& self, const std::string& reference) -> quorlane::Error {
    // A repeated reference counts as done, not as an error. A set that leads back to itself stops
    // here, and a permission reached twice adds its grant once.
    if (!seen.insert(reference).second) return {};
    // The split is at the last colon, as keys may contain one: "core:window:allow-show" gives the
    // key "core:window" and the id "allow-show".
    const size_t colon = reference.rfind(':');
    if (colon == std::string::npos) {
      return quorlane::Error::New("permission reference without a manifest: " + reference);
    }
    const std::string key = reference.substr(0, colon), id = reference.substr(colon + 1);
    const auto manifest = manifests.find(key);
    if (manifest == manifests.end()) {
      return quorlane::Error::New("unknown permission manifest: " + key);
    }
    if (id == manifest->second.default_set.identifier) {
      for (const std::string& member : manifest->second.default_set.members) {
        // From "opener:default", the member "allow-open-url" becomes "opener:allow-open-url";
        // "core:path:default" already has a colon and is used as it stands.
        const bool full = member.find(':') != std::string::npos;
        QL_RETURN_IF_ERROR(self(self, full ? member : key + ":" + member));
      }
      return {};
    }
    const auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) {
      return quorlane::Error::New("unknown permission: " + reference);
    }
    // Calls leave out the "core:" part, so it is cut from the key: "core:window" with the command
    // "show" is stored as "plugin:window|show". A key such as "opener" is kept whole.
    const std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
    const Permission& p = permission->second;
    for (const std::string& command : p.commands_allowed) {
      table.allowed[std::string(kPluginPrefix) + plugin + "|" + command].push_back(grant);
    }
    for (const std::string& command : p.commands_denied) {
      table.denied[std::string(kPluginPrefix) + plugin + "|" + command].push_back(grant);
    }
    // A permission without commands has no call to attach its scope to, so the scope goes to the
    // plugin. Several such permissions add up, in both the allow and the deny list.
    if (p.commands_allowed.empty() && p.commands_denied.empty()) {
      GrantScope& scope = table.global_scopes[plugin];
      scope.allow.insert(scope.allow.end(), p.scope_allow.begin(), p.scope_allow.end());
      scope.deny.insert(scope.deny.end(), p.scope_deny.begin(), p.scope_deny.end());
    }
    return {};
  };
  for (const std::string& reference : capability.permissions) {
    QL_RETURN_IF_ERROR(expand(expand, reference));
  }
  return table;
}

AccessDecision AccessAuthority::Check(std::string_view command, const CallSource& source) const {
  AccessDecision decision;
  const bool plugin = command.starts_with(kPluginPrefix);
  // The program's own commands need no entry while no manifest covers them, but only for local
  // content. A remote page falls through to the table, as does any plugin command.
  if (!plugin && source.local && !table_.own_command_manifest) {
    decision.kind = AccessDecision::kOwnCommand;
    return decision;
  }
  const std::string key(command);
  // A denied command is refused before grants are looked at, whatever the window or origin, so a
  // deny always beats an allow.
  if (table_.denied.contains(key)) {
    decision.refusal = Refusal(command);
    return decision;
  }
  if (const auto found = table_.allowed.find(key); found != table_.allowed.end()) {
    for (const CommandGrant& grant : found->second) {
      // A local grant fits only local content, and a remote grant only remote pages whose address
      // matches its pattern. Neither kind stands in for the other.
      const bool origin_fits =
          grant.origin.local ? source.local : !source.local && Glob(grant.origin.url_pattern, source.page_url);
      const bool target_fits =
          AnyGlob(grant.webview_patterns, source.webview_label) || AnyGlob(grant.window_patterns, source.window_label);
      // All fitting grants are collected, not just the first. For "plugin:window|show", a local
      // page in "main" fits the grant from MainCapability; the same call from a window with
      // another label fits none and is refused below.
      if (origin_fits && target_fits) decision.grants.push_back(grant);
    }
  }
  if (decision.grants.empty()) {
    decision.refusal = Refusal(command);
    return decision;
  }
  decision.kind = plugin ? AccessDecision::kPluginCommand : AccessDecision::kOwnCommand;
  return decision;
}

// Null means that no permission gave the plugin a scope. Otherwise the pointer leads into the
// authority's own table and must not outlive it.
const GrantScope* AccessAuthority::GlobalScope(std::string_view plugin) const {
  const auto found = table_.global_scopes.find(std::string(plugin));
  return found == table_.global_scopes.end() ? nullptr : &found->second;
}

bool UrlInScope(const GrantScope& scope, std::string_view url) {
  const std::string text(url);
  auto matches = [&](const std::vector<ScopeValue>& list) {
    return std::any_of(list.begin(), list.end(), [&](const ScopeValue& value) {
      const auto pattern = value.find("url");
      return pattern != value.end() && Glob(pattern->second, text);
    });
  };
  // A deny match overrides any allow match, and an empty allow list permits nothing. With the
  // default patterns "mailto:a" passes, while "ftp:a" matches no pattern and fails. Entries
  // without a "url" key are passed over in both lists.
  return matches(scope.allow) && !matches(scope.deny);
}

}  // namespace tamrik
