#!/usr/bin/env bash
# The packages made from the build: the update archive holds the relocatable tree with the program
# in its own folder marked by its manifest, the .deb declares what the program needs, installs and
# lays out its files, and the installed program starts and shows its window (under an X server, bus
# and keyring of its own).
#   package-test.sh BUILD_DIR
# As root on a CI machine (CI set) the .deb is installed for real with apt-get and removed
# afterwards; elsewhere it is unpacked into a scratch root, and each declared dependency must be
# met by the packages this machine has installed.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg -r trelon-acars >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" -G "DEB;TGZ" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/trelon-acars_*.deb)
tgz=$(ls "$work"/out/trelon-acars-*-Linux.tar.gz)

# The update archive: one top-level folder around the tree, the program in its own folder with the
# in-sim module beside it, bin/trelon-acars a relative link to it.
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
top=$(ls "$work/tgz")
[[ "$top" =~ ^trelon-acars-[0-9.]+-Linux$ ]] || fail "the archive's top folder is $top"
folder=$work/tgz/$top/lib/trelon-acars
[ -x "$folder/trelon-acars" ] && [ ! -L "$folder/trelon-acars" ] || fail "the archive lacks lib/trelon-acars/trelon-acars"
[ -f "$folder/resources/trelon-acars-module/manifest.json" ] || fail "the archive lacks the in-sim module"
[ "$(readlink "$work/tgz/$top/bin/trelon-acars")" = ../lib/trelon-acars/trelon-acars ] ||
  fail "bin/trelon-acars is not a relative link to the program"
# The program folder's manifest: the version, then exactly what the folder holds.
version=$(sed -n 's/^project(trelon_acars VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
manifest=$folder/trelon-acars.manifest
[ "$(sed -n 1p "$manifest")" = "trelon-acars program folder" ] || fail "the manifest's header is wrong"
[ "$(sed -n 2p "$manifest")" = "version $version" ] || fail "the manifest does not declare $version"
(cd "$folder" && find . ! -type d ! -name trelon-acars.manifest | sed 's|^\./||' | LC_ALL=C sort) >"$work/held"
tail -n +3 "$manifest" | LC_ALL=C sort >"$work/named"
diff "$work/named" "$work/held" >&2 || fail "the manifest does not name exactly what the program folder holds"
# Our SimConnect client lies beside the program, where the program looks for it first.
[ -f "$folder/libSimConnect.so" ] || fail "the archive lacks libSimConnect.so beside the program"

# The .deb's declared dependencies: the libraries the program links, found by dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libcurl4 libsqlite3-0 libsodium23 libarchive13; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "the .deb did not install"; }
  installed=1
  prefix=/usr
else
  # Every declared dependency (versions and packages provided by others included) must be met by
  # what this machine has installed.
  printf 'Source: trelon-acars\n\nPackage: trelon-acars\nArchitecture: any\n' >"$work/control"
  dpkg-checkbuilddeps -d "$depends" "$work/control" || fail "the declared dependencies are not met here"
  dpkg-deb -x "$deb" "$work/root"
  prefix=$work/root/usr
fi

# The installed tree.
id=org.trelonvorurura.acars
for f in bin/trelon-acars lib/trelon-acars/trelon-acars lib/trelon-acars/trelon-acars.manifest \
    share/applications/$id.desktop share/icons/hicolor/48x48/apps/$id.png \
    share/icons/hicolor/256x256/apps/$id.png share/icons/hicolor/scalable/apps/$id.svg \
    lib/trelon-acars/resources/trelon-acars-module/manifest.json share/doc/trelon-acars/copyright; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/trelon-acars" ] || fail "the program is not executable"
[ "$(readlink "$prefix/bin/trelon-acars")" = ../lib/trelon-acars/trelon-acars ] || fail "bin/trelon-acars is not a link to the program"
cmp -s "$prefix/lib/trelon-acars/trelon-acars.manifest" "$manifest" || fail "the .deb's manifest differs from the archive's"
[ -f "$(dirname "$(readlink -f "$prefix/bin/trelon-acars")")/libSimConnect.so" ] ||
  fail "libSimConnect.so is not installed beside the program"
grep -qx 'MimeType=x-scheme-handler/trelon-acars;' "$prefix/share/applications/$id.desktop" ||
  fail "the launcher does not handle trelon-acars links"
grep -qx 'Exec=trelon-acars %u' "$prefix/share/applications/$id.desktop" || fail "the launcher's Exec is wrong"
if [ -d "$here/../../ui/node_modules/@fontsource" ]; then
  [ -s "$prefix/share/doc/trelon-acars/licenses/font-figtree.txt" ] || fail "the fonts' licences are not installed"
fi

# The installed program starts and shows its window.
export TRELON_PACKAGE_PROGRAM=$prefix/bin/trelon-acars
source "$here/../support/test-session.sh"
trap 'test_session_cleanup; cleanup' EXIT  # the session's own trap replaced ours
test_session_xvfb
test_session_with_keyring bash -c '
  "$TRELON_PACKAGE_PROGRAM" >"$HOME/program.log" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do
    xwininfo -root -tree 2>/dev/null | grep -q "\"Trelon ACARS\"" && break
    kill -0 "$pid" 2>/dev/null || { cat "$HOME/program.log" >&2; echo "the installed program ended" >&2; exit 1; }
    sleep 0.1
  done
  xwininfo -root -tree | grep -q "\"Trelon ACARS\"" || { echo "no window appeared" >&2; exit 1; }
  kill -TERM "$pid"
  wait "$pid"
'
echo "package test: $(basename "$deb") and $(basename "$tgz") install and run"
