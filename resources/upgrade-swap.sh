#!/bin/sh
# Runs as root once the console has handed an upgrade over: waits for that console to end, puts the downloaded
# console and service programs in place of the installed ones (the old ones stay beside them as .old), restarts
# the service, records the outcome for the next start and starts the console again as the user who ran it.
# Only the installed console's swap switch runs it, from a folder of root's that it removes afterwards; the
# folders and programs below come from that root process, the rest are its checked arguments; nothing here comes
# from downloaded text. The packages are read with the user's rights into root's own copies, and a package is
# installed only when the copy about to take the installed name has the SHA-256 it was given.
#
# Exit codes: 0 replaced; 1 a bad argument (nothing done); 2 a package failed its check or could not be put in
# place (nothing of it installed).

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

SERVICE_NAME=quelmora.service
CONSOLE_FILE=quelmora
SERVICE_FILE=quelmora-service
HANDSHAKE=quelmora-elevated

PID=
VERSION=
INSTALL_DIR=/opt/quelmora
DATA_DIR=/var/lib/quelmora
CONSOLE_SOURCE=
CONSOLE_SHA256=
SERVICE_SOURCE=
SERVICE_SHA256=
SYSTEMCTL=/usr/bin/systemctl
SETPRIV=/usr/bin/setpriv
WAIT_LOOKS=60
STOP_LOOKS=20
PAUSE=1
NL='
'

bad() {
  echo "upgrade-swap: $1" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || bad "missing value for $1"
  case "$1" in
    --pid) PID=$2 ;;
    --version) VERSION=$2 ;;
    --install-dir) INSTALL_DIR=$2 ;;
    --data-dir) DATA_DIR=$2 ;;
    --console-file) CONSOLE_SOURCE=$2 ;;
    --console-sha256) CONSOLE_SHA256=$2 ;;
    --service-file) SERVICE_SOURCE=$2 ;;
    --service-sha256) SERVICE_SHA256=$2 ;;
    --systemctl) SYSTEMCTL=$2 ;;
    --setpriv) SETPRIV=$2 ;;
    --wait-looks) WAIT_LOOKS=$2 ;;
    --stop-looks) STOP_LOOKS=$2 ;;
    --pause) PAUSE=$2 ;;
    *) bad "unknown argument $1" ;;
  esac
  shift 2
done

digits() {
  case "$1" in
    '' | *[!0-9]*) return 1 ;;
  esac
  return 0
}
# Absolute, one line, no "." or ".." step.
path_ok() {
  case "$1" in
    /*) ;;
    *) return 1 ;;
  esac
  case "$1" in
    *"$NL"* | *"$(printf '\r')"* | */./* | */../* | */. | */..) return 1 ;;
  esac
  return 0
}
sha_ok() {
  case "$1" in
    '' | *[!0-9a-f]*) return 1 ;;
  esac
  [ ${#1} -eq 64 ]
}

# machine_folder: the machine data folder's layout, shared with the installer.
#@include machine-folder.sh

digits "$PID" || bad "--pid needs digits"
case "$VERSION" in
  '' | *[!0-9.]* | .* | *. | *..*) bad "--version needs digits and dots" ;;
esac
[ ${#VERSION} -le 32 ] || bad "--version is too long"
for p in "$INSTALL_DIR" "$DATA_DIR" "$SYSTEMCTL" "$SETPRIV"; do
  path_ok "$p" || bad "not a usable path: $p"
done
[ -n "$CONSOLE_SOURCE$SERVICE_SOURCE" ] || bad "nothing to install"
if [ -n "$CONSOLE_SOURCE" ]; then
  path_ok "$CONSOLE_SOURCE" || bad "not a usable path: $CONSOLE_SOURCE"
  sha_ok "$CONSOLE_SHA256" || bad "--console-sha256 needs 64 lower-case hex digits"
fi
if [ -n "$SERVICE_SOURCE" ]; then
  path_ok "$SERVICE_SOURCE" || bad "not a usable path: $SERVICE_SOURCE"
  sha_ok "$SERVICE_SHA256" || bad "--service-sha256 needs 64 lower-case hex digits"
fi
digits "$WAIT_LOOKS" && digits "$STOP_LOOKS" || bad "looks need digits"
case "$PAUSE" in
  '' | *[!0-9.]*) bad "--pause needs a number" ;;
esac
[ "$(id -u)" = 0 ] || bad "needs root"
USER_UID=${PKEXEC_UID:-}
[ -z "$USER_UID" ] || digits "$USER_UID" || bad "bad PKEXEC_UID"
[ "$USER_UID" != 0 ] || USER_UID=
USER_GID=
if [ -n "$USER_UID" ]; then
  USER_GID=$(getent passwd "$USER_UID" | cut -d: -f4)
  digits "$USER_GID" || bad "no group for the user $USER_UID"
fi

# The caller learns here that the elevated run has begun.
echo "$HANDSHAKE"
exec >/dev/null

# 1. Wait for the console to end (it closes itself half a second after the hand-over), then once more.
w=0
while [ -d "/proc/$PID" ] && [ $w -lt "$WAIT_LOOKS" ]; do
  sleep "$PAUSE"
  w=$((w + 1))
done
sleep "$PAUSE"

sha256_of() {
  sha256sum < "$1" 2>/dev/null | cut -d' ' -f1
}

# A package as its user may read it: root never opens a name the user chose. Bounded in size and time, so that a
# pipe or an endless device in its place neither holds the swap nor fills the install folder's disk (what is cut
# then fails its digest).
MAX_PACKAGE=268435456
READ_LIMIT=120
read_package() {
  if [ -n "$USER_UID" ]; then
    timeout "$READ_LIMIT" "$SETPRIV" --reuid="$USER_UID" --regid="$USER_GID" --init-groups -- \
      head -c "$((MAX_PACKAGE + 1))" -- "$1"
  else
    timeout "$READ_LIMIT" head -c "$((MAX_PACKAGE + 1))" -- "$1"
  fi
}

OK=true
REASON=
STAGED_CONSOLE=
STAGED_SERVICE=

# 2. Each package is copied into the install folder under a temporary name and checked there: the copy that will
# take the installed name is the one whose digest was compared.
stage() {
  src=$1 name=$2 want=$3
  tmp=$(mktemp "$INSTALL_DIR/.$name.new.XXXXXX") || {
    OK=false
    REASON="无法写入安装目录"
    return 1
  }
  # The copy stays root's alone (mktemp's 0600) until its digest has been compared: whatever it holds is shown
  # to nobody before then.
  if ! read_package "$src" > "$tmp"; then
    rm -f -- "$tmp"
    OK=false
    REASON="缺少安装包"
    return 1
  fi
  if [ "$(sha256_of "$tmp")" != "$want" ]; then
    rm -f -- "$tmp"
    OK=false
    REASON="安装包校验失败（SHA-256 不匹配）"
    return 1
  fi
  if ! chown 0:0 "$tmp" || ! chmod 0755 "$tmp"; then
    rm -f -- "$tmp"
    OK=false
    REASON="无法写入安装目录"
    return 1
  fi
  STAGED=$tmp
  return 0
}

# The old program stays beside the new one with .old appended (an older .old goes first).
swap_in() {
  staged=$1 name=$2
  target=$INSTALL_DIR/$name
  rm -f -- "$target.old"
  if [ -f "$target" ] && [ ! -L "$target" ]; then
    mv -fT -- "$target" "$target.old" || return 1
  fi
  mv -fT -- "$staged" "$target"
}

if [ ! -d "$INSTALL_DIR" ] || [ -L "$INSTALL_DIR" ]; then
  OK=false
  REASON="安装目录不存在"
else
  if [ -n "$CONSOLE_SOURCE" ] && stage "$CONSOLE_SOURCE" "$CONSOLE_FILE" "$CONSOLE_SHA256"; then
    STAGED_CONSOLE=$STAGED
  fi
  if [ "$OK" = true ] && [ -n "$SERVICE_SOURCE" ] && stage "$SERVICE_SOURCE" "$SERVICE_FILE" "$SERVICE_SHA256"; then
    STAGED_SERVICE=$STAGED
  fi
fi

if [ "$OK" = true ]; then
  # 3. The console.
  if [ -n "$STAGED_CONSOLE" ] && ! swap_in "$STAGED_CONSOLE" "$CONSOLE_FILE"; then
    OK=false
    REASON="替换客户端程序失败"
  fi
  # 4. The service: stopped and looked at until it has, replaced, started again.
  if [ "$OK" = true ] && [ -n "$STAGED_SERVICE" ]; then
    "$SYSTEMCTL" stop "$SERVICE_NAME" >/dev/null 2>&1
    m=0
    while [ $m -lt "$STOP_LOOKS" ]; do
      sleep "$PAUSE"
      state=$("$SYSTEMCTL" is-active "$SERVICE_NAME" 2>/dev/null)
      [ "$state" = inactive ] || [ "$state" = failed ] && break
      m=$((m + 1))
    done
    sleep "$PAUSE"
    if ! swap_in "$STAGED_SERVICE" "$SERVICE_FILE"; then
      OK=false
      REASON="替换后台服务程序失败"
    fi
    "$SYSTEMCTL" start "$SERVICE_NAME" >/dev/null 2>&1
  fi
fi
[ -z "$STAGED_CONSOLE" ] || rm -f -- "$STAGED_CONSOLE"
[ -z "$STAGED_SERVICE" ] || rm -f -- "$STAGED_SERVICE"

# 5. The outcome, for the console's next start, in the machine folder once it is root's alone (an older install's
# group-writable folder is taken back here): update-result.json through a fresh file renamed over the old one,
# updates.log appended. When the folder cannot be made so, nothing is written there.
gid=$(getent group quelmora | cut -d: -f3)
digits "$gid" || gid=
if machine_folder "$DATA_DIR" "$gid"; then
  LOGS=$DATA_DIR/logs
  tmp=$(mktemp "$LOGS/.update-result.XXXXXX" 2>/dev/null) && {
    printf '{"ok":%s,"version":"%s","reason":"%s"}\n' "$OK" "$VERSION" "$REASON" > "$tmp" &&
      chmod 0644 "$tmp" && mv -fT -- "$tmp" "$LOGS/update-result.json" || rm -f -- "$tmp"
  }
  if [ "$OK" = true ]; then
    printf '%s upgrade to v%s: ok\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$VERSION" >> "$LOGS/updates.log"
  else
    printf '%s upgrade to v%s: failed: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$VERSION" "$REASON" >> "$LOGS/updates.log"
  fi
fi

# 6. The console again, whatever happened, as the user who ran it (never as root on a user's behalf).
CONSOLE=$INSTALL_DIR/$CONSOLE_FILE
if [ -f "$CONSOLE" ] && [ -x "$CONSOLE" ]; then
  if [ -n "$USER_UID" ]; then
    set -- "$SETPRIV" --reuid="$USER_UID" --regid="$USER_GID" --init-groups --reset-env -- env
    [ -z "${DISPLAY:-}" ] || set -- "$@" "DISPLAY=$DISPLAY"
    [ -z "${XAUTHORITY:-}" ] || set -- "$@" "XAUTHORITY=$XAUTHORITY"
    if [ -d "/run/user/$USER_UID" ]; then
      set -- "$@" "XDG_RUNTIME_DIR=/run/user/$USER_UID"
      [ -S "/run/user/$USER_UID/bus" ] && set -- "$@" "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$USER_UID/bus"
    fi
    (cd / && exec "$@" "$CONSOLE" < /dev/null > /dev/null 2>&1 &)
  else
    (cd / && exec "$CONSOLE" < /dev/null > /dev/null 2>&1 &)
  fi
fi

[ "$OK" = true ] || exit 2
exit 0
