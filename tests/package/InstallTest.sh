#!/usr/bin/env bash
# Builds the packages, installs them with apt-get into a clean Debian root
# made with debootstrap, starts the installed client on the test's X server,
# opens a p2p:// link to the installed camera through xdg-open (the desktop's
# link handling), checks that the pane plays, then purges the packages and
# checks that nothing of them is left and that the client wrote nothing
# outside the user's folders.
#   InstallTest.sh SOURCE_DIR DEMO_SCREEN
# Needs root (debootstrap, chroot) and Debian's package registry. The root is
# kept as a tarball in build-package/ so a second run skips debootstrap.
set -euo pipefail
src=$1
screen=$2
out=$src/build-package
[ "$(id -u)" -eq 0 ] || { echo "InstallTest: needs root (debootstrap, chroot)" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "InstallTest: needs an X server in DISPLAY" >&2; exit 1; }

"$src/scripts/package" >/tmp/quelix-package.$$.log 2>&1 || { cat /tmp/quelix-package.$$.log >&2; exit 1; }
rm -f /tmp/quelix-package.$$.log
debs=("$out"/*.deb)
[ "${#debs[@]}" -eq 3 ] || { echo "InstallTest: expected 3 packages, found ${#debs[@]}" >&2; exit 1; }

rootfs=$(mktemp -d /var/tmp/quelix-root.XXXXXX)
logs=$out/install-test  # what the run saw, kept for a look after a failure
rm -rf "$logs"
mkdir -p "$logs"
mounted=()
cleanup() {
  # Whatever still runs inside the root is ours: the camera and the client.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$rootfs" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$rootfs"
}
trap cleanup EXIT

mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
cache=$out/../build/bookworm-minbase.tar
if [ -f "$cache" ]; then
  tar -xf "$cache" -C "$rootfs"
else
  debootstrap --variant=minbase bookworm "$rootfs" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
    { tail -20 "$logs/debootstrap.log" >&2; exit 1; }
  rm -f "$logs/debootstrap.log"
  tar -cf "$cache.part" -C "$rootfs" . && mv "$cache.part" "$cache"
fi
chmod 755 "$rootfs"  # the root of a system: every user walks through it (mktemp made it 0700)
mount -t proc proc "$rootfs/proc" && mounted+=("$rootfs/proc")
mount --bind /dev "$rootfs/dev" && mounted+=("$rootfs/dev")
mount --bind /dev/pts "$rootfs/dev/pts" && mounted+=("$rootfs/dev/pts")
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
in_root() { chroot "$rootfs" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

in_root apt-get update -q >/dev/null
# The desktop's own tools: xdg-open, GNOME's gio behind it (Debian's default desktop; xdg-open's
# generic mode in xdg-utils 1.1.3 takes a scheme with a digit, like p2p:, for a file name) and the
# MIME cache that the package's desktop entry lands in.
in_root apt-get install -y -q --no-install-recommends xdg-utils libglib2.0-bin desktop-file-utils >/dev/null
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /home -o -path /root \
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache -o -path /var/log \) -prune -o -print | sort
}
# A user with loopback-only network settings (made before any snapshot: useradd leaves backups in /etc).
in_root useradd -m tester
home=/home/tester
search=$((20000 + $$ % 20000))
in_root su tester -c "mkdir -p $home/.config/Quelix $home/cam && mkdir -m 700 $home/.run"
cat >"$rootfs$home/.config/Quelix/sys.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<root><preset_max>128</preset_max><def_user>admin</def_user><def_pass>864209</def_pass><share>1</share>
<lan_broadcast>127.255.255.255</lan_broadcast><local_addr>127.0.0.1</local_addr>
<search_port>$search</search_port><lan_port>$((search + 1))</lan_port><lan_first_use>1</lan_first_use>
<update_url></update_url><share_host>share.quelix.example</share_host></root>
XML
chown -R --reference="$rootfs$home" "$rootfs$home/.config"
snapshot >"$logs/before-packages"
mkdir -p "$rootfs/tmp/debs"
cp "${debs[@]}" "$rootfs/tmp/debs/"
install_packages() {
  in_root sh -c 'apt-get install -y -q --no-install-recommends /tmp/debs/*.deb' >"$logs/apt.log" 2>&1 ||
    { tail -30 "$logs/apt.log" >&2; exit 1; }
}
purge_packages() { in_root apt-get purge -y -q quelix quelix-ktcam quelix-p2pserver >/dev/null; }
# First round: install (the dependencies come along and stay) and purge; no file of the packages may stay.
install_packages
for pkg in quelix quelix-ktcam quelix-p2pserver; do in_root dpkg -L "$pkg"; done | sort -u >"$logs/package-files"
purge_packages
snapshot >"$logs/baseline"
left=$(comm -12 "$logs/package-files" "$logs/baseline" | grep -v -x -F -f "$logs/before-packages" || true)
# A folder another installed package also holds (a dependency that came along and stays) is theirs too.
kept=
for path in $left; do
  if [ -d "$rootfs$path" ] && in_root dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  kept="$kept $path"
done
left=$kept
if [ -n "$left" ]; then
  echo "InstallTest: removal left files of the packages behind:" >&2
  printf '%s\n' $left >&2
  exit 1
fi
# Second round: installed and used; the purge afterwards must give back the system as it was.
install_packages
in_root test -x /opt/quelix/KtClient

# The link goes to the desktop's default handler of p2p://, which the package's entry must be.
handler=$(in_root xdg-mime query default x-scheme-handler/p2p)
[ "$handler" = org.quelix.Explorer.desktop ] || { echo "InstallTest: p2p:// handled by '$handler'" >&2; exit 1; }

snapshot >"$logs/before-run"
uid=QLXPKGTEST000001
pass=pkg-$$-secret
chroot --userspec=tester:tester "$rootfs" env -i HOME=$home PATH=/usr/bin:/bin KTCAM_PASS="$pass" \
  ktcam --uid "$uid" --state "$home/cam" --source testsrc --lan-broadcast 127.255.255.255 --local-addr 127.0.0.1 \
  --search-port "$search" --lan-port "$((search + 1))" >"$logs/ktcam.log" 2>&1 &
code=$(printf 'p2p://admin:%s@%s/Packaged camera' "$pass" "$uid" | base64 -w0)
chroot --userspec=tester:tester "$rootfs" env -i HOME=$home PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
  XDG_RUNTIME_DIR=$home/.run XDG_CURRENT_DESKTOP=GNOME xdg-open "p2p://$code" >"$logs/client.log" 2>&1 &

moving=0
for _ in $(seq 1 60); do
  moving=$("$screen" moving 0.5 2>/dev/null || echo 0)
  [ "$moving" -ge 1 ] && break
done
if [ "$moving" -lt 1 ]; then
  echo "InstallTest: the installed client shows no playing pane for the link" >&2
  tail -n 20 "$logs/client.log" "$logs/ktcam.log" >&2 || true
  exit 1
fi
echo "InstallTest: the installed client plays the camera of the link"

# The client and the camera end; then nothing new may exist outside the user's folders.
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/root" 2>/dev/null)" = "$rootfs" ] && kill "${p#/proc/}" 2>/dev/null || true
done
sleep 1
snapshot >"$logs/after-run"
if ! diff -u "$logs/before-run" "$logs/after-run" >"$logs/run.diff"; then
  echo "InstallTest: the client wrote outside the user's folders:" >&2
  grep '^+/' "$logs/run.diff" >&2 || true
  exit 1
fi

purge_packages
snapshot >"$logs/after-purge"
if ! diff -u "$logs/baseline" "$logs/after-purge" >"$logs/purge.diff"; then
  echo "InstallTest: after use and removal the system differs:" >&2
  grep '^[-+]/' "$logs/purge.diff" >&2 || true
  exit 1
fi
echo "InstallTest: installed, started, opened a link, removed without a trace"
