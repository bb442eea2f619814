#!/bin/sh
# Installs the background service and the console from a staged source folder: files under the install folder,
# the systemd unit, config.json, the machine data folder, the user's autostart entry and the desktop entry.
# Every value arrives as an argument; nothing here is built from downloaded text. Status lines go, in order, to
# install-result.txt in the machine data folder whenever the run ends through finish; an unexpected error ends
# the run with exit code 1 and leaves that file as it was.
#
# Exit codes: 0 installed and running; 1 not root or an unexpected error; 2 a file missing from the source or a
# service program that fails its SHA-256 check; 3 the service did not reach the running state.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

SERVICE_NAME=quelmora.service
SERVICE_FILE=quelmora-service
CONSOLE_FILE=quelmora
CONSOLE_PROCESS=quelmora
SCRIPT_FILE=install-client.sh

SOURCE=
INSTALL_DIR=/opt/quelmora
DATA_DIR=/var/lib/quelmora
UNIT_DIR=/etc/systemd/system
APPS_DIR=/usr/share/applications
TUN_DEVICE=/dev/net/tun
SHA256=
NETWORK_ID=
AUTO_JOIN=False
FIREWALL=failed
USER_UID=
USER_GID=
USER_NAME=
AUTOSTART_DIR=
GROUP=quelmora
SYSTEMCTL=/usr/bin/systemctl
GETENT=/usr/bin/getent
GROUPADD=/usr/sbin/groupadd
USERMOD=/usr/sbin/usermod
SETPRIV=/usr/bin/setpriv
STOP_LOOKS=40
START_LOOKS=30
LOOK_PAUSE=0.5

LINES=
NL='
'

line() {
  LINES="$LINES$1$NL"
}

# The finishing step: every status line (UTF-8 with a byte-order mark) written to a fresh file in the data folder
# and renamed over the old one. As root only into the folder once it is root's alone (DATA_READY), so no name in it
# can lead the write elsewhere; a run without root's rights writes with its own.
DATA_READY=no
finish() {
  if [ "$DATA_READY" = yes ] || { [ "$(id -u)" != 0 ] && mkdir -p -- "$DATA_DIR" 2>/dev/null; }; then
    tmp=$(mktemp "$DATA_DIR/.install-result.XXXXXX" 2>/dev/null) && {
      { printf '\357\273\277'; printf '%s' "$LINES"; } > "$tmp" &&
        chmod 0644 "$tmp" && mv -fT -- "$tmp" "$DATA_DIR/install-result.txt" || rm -f -- "$tmp"
    }
  fi
  exit "$1"
}

# Unexpected errors end the run without touching the result file.
fail() {
  echo "install-client: $1" >&2
  exit 1
}

need_value() {
  [ $# -ge 2 ] || fail "missing value for $1"
}

while [ $# -gt 0 ]; do
  need_value "$@"
  case "$1" in
    --source) SOURCE=$2 ;;
    --install-dir) INSTALL_DIR=$2 ;;
    --data-dir) DATA_DIR=$2 ;;
    --unit-dir) UNIT_DIR=$2 ;;
    --apps-dir) APPS_DIR=$2 ;;
    --tun-device) TUN_DEVICE=$2 ;;
    --sha256) SHA256=$2 ;;
    --network-id) NETWORK_ID=$2 ;;
    --auto-join) AUTO_JOIN=$2 ;;
    --firewall) FIREWALL=$2 ;;
    --user-uid) USER_UID=$2 ;;
    --user-gid) USER_GID=$2 ;;
    --user-name) USER_NAME=$2 ;;
    --autostart-dir) AUTOSTART_DIR=$2 ;;
    --systemctl) SYSTEMCTL=$2 ;;
    --getent) GETENT=$2 ;;
    --groupadd) GROUPADD=$2 ;;
    --usermod) USERMOD=$2 ;;
    --setpriv) SETPRIV=$2 ;;
    --look-pause) LOOK_PAUSE=$2 ;;
    *) fail "unknown argument $1" ;;
  esac
  shift 2
done

# Paths are absolute and free of line breaks (they end up in unit and desktop files); numbers are digits.
absolute() {
  case "$1" in
    /*) ;;
    *) return 1 ;;
  esac
  case "$1" in
    *"$NL"*) return 1 ;;
  esac
  return 0
}
digits() {
  case "$1" in
    '' | *[!0-9]*) return 1 ;;
  esac
  return 0
}
for p in "$SOURCE" "$INSTALL_DIR" "$DATA_DIR" "$UNIT_DIR" "$APPS_DIR" "$TUN_DEVICE" "$SYSTEMCTL" "$GETENT" \
  "$GROUPADD" "$USERMOD" "$SETPRIV"; do
  absolute "$p" || fail "not an absolute path: $p"
done
[ -z "$AUTOSTART_DIR" ] || absolute "$AUTOSTART_DIR" || fail "not an absolute path: $AUTOSTART_DIR"
case "$SHA256" in
  *[!0-9a-f]* | '') fail "--sha256 needs 64 lower-case hex digits" ;;
esac
[ ${#SHA256} -eq 64 ] || fail "--sha256 needs 64 lower-case hex digits"
case "$NETWORK_ID" in
  *"$NL"* | *"$(printf '\r')"*) fail "bad network id" ;;
esac
case "$AUTO_JOIN" in True | False) ;; *) fail "--auto-join is True or False" ;; esac
case "$FIREWALL" in ok | failed) ;; *) fail "--firewall is ok or failed" ;; esac
[ -z "$USER_UID" ] || { digits "$USER_UID" && digits "$USER_GID"; } || fail "bad user ids"

sha256_of() {
  sha256sum < "$1" 2>/dev/null | cut -d' ' -f1
}

# Copies one file into a folder under a temporary name and renames it over the target: a running program keeps
# its old image, and a link planted under the target's name is replaced, not followed.
# With a fifth argument the copy must have that SHA-256 before it is renamed (return 2 otherwise).
install_file() {
  src=$1 dir=$2 name=$3 mode=$4 want=${5:-}
  # The same content already in place is left alone (a console running from it keeps its file).
  if [ -f "$dir/$name" ] && [ ! -L "$dir/$name" ] && cmp -s -- "$src" "$dir/$name"; then
    chmod "$mode" "$dir/$name" && chown 0:0 "$dir/$name" || return 1
    [ -z "$want" ] || [ "$(sha256_of "$dir/$name")" = "$want" ] || return 2
    return 0
  fi
  tmp=$(mktemp "$dir/.$name.XXXXXX") || return 1
  if cat -- "$src" > "$tmp" && chmod "$mode" "$tmp" && chown 0:0 "$tmp"; then
    if [ -n "$want" ] && [ "$(sha256_of "$tmp")" != "$want" ]; then
      rm -f -- "$tmp"
      return 2
    fi
    mv -fT -- "$tmp" "$dir/$name" && return 0
  fi
  rm -f -- "$tmp"
  return 1
}

unit_property() {
  "$SYSTEMCTL" show -p "$1" --value "$SERVICE_NAME" 2>/dev/null
}

#@include machine-folder.sh

# 1. Root only. The data folder is root's alone from here on (an older install's group-writable one is taken back),
# so the result file can be written whatever ends the run.
if [ "$(id -u)" != 0 ]; then
  line "ERROR 需要管理员权限"
  finish 1
fi
[ -z "${DATA_DIR%/*}" ] || mkdir -p -- "${DATA_DIR%/*}" || fail "cannot create ${DATA_DIR%/*}"
machine_folder "$DATA_DIR" || fail "$DATA_DIR or a folder above it is not root's alone"
DATA_READY=yes

# 2. The service program and the console, the service program checked against its SHA-256 before it takes the
# installed name.
mkdir -p -- "$INSTALL_DIR" || fail "cannot create $INSTALL_DIR"
# Root's service program lives here: nobody else may change what is in this folder.
[ -d "$INSTALL_DIR" ] && [ ! -L "$INSTALL_DIR" ] || fail "$INSTALL_DIR is not a folder"
chown 0:0 "$INSTALL_DIR" && chmod 0755 "$INSTALL_DIR" || fail "cannot set the owner of $INSTALL_DIR"
for name in "$SERVICE_FILE" "$CONSOLE_FILE"; do
  if [ ! -f "$SOURCE/$name" ] || [ -L "$SOURCE/$name" ]; then
    line "ERROR 缺少 $name"
    finish 2
  fi
  want=
  [ "$name" = "$SERVICE_FILE" ] && want=$SHA256
  install_file "$SOURCE/$name" "$INSTALL_DIR" "$name" 0755 "$want"
  case $? in
    0) ;;
    2)
      line "ERROR 安装包校验失败（SHA-256 不匹配）"
      finish 2
      ;;
    *) fail "cannot copy $name" ;;
  esac
  line "COPIED $name"
done

# 3. The kernel's TUN/TAP device stands where the adapter driver was installed.
if [ ! -c "$TUN_DEVICE" ]; then
  line "ERROR 缺少驱动文件 $TUN_DEVICE"
  finish 2
fi

# 4. Stop a service that is already there, and look until it has stopped.
existing=no
if [ "$(unit_property LoadState)" = loaded ]; then
  existing=yes
  "$SYSTEMCTL" stop --no-block "$SERVICE_NAME" >/dev/null 2>&1
  n=0
  while [ $n -lt $STOP_LOOKS ]; do
    state=$(unit_property ActiveState)
    [ "$state" = inactive ] || [ "$state" = failed ] && break
    sleep "$LOOK_PAUSE"
    n=$((n + 1))
  done
  line "SERVICE_STOPPED"
fi

# 5. The group of the console users (the installing user a member), the data folder's parts they write, and
# config.json: one that a member of the group put there was taken away above and is written again.
if ! "$GETENT" group "$GROUP" >/dev/null 2>&1; then
  "$GROUPADD" --system "$GROUP" || fail "cannot create the group $GROUP"
fi
gid=$("$GETENT" group "$GROUP" | cut -d: -f3)
digits "$gid" || fail "no id for the group $GROUP"
if [ -n "$USER_NAME" ] && [ "$USER_UID" != 0 ]; then
  "$USERMOD" -a -G "$GROUP" -- "$USER_NAME" || fail "cannot add $USER_NAME to $GROUP"
fi
machine_folder "$DATA_DIR" "$gid" || fail "cannot prepare $DATA_DIR"
if [ -e "$DATA_DIR/config.json" ]; then
  chmod 0600 "$DATA_DIR/config.json" || fail "cannot set the mode of config.json"
  line "CONFIG_KEPT"
else
  [ -f "$SOURCE/config.json" ] || fail "no config.json in the source"
  install_file "$SOURCE/config.json" "$DATA_DIR" config.json 0600 || fail "cannot write config.json"
  line "CONFIG_WRITTEN autoJoin=$AUTO_JOIN networkId=$NETWORK_ID"
fi

# 6. The unit, written only once the installed service program has passed its check again.
if [ ! -f "$SOURCE/$SERVICE_NAME" ]; then
  line "ERROR 缺少 $SERVICE_NAME"
  finish 2
fi
if [ "$(sha256_of "$INSTALL_DIR/$SERVICE_FILE")" != "$SHA256" ]; then
  line "ERROR 安装包校验失败（SHA-256 不匹配）"
  finish 2
fi
mkdir -p -- "$UNIT_DIR" || fail "cannot create $UNIT_DIR"
install_file "$SOURCE/$SERVICE_NAME" "$UNIT_DIR" "$SERVICE_NAME" 0644 || fail "cannot write the unit"
# systemd refuses to enable a masked unit (a runtime mask outlives the new file).
"$SYSTEMCTL" unmask "$SERVICE_NAME" >/dev/null 2>&1 || fail "systemctl unmask failed"
"$SYSTEMCTL" daemon-reload >/dev/null 2>&1 || fail "systemctl daemon-reload failed"
"$SYSTEMCTL" enable "$SERVICE_NAME" >/dev/null 2>&1 || fail "systemctl enable failed"
if [ $existing = yes ]; then
  line "SERVICE_UPDATED"
else
  line "SERVICE_CREATED"
fi

# 7. The firewall rules were set by the caller through the engine's nftables layer.
if [ "$FIREWALL" = ok ]; then
  line "FIREWALL_OK"
else
  line "FIREWALL_FAILED"
fi

# 8. Start the service (the unit restarts it on failure) and look until it runs.
"$SYSTEMCTL" start --no-block "$SERVICE_NAME" >/dev/null 2>&1
n=0
state=
while [ $n -lt $START_LOOKS ]; do
  state=$(unit_property ActiveState)
  [ "$state" = active ] && break
  sleep "$LOOK_PAUSE"
  n=$((n + 1))
done
case "$state" in
  active | reloading) status=Running ;;
  activating) status=StartPending ;;
  deactivating) status=StopPending ;;
  *) status=Stopped ;;
esac
line "SERVICE_STATUS $status"
[ "$status" = Running ] || finish 3

# 9. The console's autostart entry, written by the user into the user's own folder.
if [ -z "$USER_UID" ] || [ -z "$AUTOSTART_DIR" ]; then
  line "TRAY_TASK_FAILED 未知的登录用户"
elif [ ! -f "$SOURCE/QuelmoraTray.desktop" ]; then
  line "TRAY_TASK_FAILED 缺少 QuelmoraTray.desktop"
elif message=$("$SETPRIV" --reuid="$USER_UID" --regid="$USER_GID" --clear-groups -- /bin/sh -c '
    mkdir -p -- "$1" || exit 1
    t=$(mktemp "$1/.QuelmoraTray.XXXXXX") || exit 1
    if cat > "$t" && chmod 0644 "$t" && mv -fT -- "$t" "$1/QuelmoraTray.desktop"; then exit 0; fi
    rm -f -- "$t"
    exit 1' sh "$AUTOSTART_DIR" < "$SOURCE/QuelmoraTray.desktop" 2>&1); then
  line "TRAY_TASK_OK"
else
  line "TRAY_TASK_FAILED $(printf '%s' "$message" | tr '\r\n' '  ')"
fi

# 10. The desktop entry of the installed console.
if [ ! -f "$SOURCE/quelmora.desktop" ]; then
  line "SHORTCUT_FAILED 缺少 quelmora.desktop"
elif message=$(mkdir -p -- "$APPS_DIR" 2>&1 && install_file "$SOURCE/quelmora.desktop" "$APPS_DIR" quelmora.desktop 0644 2>&1); then
  line "SHORTCUT_OK"
else
  line "SHORTCUT_FAILED $(printf '%s' "$message" | tr '\r\n' '  ')"
fi

# 11. The installing user's consoles started from anywhere but the install folder are ended (never the caller).
if [ -n "$USER_UID" ]; then
  installed=$(readlink -f -- "$INSTALL_DIR/$CONSOLE_FILE")
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = $$ ] || [ "$pid" = "$PPID" ] && continue
    comm=
    read -r comm 2>/dev/null < "$proc/comm"
    [ "$comm" = "$CONSOLE_PROCESS" ] || continue
    [ "$(stat -c %u "$proc" 2>/dev/null)" = "$USER_UID" ] || continue
    [ "$(readlink "$proc/exe" 2>/dev/null)" = "$installed" ] && continue
    kill -KILL "$pid" 2>/dev/null
  done
fi

# 12. The staged files (the caller removes the folder itself).
for f in "$SOURCE"/* "$SOURCE"/.[!.]*; do
  [ -f "$f" ] || [ -L "$f" ] || continue
  [ "${f##*/}" = "$SCRIPT_FILE" ] && continue
  rm -f -- "$f"
done
line "CLEANED"

# 13.
line "OK"
finish 0
