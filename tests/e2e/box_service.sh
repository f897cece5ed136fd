#!/bin/bash
# Installs the built programs and the packaged eventrelay.service into a
# running systemd box (systemd_box.sh), the way a package would, below a
# sandbox root instead of the box's /:
#
#   box_service.sh BUILD_DIR BOX_DIR BOX_PID [eventrelay arguments...]
#
# - "cmake --install" of BUILD_DIR with DESTDIR=BOX_DIR/root and prefix /usr,
#   then the packaged tmpfiles entry applied below that root, with var/run a
#   link to ../run as on the host;
# - the filtering component's user "castellan-reqwarden", who gets the
#   blocked-request socket, in the box's user database;
# - the installed unit in the box's unit directory, unchanged, and a drop-in
#   that moves it into the sandbox: ExecStart is the installed daemon with the
#   given arguments (the unit's reload command runs the installed daemon
#   too, which reads those arguments from the running one), EVENTRELAY_ROOT the
#   sandbox root, and every path of the
#   unit's ReadWritePaths= is the same path below the sandbox root;
# - systemctl daemon-reload in the box.
# The caller writes the rules file, the suite config and (for the spool) the
# gateway directory below BOX_DIR/root and starts the unit. Further drop-ins
# may go to BOX_DIR/units/eventrelay.service.d/ before a daemon-reload.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 BUILD_DIR BOX_DIR BOX_PID [eventrelay arguments...]" >&2; exit 2; }
build=$1 box=$2 pid=$3
shift 3
inside=${BOX_INSIDE:-/srv/evr-box}   # where BOX_DIR is seen in the box
sb=$box/root
in=$inside/root
inbox() { nsenter -t "$pid" -a "$@"; }

DESTDIR=$sb cmake --install "$build" --prefix /usr >/dev/null
mkdir -p "$sb/var"
ln -sfn ../run "$sb/var/run"
systemd-tmpfiles --root="$sb" --create eventrelay.conf

# The box's user database with the filtering component's user added; seen by
# every service started afterwards.
user=castellan-reqwarden
if ! inbox getent passwd "$user" >/dev/null; then
  id=4711
  while inbox getent passwd "$id" >/dev/null || inbox getent group "$id" >/dev/null; do id=$((id + 1)); done
  inbox cat /etc/passwd >"$box/passwd"
  inbox cat /etc/group >"$box/group"
  echo "$user:x:$id:$id:castellan reqwarden:/nonexistent:/usr/sbin/nologin" >>"$box/passwd"
  echo "$user:x:$id:" >>"$box/group"
  inbox mount --bind "$inside/passwd" /etc/passwd
  inbox mount --bind "$inside/group" /etc/group
fi

unit=$sb/usr/lib/systemd/system/eventrelay.service
cp "$unit" "$box/units/eventrelay.service"
# Each ReadWritePaths= entry, its "-" (may be missing) and "+" prefixes kept,
# below the sandbox root.
rw=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr ' ' '\n' | sed -E '/^$/d; s#^([-+]*)(/.*)$#\1'"$in"'\2#' | tr '\n' ' ')
args=""
for a in "$@"; do args="$args $(printf '%q' "$a")"; done
mkdir -p "$box/units/eventrelay.service.d"
# The unit's reload commands as packaged, with the sandbox's program.
reload=$(sed -n 's/^ExecReload=//p' "$unit" | sed "s#/usr/sbin/eventrelay#$in/usr/sbin/eventrelay#" |
  sed 's/^/ExecReload=/')
cat >"$box/units/eventrelay.service.d/sandbox.conf" <<EOF
# The packaged unit moved below the sandbox root $in.
[Service]
Environment=EVENTRELAY_ROOT=$in
ExecStart=
ExecStart=$in/usr/sbin/eventrelay$args
ExecReload=
$reload
ReadWritePaths=
ReadWritePaths=${rw% }
EOF
inbox systemctl daemon-reload
