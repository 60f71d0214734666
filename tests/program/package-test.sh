#!/usr/bin/env bash
# The packages made from the build: the update archive holds the relocatable tree, the .deb
# declares what the program needs, installs and lays out its files, and the installed program
# starts and shows its window (under an X server, bus and keyring of its own).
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

# The update archive: one top-level folder around bin/trelon-acars and what lies beside it.
tar -tzf "$tgz" >"$work/tgz.list"
grep -Eqx 'trelon-acars-[0-9.]+-Linux/bin/trelon-acars' "$work/tgz.list" || fail "the archive lacks bin/trelon-acars"
grep -Eq '^trelon-acars-[0-9.]+-Linux/share/trelon-acars/resources/trelon-acars-module/manifest.json$' \
  "$work/tgz.list" || fail "the archive lacks the in-sim module"
# Our SimConnect client lies beside the program, where the program looks for it first.
program_entry=$(grep -E '^trelon-acars-[0-9.]+-Linux/(.*/)?trelon-acars$' "$work/tgz.list" | head -n 1)
grep -qx "${program_entry%/trelon-acars}/libSimConnect.so" "$work/tgz.list" ||
  fail "the archive lacks libSimConnect.so beside the program"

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
for f in bin/trelon-acars share/applications/$id.desktop share/icons/hicolor/48x48/apps/$id.png \
    share/icons/hicolor/256x256/apps/$id.png share/icons/hicolor/scalable/apps/$id.svg \
    share/trelon-acars/resources/trelon-acars-module/manifest.json share/doc/trelon-acars/copyright; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/trelon-acars" ] || fail "the program is not executable"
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
