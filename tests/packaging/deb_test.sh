#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package, installed with dpkg into an
# empty root, its files, control fields and installed program checked, then removed again.
#   deb_test.sh SOURCE_DIR BUILD_DIR VERSION
set -uo pipefail
src=$1 build=$2 version=$3
start=$(date +%s)
failures=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok      $what"; else echo "FAILED  $what"; failures=$((failures + 1)); fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$(VANDRY_BUILD_DIR="$build" "$src/scripts/package" 2>"$work/package.log" | tail -n 1)
arch=$(dpkg --print-architecture)
if ! check "scripts/package builds vandry_${version}_$arch.deb" test "$deb" = "$build/packages/vandry_${version}_$arch.deb" -a -f "$deb"; then
  cat "$work/package.log"
  exit 1
fi
echo "deb test: package built in $(($(date +%s) - start)) s"

# Control fields: the linked libraries dpkg-shlibdeps found, the two loaded at run time, QEMU.
field() { dpkg-deb -f "$deb" "$1"; }
has_all() {  # has_all LIST NAME... : every NAME is a package in the comma-separated LIST
  local list=",$(tr -d ' ' <<<"$1" | sed -e 's/([^)]*)//g')," name
  shift
  for name in "$@"; do [[ $list == *",$name,"* || $list == *"|$name,"* || $list == *",$name|"* ]] || { echo "  no $name in: $1"; return 1; }; done
}
check "Package, Version, Architecture" test "$(field Package) $(field Version) $(field Architecture)" = "vandry $version $arch"
check "Depends: the linked libraries" has_all "$(field Depends)" libc6 libstdc++6 libgcc-s1 libglfw3 libx11-6 libgl1
check "Depends: the libraries loaded at run time, and every program it runs" has_all "$(field Depends)" libfontconfig1 libfreetype6 libvirt0 qemu-system-x86 qemu-utils xdg-utils zenity kdialog
check "Recommends: the viewer and the fonts" has_all "$(field Recommends)" virt-viewer fonts-dejavu-core fonts-symbola
check "Suggests: samba, the UEFI firmware and the software TPM" has_all "$(field Suggests)" samba ovmf swtpm
check "Section otherosfs, a one-line summary and a long description" \
  test "$(field Section)" = otherosfs -a "$(field Description | wc -l)" -gt 3

# Installed with dpkg into an empty root (its dependencies are this machine's, not the root's).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1; }
check "dpkg installs it into an empty root" dpkg_root -i "$deb" || cat "$work/dpkg.log"
id=io.github.vandry.Vandry
expected="/usr/bin/vandry
/usr/share/applications/$id.desktop
/usr/share/doc/vandry/changelog.gz
/usr/share/doc/vandry/copyright
/usr/share/icons/hicolor/128x128/apps/$id.png
/usr/share/icons/hicolor/16x16/apps/$id.png
/usr/share/icons/hicolor/24x24/apps/$id.png
/usr/share/icons/hicolor/256x256/apps/$id.png
/usr/share/icons/hicolor/32x32/apps/$id.png
/usr/share/icons/hicolor/48x48/apps/$id.png
/usr/share/icons/hicolor/64x64/apps/$id.png
/usr/share/icons/hicolor/scalable/apps/$id.svg
/usr/share/man/man1/vandry.1.gz
/usr/share/metainfo/$id.metainfo.xml"
files=$(cd "$root" && find usr -type f | sed 's|^|/|' | sort)
check "the installed files are the program, its menu entry, icons, metadata and documents" \
  test "$files" = "$expected" || diff <(echo "$expected") <(echo "$files")
check "the program is executable and stripped" \
  sh -c "test -x '$root/usr/bin/vandry' && ! file -b '$root/usr/bin/vandry' | grep -q 'not stripped'"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/vandry" --version 2>&1)
check "the installed program prints its version: $out" test "$out" = "$("$build/vandry" --version)" -a "${out#Vandry "$version"}" != "$out"
help=$(env -u DISPLAY "$root/usr/bin/vandry" --help 2>&1)
check "the installed program's --help names --start" grep -q -- "--start NAME" <<<"$help"

# The desktop entry, the icon it names and the AppStream metadata, as the desktops read them.
check "desktop-file-validate" desktop-file-validate "$root/usr/share/applications/$id.desktop"
check "appstreamcli validate --no-net" appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
entry() { sed -n "s/^$1=//p" "$root/usr/share/applications/$id.desktop"; }
check "the entry starts vandry, with its icon, in System and Emulator" \
  test "$(entry Exec) $(entry Icon) $(entry Categories)" = "vandry $id System;Emulator;"
png_size() { python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$1"; }
for dir in "$root"/usr/share/icons/hicolor/*x*; do
  size=$(basename "$dir")
  check "the $size icon is a $size PNG" test "$(png_size "$dir/apps/$id.png")" = "$size"
done
check "the metainfo's newest release is $version" \
  grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$id.metainfo.xml"
check "the changelog's newest entry is $version" \
  test "$(zcat "$root/usr/share/doc/vandry/changelog.gz" | dpkg-parsechangelog -l - -S Version)" = "$version"
check "the manual page names the version and --version" \
  sh -c "zcat '$root/usr/share/man/man1/vandry.1.gz' | grep -q 'Vandry $version' && zcat '$root/usr/share/man/man1/vandry.1.gz' | grep -q 'B \\\\-\\\\-version'"

check "dpkg removes it again" dpkg_root -r vandry || cat "$work/dpkg.log"
check "nothing is left under usr" test -z "$(find "$root/usr" -type f 2>/dev/null)"
echo "deb test: installed and checked in $(($(date +%s) - start)) s"

# lintian: errors fail the test; what else it says is printed.
lintian_start=$(date +%s)
lintian --tag-display-limit 0 --display-info "$deb" >"$work/lintian.log" 2>&1
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/  lintian: /'
check "lintian reports no error" sh -c "! grep -q '^E:' '$work/lintian.log'"
echo "deb test: lintian in $(($(date +%s) - lintian_start)) s, $(($(date +%s) - start)) s in all"
exit $((failures > 0))
