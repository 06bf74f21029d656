#!/usr/bin/env bash
# The desktop's Debian package from this build: the program at its place,
# and dependencies that name installed Debian packages, the faces for the
# page's seven languages among them.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp -d /tmp/tamrik-package-XXXXXX)
trap 'rm -rf "$out"' EXIT
package=$("$source_dir/packaging/build_desktop_deb.sh" "$build_dir" "$out")
fail() {
  echo "package_test: $*" >&2
  exit 1
}
[ "$(dpkg-deb -f "$package" Package)" = tamrik-desktop ] || fail "wrong package name"
dpkg-deb -c "$package" | grep -q ' \./usr/bin/tamrik-desktop$' || fail "no /usr/bin/tamrik-desktop"
depends=$(dpkg-deb -f "$package" Depends)
for wanted in fonts-noto-cjk libwebkit2gtk-4.1-0 libgtk-3-0; do
  grep -Eq "(^|, )$wanted( |,|$)" <<<"$depends" || fail "Depends lacks $wanted: $depends"
done
# Every alternative's first name is a package this machine has installed.
while read -r name; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || fail "Depends names $name, which is not installed here"
done < <(tr ',' '\n' <<<"$depends" | sed -e 's/|.*//' -e 's/(.*//' -e 's/ //g' | grep -v '^$')
echo "package_test: $(basename "$package") ok"
