#!/usr/bin/env bash
# Builds the Debian package of the desktop program from a build tree:
#
#   packaging/build_desktop_deb.sh BUILD_DIR OUT_DIR
#
# The package holds /usr/bin/tamrik-desktop. It depends on the shared
# libraries the program links (as dpkg-shlibdeps finds them) and on the
# faces its page needs for all seven languages (tamrik-desktop.control).
# Prints the package's path.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$(realpath "$1")
out=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
program=$build/desktop/tamrik-desktop
[ -x "$program" ] || { echo "no $program" >&2; exit 1; }
version=$(sed -n 's/^ *config\.version = "\(.*\)";/\1/p' "$here/../desktop/src/lib/app_config.cc")
[ -n "$version" ] || { echo "no version in desktop/src/lib/app_config.cc" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$work/debian"
strip --strip-unneeded -o "$root/usr/bin/tamrik-desktop" "$program"
chmod 0755 "$root/usr/bin/tamrik-desktop"
# dpkg-shlibdeps reads the source's control file.
printf 'Source: tamrik-desktop\n\nPackage: tamrik-desktop\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O -e"root/usr/bin/tamrik-desktop" | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SHLIBS@/$shlibs/" \
  "$here/tamrik-desktop.control" >"$root/DEBIAN/control"
package=$out/tamrik-desktop_${version}_$arch.deb
dpkg-deb --root-owner-group --build "$root" "$package" >/dev/null
echo "$package"
