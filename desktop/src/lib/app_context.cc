/*
 * Assembles the shell's start-up context, and fails when the version text does not parse or the
 * capability does not resolve.
 */
#include "desktop/src/lib/app_context.h"

#include "desktop/src/lib/window_icon.h"

#ifndef TAMRIK_PACKAGE_AUTHORS
#define TAMRIK_PACKAGE_AUTHORS "Corvane"
#endif
#ifndef TAMRIK_PACKAGE_DESCRIPTION
#define TAMRIK_PACKAGE_DESCRIPTION "Corvane VPN client"
#endif

namespace tamrik {

quorlane::Result<AppContext> BuildAppContext(AssetStore assets) {
  AppConfig config = BuildAppConfig();
  auto version = ParseSemanticVersion(config.version);
  if (!version) return quorlane::Error::New("invalid version: " + config.version);
  PackageInfo package{config.product_name, *version, TAMRIK_PACKAGE_AUTHORS, TAMRIK_PACKAGE_DESCRIPTION,
                      "tamrik-desktop"};
  auto manifests = BuiltinManifests();
  QL_ASSIGN_OR_RETURN(AccessTable table, ResolveCapability(manifests, MainCapability()));
  // package has copied its texts out of config, and the access table has been worked out from
  // manifests, so both can be moved now; neither move may come earlier.
  return AppContext{std::move(config), std::move(package),
                    WindowIcon{kWindowIconRgba, kWindowIconSize, kWindowIconSize},
                    AccessAuthority(std::move(manifests), std::move(table)), assets};
}

}  // namespace tamrik
