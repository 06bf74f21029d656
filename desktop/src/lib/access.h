// The page's access table: which shell commands a page may call, from which
// window and origin, and the global scopes their plugins check.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"

namespace tamrik {

// A scope entry; the program uses only maps from text to text.
using ScopeValue = std::map<std::string, std::string>;

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::vector<ScopeValue> scope_allow;
  std::vector<ScopeValue> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in declared order
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

// Where a granted call may come from.
struct GrantOrigin {
  bool local = true;        // pages the application serves itself
  std::string url_pattern;  // for remote grants
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope;
};

struct GrantScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct AccessTable {
  bool own_command_manifest = false;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope> global_scopes;
};

// What a grant is made for: windows, origin and permission references in
// the form manifest key + ":" + identifier.
struct Capability {
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;
};

// The caller of a command, as the web view reports it.
struct CallSource {
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  bool local = false;  // the page is of the application's own origin
};

// The outcome of checking one call.
struct AccessDecision {
  enum Kind { kOwnCommand, kPluginCommand, kRefused } kind = kRefused;
  std::vector<CommandGrant> grants;  // for plugin commands
  std::string refusal;               // for refused calls
};

class AccessAuthority {
 public:
  AccessAuthority(std::map<std::string, PermissionManifest> manifests, AccessTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  // Checks one call: own commands pass from local pages; "plugin:" commands
  // pass when a grant fits the origin and the window or web view.
  AccessDecision Check(std::string_view command, const CallSource& source) const;

  // The global scope of a plugin ("opener"), or null.
  const GrantScope* GlobalScope(std::string_view plugin) const;

  const AccessTable& table() const { return table_; }
  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  AccessTable table_;
};

// The shell's permission manifests, keyed by manifest key.
std::map<std::string, PermissionManifest> BuiltinManifests();

// The program's one capability: window "main", local pages.
Capability MainCapability();

// Expands a capability's permission references into the access table.
quorlane::Result<AccessTable> ResolveCapability(const std::map<std::string, PermissionManifest>& manifests,
                                                const Capability& capability);

// True when `url` matches an allow pattern of the scope (key "url", "*"
// matching any run of characters) and no deny pattern.
bool UrlInScope(const GrantScope& scope, std::string_view url);

}  // namespace tamrik
