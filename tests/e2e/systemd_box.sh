#!/bin/bash
# A throw-away machine for whole-system tests and the demo: the host's own
# systemd as PID 1 in private PID, mount, UTS, IPC, network and cgroup
# namespaces, with a minimal unit set (dbus, journald) and nothing of the
# host's start-up (no tmpfiles, sysctl, udev, generators).
#
#   systemd_box.sh hold DIR [hybrid|unified] [overlay]
#
# boots the box with its state in DIR (a new or empty directory), prints
#   running <host PID of the box's PID 1> <where DIR is seen inside the box>
# and keeps it until its standard input ends (the caller closed it or died)
# or it gets SIGTERM, SIGINT or SIGHUP; then it powers the box off, removes
# the box's cgroups and checks the host: it prints "down" and exits 0, or
# names what it found wrong on stderr and exits 1. When this machine cannot
# boot a box it prints "skip: <why>" and exits 77; other failures print
# "error: <what>" and exit 1.
#
# Units: DIR/units is the box's unit directory (with drop-ins); put units there
# before booting or run "systemctl daemon-reload" in the box afterwards.
# Inside the box DIR is mounted at /srv/evr-box (outside /tmp, which services
# with PrivateTmp= don't see); its commands run through
#   nsenter -t <PID> -a <command>          (keeps some of the caller's cgroups)
#   nsenter -t <PID> -a systemd-run --wait --pipe --quiet <command>   (fully inside)
#
# Modes: "hybrid" (default) mounts the box's cgroup v1 hierarchies and the
# unified one below /sys/fs/cgroup/unified, as on this kind of host;
# "unified" mounts the cgroup2 hierarchy alone at /sys/fs/cgroup.
# "overlay" gives the box a writable root instead of the read-only one: an
# overlay of the host's / whose changes go to a tmpfs of the box's own (gone
# with the box), so packages can be installed in it with apt and dpkg.
#
# What keeps the host safe:
# - the box's root is made read-only with "remount,bind,ro": a per-mount flag.
#   A plain "remount,ro" would change the shared superblock and make the
#   HOST's root read-only;
# - the box gets a child cgroup below this process's own in every hierarchy;
#   only its PID 1 is moved there before the cgroup namespace is made, so
#   systemd builds its tree below that child. The children are removed at the
#   end, deepest first, and left-overs of boxes whose holder died are removed
#   by the next box;
# - only the PIDs this script started are signalled: the box's PID 1 is
#   powered off with SIGRTMIN+4, SIGKILL after 10 s. The launcher dies with
#   this script (parent-death signal), and the box's PID 1 with the launcher.
set -euo pipefail

INSIDE=/srv/evr-box
# v1 controllers the box mounts; the others (cpuset, freezer, ...) stay the host's.
BOX_V1="cpu cpuacct memory devices blkio pids name=systemd"

# Every cgroup hierarchy this process is in that the box uses, one line each:
#   <key from /proc/self/cgroup ("" for v2)> <mount point> <directory of this process>
hierarchies() {
  awk -v want=" $BOX_V1 " '
    FNR == NR {  # /proc/self/mountinfo: the first mount of each hierarchy
      for (i = 7; i <= NF && $i != "-"; i++) {}
      if ($(i + 1) == "cgroup2") { if (!("" in mnt)) { mnt[""] = $5; root[""] = $4 }; next }
      if ($(i + 1) != "cgroup") next
      n = split($(i + 3), opts, ","); key = ""
      for (j = 1; j <= n; j++) if (opts[j] != "rw" && opts[j] != "ro" && opts[j] != "xattr" && opts[j] !~ /^(release_agent|clone_children|noprefix|cpuset_v2_mode)/) key = key (key == "" ? "" : ",") opts[j]
      if (!(key in mnt)) { mnt[key] = $5; root[key] = $4 }
      next
    }
    {  # /proc/self/cgroup: id:controllers:path
      split($0, f, ":"); key = f[2]; path = substr($0, length(f[1]) + length(f[2]) + 3)
      if (!(key in mnt)) next
      if (key != "") { n = split(key, c, ","); ok = 1; for (j = 1; j <= n; j++) if (index(want, " " c[j] " ") == 0) ok = 0; if (!ok) next }
      if (root[key] != "/" && index(path, root[key]) == 1) path = substr(path, length(root[key]) + 1)
      sub(/\/$/, "", path)
      printf "%s %s %s\n", (key == "" ? "-" : key), mnt[key], mnt[key] path
    }' /proc/self/mountinfo /proc/self/cgroup
}

host_root_opts() { findmnt -no OPTIONS / | cut -d, -f1; }

# Removes the cgroup tree at $1, deepest first (rmdir is how cgroups go).
remove_tree() { [ -d "$1" ] && find "$1" -depth -type d -exec rmdir {} + 2>/dev/null; [ ! -d "$1" ]; }

hold() {
  local dir=$1 mode=${2:-hybrid} root=${3:-ro}
  case $mode in hybrid|unified) ;; *) echo "error: unknown mode $mode"; exit 2 ;; esac
  case $root in ro|overlay) ;; *) echo "error: unknown root $root"; exit 2 ;; esac
  if [ "$root" = overlay ] && ! grep -qw overlay /proc/filesystems; then
    echo "skip: no overlay file system for a writable box root"; exit 77
  fi
  [ "$(id -u)" = 0 ] || { echo "skip: booting a systemd box needs root"; exit 77; }
  for c in unshare nsenter setpriv setsid findmnt systemctl; do
    command -v $c >/dev/null || { echo "skip: $c is missing"; exit 77; }
  done
  [ -x /lib/systemd/systemd ] || { echo "skip: no /lib/systemd/systemd (package systemd)"; exit 77; }
  [ -d "$INSIDE" ] || [ -d "${INSIDE%/*}" ] || { echo "skip: no ${INSIDE%/*} to mount the box's directory on"; exit 77; }
  local list
  list=$(hierarchies)
  grep -q '^- ' <<<"$list" || { echo "skip: no cgroup2 hierarchy is mounted on this host"; exit 77; }
  if [ "$mode" = hybrid ] && ! grep -q '^name=systemd ' <<<"$list"; then
    echo "skip: a hybrid box needs the host's cgroup v1 hierarchies (name=systemd is not mounted)"; exit 77
  fi

  mkdir -p "$dir/units" "$dir/empty"
  dir=$(cd "$dir" && pwd)
  local name=evr-box-$$ before
  before=$(host_root_opts)
  # Left-overs of boxes whose holder is gone (killed before its clean-up).
  local key m d old
  while read -r key m d; do
    for old in "$d"/evr-box-*; do
      [ -d "$old" ] && [ ! -d "/proc/${old##*-}" ] && remove_tree "$old" || true
    done
  done <<<"$list"
  : >"$dir/cgdirs"
  while read -r key m d; do
    if ! mkdir "$d/$name" 2>/dev/null; then
      while read -r d2; do remove_tree "$d2" || true; done <"$dir/cgdirs"
      echo "skip: cannot create cgroups below $d"; exit 77
    fi
    echo "$d/$name" >>"$dir/cgdirs"
  done <<<"$list"
  printf '%s\n' "$list" >"$dir/hierarchies"

  # The minimal unit set: journald and dbus; sysinit.target pulls in nothing.
  local u
  for u in dbus.socket dbus.service systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
           shutdown.target umount.target final.target poweroff.target systemd-poweroff.service; do
    ln -sfn /lib/systemd/system/$u "$dir/units/$u"
  done
  printf '[Unit]\nDefaultDependencies=no\n' >"$dir/units/sysinit.target"
  printf '[Unit]\n' >"$dir/units/sockets.target"
  printf '[Unit]\nDefaultDependencies=no\nRequires=sysinit.target\nWants=sockets.target\nAfter=sysinit.target sockets.target\n' \
    >"$dir/units/basic.target"
  printf '[Unit]\nRequires=basic.target\nAfter=basic.target dbus.service\nWants=systemd-journald.socket systemd-journald-dev-log.socket systemd-journald.service dbus.socket dbus.service\n' \
    >"$dir/units/default.target"

  local up p="" state="" problems=""
  setpriv --pdeathsig KILL -- setsid unshare --pid --fork --kill-child --mount --propagation private --uts --ipc --net \
    --mount-proc -- "$0" inner "$dir" "$mode" "$root" </dev/null >"$dir/setup.log" 2>&1 &
  up=$!

  # Only our own launcher's child is the box's PID 1 (no PID reuse accidents).
  ours() { [ -n "$p" ] && grep -qw "$p" "/proc/$up/task/$up/children" 2>/dev/null; }
  # Powers the box off and checks the host; exits with $1 (0) unless
  # something is wrong.
  down() {
    local status=${1:-0}
    trap '' TERM INT HUP
    if ours; then
      kill -RTMIN+4 "$p" 2>/dev/null || true
      for _ in $(seq 100); do ours || break; sleep 0.1; done
      if ours; then echo "box PID 1 did not power off in 10 s: SIGKILL" >&2; kill -KILL "$p" 2>/dev/null || true; fi
    fi
    kill -KILL "$up" 2>/dev/null || true   # the launcher; its PID 1 dies with it
    wait "$up" 2>/dev/null || true
    local d2 left=""
    for _ in $(seq 50); do
      left=""
      while read -r d2; do remove_tree "$d2" || left="$left $d2"; done < <(tac "$dir/cgdirs")
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -z "$left" ] || problems="$problems; cgroups left behind:$left"
    if [ "$before" = rw ] && [ "$(host_root_opts)" != rw ]; then problems="$problems; the host's root is read-only"; fi
    if [ -n "$problems" ]; then echo "box: ${problems#; }" >&2; exit 1; fi
    echo down
    exit "$status"
  }
  trap down TERM INT HUP

  for _ in $(seq 200); do
    p=$(awk '{print $1}' "/proc/$up/task/$up/children" 2>/dev/null || true)
    [ -n "$p" ] && break
    kill -0 "$up" 2>/dev/null || break
    sleep 0.05
  done
  echo "$p" >"$dir/init.pid"
  for _ in $(seq 400); do
    [ -S "/proc/$p/root/run/systemd/private" ] && break
    ours || break
    sleep 0.05
  done
  if ours && [ -S "/proc/$p/root/run/systemd/private" ]; then
    state=$(timeout 60 nsenter -t "$p" -a systemctl is-system-running --wait 2>&1 || true)
  fi
  if [ "$state" != running ]; then
    echo "error: the box did not reach running (state \"$state\"); setup log: $(tr '\n' ' ' <"$dir/setup.log" | tail -c 2000)"
    if ours; then nsenter -t "$p" -a systemctl --no-pager --failed >&2 2>&1 || true; fi
    down 1 >&2
  fi
  echo "running $p $INSIDE"
  read -r _ || true
  down
}

# PID 1 of the new PID namespace, still in the host's cgroup namespace: join
# the box's cgroups, then make a cgroup namespace rooted there.
inner() {
  local dir=$1 d
  while read -r d; do echo 0 >"$d/cgroup.procs"; done <"$dir/cgdirs"
  exec unshare --cgroup -- "$0" inner2 "$@"
}

# The private mount namespace: a container-like view with the host's file
# systems read-only.
inner2() {
  local dir=$1 mode=$2 root=$3 key m d name
  if [ "$root" = overlay ]; then
    # The host's / below, the box's changes above in a tmpfs: the new root.
    # What this namespace has mounted already (its /proc, /dev, /sys and
    # the box's directory) is carried over, then the old root is let go.
    local o=$dir/.root   # the mount is this namespace's alone; the directory goes with DIR
    mkdir -p "$o"
    mount -t tmpfs -o mode=755,size=2g tmpfs "$o"
    mkdir "$o/upper" "$o/work" "$o/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$o/upper,workdir=$o/work" "$o/root"
    for m in /proc /dev /sys; do mount --rbind "$m" "$o/root$m"; done
    mkdir -p "$o/root$dir"
    mount --bind "$dir" "$o/root$dir"
    mkdir -p "$o/root/.old-root"
    cd "$o/root"
    pivot_root . .old-root
    cd /
    umount -R -l /.old-root
    rmdir /.old-root
  fi
  # (a host may have no mounts below /run: grep finding none is no failure)
  { findmnt -rno TARGET | grep '^/run/' || true; } | sort -r | xargs -r -n1 umount -l
  mount -t tmpfs -o mode=755,nosuid,nodev,size=256m tmpfs /run
  mount -t tmpfs -o mode=755,nosuid,nodev,size=1m tmpfs "${INSIDE%/*}"
  mkdir "$INSIDE"
  mount --bind "$dir" "$INSIDE"
  dir=$INSIDE   # the caller's path may be below /tmp, which is replaced next
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
  umount -R -l /dev
  mount -t tmpfs -o mode=755,nosuid tmpfs /dev
  local n a b c
  for n in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r a b c <<<"$n"; mknod -m 666 "/dev/$a" c "$b" "$c"
  done
  mkdir /dev/pts /dev/shm /dev/mqueue
  ln -s pts/ptmx /dev/ptmx
  ln -s /proc/self/fd /dev/fd
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
  mount -t mqueue mqueue /dev/mqueue
  touch /dev/console
  mount --bind /dev/null /dev/console
  umount -R -l /sys
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
  if [ "$mode" = unified ]; then
    mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
  else
    mount -t tmpfs -o mode=755,nosuid,nodev,noexec tmpfs /sys/fs/cgroup
    while read -r key m d; do
      if [ "$key" = - ]; then name=unified; else name=${key#name=}; fi
      mkdir "/sys/fs/cgroup/$name"
      if [ "$key" = - ]; then
        mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup/unified
      else
        mount -t cgroup -o "nosuid,nodev,noexec,$key" cgroup "/sys/fs/cgroup/$name"
        if [[ $name == *,* ]]; then  # joined controllers: systemd looks each one up by name
          IFS=, read -ra parts <<<"$name"; for a in "${parts[@]}"; do ln -s "$name" "/sys/fs/cgroup/$a"; done
        fi
      fi
    done <"$dir/hierarchies"
    mount -o remount,ro /sys/fs/cgroup   # the box's own tmpfs: a plain remount is right here
  fi
  # fs.file-max and fs.nr_open are host-wide; the network settings are the box's own.
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys
  mount --bind /proc/sys/net /proc/sys/net
  # A per-mount flag: never "remount,ro" without "bind" (see the top of this file).
  [ "$root" = overlay ] || mount -o remount,bind,ro /
  exec setpriv --bounding-set -sys_module,-sys_time,-sys_boot,-sys_rawio,-mac_admin,-mac_override,-syslog,-wake_alarm,-block_suspend,-audit_control,-audit_read,-audit_write,-sys_pacct \
    env -i container=evr-box SYSTEMD_UNIT_PATH="/run/systemd/transient:$INSIDE/units" \
    SYSTEMD_GENERATOR_PATH="$INSIDE/empty" SYSTEMD_ENVIRONMENT_GENERATOR_PATH="$INSIDE/empty" \
    /lib/systemd/systemd --show-status=no
}

case "${1:-}" in
  hold) shift; [ $# -ge 1 ] || { echo "usage: $0 hold DIR [hybrid|unified] [overlay]" >&2; exit 2; }; hold "$@" ;;
  inner) shift; inner "$@" ;;
  inner2) shift; inner2 "$@" ;;
  *) echo "usage: $0 hold DIR [hybrid|unified] [overlay]" >&2; exit 2 ;;
esac
