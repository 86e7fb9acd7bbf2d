#!/usr/bin/env bash
# Builds the tiny guest that answers the ACPI power button, for the clean shut-down test: Debian's
# kernel and an initramfs with its button and evdev modules, its virtio disk drivers (for a guest
# that writes to its disk) and a small static /init. The result
# goes to third_party/acpi-guest (kept out of git). Safe to run again: it does nothing when the
# guest is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/tests/machines"
out="$top/third_party/acpi-guest"
# The guest is made again when its /init source or this recipe changed.
stamp=$(cat "$here/acpi_guest_init.c" "$here/make_acpi_guest.sh" | sha256sum | cut -d' ' -f1)
[ -f "$out/vmlinuz" ] && [ -f "$out/initrd.gz" ] && [ "$(cat "$out/init.sha256" 2>/dev/null)" = "$stamp" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-6/ { print $2; exit }')
[ -n "$pkg" ] || { echo "make_acpi_guest: no 6.x kernel package found" >&2; exit 1; }
(cd "$work" && apt-get download -q "$pkg" >/dev/null)
dpkg-deb -x "$work"/*.deb "$work/root"

mkdir -p "$work/initramfs"
for m in button evdev virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk; do
  ko=$(find "$work/root/lib/modules" -name "$m.ko" -o -name "$m.ko.xz" | head -n 1)
  [ -n "$ko" ] || { echo "make_acpi_guest: $m module missing from $pkg" >&2; exit 1; }
  case "$ko" in
    *.xz) xz -dc "$ko" >"$work/initramfs/$m.ko" ;;
    *) cp "$ko" "$work/initramfs/$m.ko" ;;
  esac
done
gcc -static -Os -o "$work/initramfs/init" "$here/acpi_guest_init.c"
mkdir -p "$out"
(cd "$work/initramfs" && find . | cpio -H newc -o --quiet | gzip -9) >"$out/initrd.gz.part"
cp "$work"/root/boot/vmlinuz-* "$out/vmlinuz.part"
mv "$out/initrd.gz.part" "$out/initrd.gz"
mv "$out/vmlinuz.part" "$out/vmlinuz"
echo "$stamp" >"$out/init.sha256"
echo "make_acpi_guest: built $out from $pkg"
