#!/usr/bin/env bash
# Whole-package tests of the Debian package, with the real Debian tools.
#   package_test.sh build <build-dir> <deb-dir>  cpack the package into deb-dir
#   package_test.sh lintian <deb-dir>            lintian: no error, no warning;
#                                                 every override gives its reason
#   package_test.sh lifecycle <deb-dir>          install, run, rotate, reinstall,
#                                                 remove and purge in a throw-away
#                                                 copy of this system; no stray file
# The lifecycle runs dpkg in a chroot on an overlay of / (upper layer on a
# tmpfs) inside private mount, PID, network and IPC namespaces: the host's
# package database and files are never touched.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# The one package in a directory (a path to a .deb is taken as it is).
package() {
  if [ -f "$1" ]; then readlink -f "$1"; return; fi
  local debs=("$1"/*.deb)
  [ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $1, found: ${debs[*]}"
  readlink -f "${debs[0]}"
}

case "${1:-}" in
build)
  build=$2 out=$3
  rm -rf "$out" && mkdir -p "$out"
  (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
  ls "$out"/*.deb >/dev/null || fail "no package in $out"
  ;;

lintian)
  deb=$(package "$2")
  command -v lintian >/dev/null || { echo "lintian missing (scripts/bootstrap installs it)"; exit 1; }
  # The verdict without --show-overrides: with it, lintian 2.116 fails on
  # overridden tags too. The overrides are shown, each with its reason.
  out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || {
    echo "$out"; fail "lintian reports errors or warnings"; }
  lintian --display-info --show-overrides "$deb" 2>&1 || true
  # An override without the comment line above it that says why is refused.
  overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/lintian/overrides/eventrelay 2>/dev/null || true)
  if [ -n "$overrides" ]; then
    awk 'BEGIN { why = 0 }
         /^#/ { why = 1; next }
         /^[[:space:]]*$/ { why = 0; next }
         { if (!why) { print "override without a reason: " $0; bad = 1 } }
         END { exit bad }' <<<"$overrides" || fail "lintian overrides need a reason"
  fi
  ;;

lifecycle)
  deb=$(package "$2")
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (namespaces, overlay, chroot)"; exit 77; }
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
  grep -qw overlay /proc/filesystems || { echo "SKIP: no overlay file system"; exit 77; }
  exec unshare --mount --propagation private --pid --fork --net --ipc -- bash "$(readlink -f "$0")" lifecycle-inner "$deb"
  ;;

lifecycle-inner)
  deb=$2
  W=$(mktemp -d /tmp/evr-pkg-XXXXXX)
  trap 'cd /; umount -R -l "$W" 2>/dev/null || true; rmdir "$W" 2>/dev/null || true' EXIT
  mount -t tmpfs -o size=1g tmpfs "$W"
  mkdir "$W/upper" "$W/work" "$W/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$W/upper,workdir=$W/work" "$W/root"
  R=$W/root
  mount -t proc proc "$R/proc"
  mount --rbind /dev "$R/dev"
  mount -t tmpfs tmpfs "$R/run"
  mount -t tmpfs tmpfs "$R/tmp"
  mount -t sysfs sysfs "$R/sys" 2>/dev/null || true
  cp "$deb" "$R/tmp/eventrelay.deb"
  # man-db's index is rebuilt by a trigger on every install and removal, which
  # takes most of the time here and is not the package's business.
  rm -f "$R/var/lib/man-db/auto-update"
  chrooted() { chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"; }

  # What is left in the upper layer that the package or the daemon made:
  # files and symbolic links, new directories and whiteouts (a file of the
  # system that went away), less the package managers' own records.
  stray() {
    (cd "$W/upper" && find . -mindepth 1 \( -type d -printf 'd %p\n' -o -printf '%y %p\n' \)) |
      sed 's| \./| /|' |
      grep -Ev ' /(var/lib/dpkg|var/cache/man|var/cache/debconf|var/lib/logrotate|tmp|run|proc|dev|sys)(/|$)' |
      grep -Ev ' /var/log/dpkg\.log$| /etc/ld\.so\.cache$| /var/lib/man-db/auto-update$' |
      grep -Ev ' /etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$| /etc/\.pwd\.lock$' |
      while read -r kind path; do
        if [ "$kind" = d ]; then
          [ -d "$path" ] || echo "new directory $path"   # a directory of the system copied up is fine
        elif [ "$kind" = c ] && [ "$(stat -c %t:%T "$W/upper$path")" = 0:0 ]; then
          echo "removed $path"
        else
          echo "left $path"
        fi
      done
  }

  echo "--- install"
  chrooted dpkg -i /tmp/eventrelay.deb
  chrooted dpkg -s eventrelay | grep -q '^Status: install ok installed' || fail "not installed"
  for f in $(chrooted dpkg -L eventrelay); do
    [ -e "$R$f" ] || fail "listed but missing: $f"
  done
  [ "$(chrooted eventrelay -version)" = evr-3.6.9-3 ] || fail "installed daemon does not run"
  # The filtering component's user, to whom the daemon hands its socket: a
  # system user (below the first uid of people) without a login shell.
  user=$(chrooted getent passwd castellan-reqwarden) || fail "postinst did not create the user castellan-reqwarden"
  uid=$(cut -d: -f3 <<<"$user")
  [ "$uid" -lt 1000 ] && [ "$(cut -d: -f7 <<<"$user")" = /usr/sbin/nologin ] || fail "not a system user: $user"
  chrooted scoperun --command true || fail "installed scoperun does not run"
  for d in /var/lib/eventrelay /var/spool/eventrelay /run/castellan-eventrelay /var/log/castellan/castellan-eventrelay; do
    [ -d "$R$d" ] || fail "postinst did not create $d"
  done
  [ "$(stat -c %a "$R/etc/default/eventrelay")" = 600 ] || fail "/etc/default/eventrelay is not 0600"
  for page in eventrelay scoperun fgwcat fleetcat; do
    [ -n "$(chrooted man -w "$page")" ] || fail "man $page: no page"
  done
  grep -q '^ExecStart=/usr/sbin/eventrelay$' "$R/usr/lib/systemd/system/eventrelay.service" ||
    fail "installed unit does not start /usr/sbin/eventrelay"
  out=$(chrooted systemd-analyze verify /usr/lib/systemd/system/eventrelay.service 2>&1 | grep eventrelay.service || true)
  [ -z "$out" ] || fail "installed unit: $out"

  echo "--- run the daemon, rotate its log, enable the unit"
  # Without rules, and without systemd for the accounting, it has no task and
  # ends by itself after start-up; a SIGTERM ends it otherwise.
  chrooted sh -c 'eventrelay -submit 1s & p=$!; sleep 1; kill -TERM $p 2>/dev/null; wait $p' ||
    fail "daemon did not end with 0"
  log=/var/log/castellan/castellan-eventrelay/log.rotate
  grep -q $'\tINFO\texited' "$R$log" || fail "daemon log not at $log"
  chrooted logrotate -f /etc/logrotate.d/eventrelay || fail "logrotate"
  [ -s "$R$log.1" ] || fail "logrotate made no $log.1"
  chrooted systemctl enable eventrelay.service
  [ -L "$R/etc/systemd/system/multi-user.target.wants/eventrelay.service" ] || fail "systemctl enable made no link"

  echo "--- reinstall keeps a changed conffile"
  echo 'EVENTRELAY_METRICS_LISTEN=127.0.0.1:9466' >>"$R/etc/default/eventrelay"
  chmod 0644 "$R/etc/default/eventrelay"  # as an earlier package installed it
  chrooted dpkg -i /tmp/eventrelay.deb
  [ "$(stat -c %a "$R/etc/default/eventrelay")" = 600 ] || fail "reinstall left /etc/default/eventrelay readable by all"
  grep -q '^EVENTRELAY_METRICS_LISTEN=127.0.0.1:9466$' "$R/etc/default/eventrelay" || fail "reinstall replaced the conffile"
  ls "$R"/etc/default/eventrelay.dpkg-* "$R"/etc/logrotate.d/eventrelay.dpkg-* 2>/dev/null && fail "reinstall left dpkg copies"

  echo "--- remove keeps the configuration, purge takes everything"
  chrooted dpkg -r eventrelay
  [ ! -e "$R/usr/sbin/eventrelay" ] || fail "remove left the daemon"
  [ -e "$R/etc/default/eventrelay" ] || fail "remove took the conffile"
  chrooted dpkg -P eventrelay
  chrooted dpkg -s eventrelay >/dev/null 2>&1 && fail "still known to dpkg after purge"
  # A system user stays (Debian's practice): files may still be owned by it.
  chrooted getent passwd castellan-reqwarden >/dev/null || fail "purge removed the user"
  left=$(stray)
  [ -z "$left" ] || { echo "$left"; fail "purge left files behind"; }

  echo "--- install and purge once more"
  chrooted dpkg -i /tmp/eventrelay.deb
  chrooted dpkg -P eventrelay
  left=$(stray)
  [ -z "$left" ] || { echo "$left"; fail "second purge left files behind"; }
  echo "ok"
  ;;

*)
  echo "usage: $0 build <build-dir> <deb-dir> | lintian <deb-dir> | lifecycle <deb-dir>" >&2
  exit 2
  ;;
esac
