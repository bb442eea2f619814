#!/bin/sh
# Runs as the user after the console has handed an upgrade over to the background service: waits for the
# service's done file, starts the console again and, when the service reported a failure or never finished,
# says so in a desktop notification. Every value arrives as a checked argument.
#
# Exit codes: 0 the service finished the replacement; 1 a bad argument (nothing done); 2 the service reported a
# failure; 3 no done file within the limit.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

DONE=
EXE=
DATA_DIR=/var/lib/quelmora
NOTIFY=
LOOKS=120
PAUSE=1
NL='
'

bad() {
  echo "upgrade-restart: $1" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || bad "missing value for $1"
  case "$1" in
    --done) DONE=$2 ;;
    --exe) EXE=$2 ;;
    --data-dir) DATA_DIR=$2 ;;
    --notify-send) NOTIFY=$2 ;;
    --looks) LOOKS=$2 ;;
    --pause) PAUSE=$2 ;;
    *) bad "unknown argument $1" ;;
  esac
  shift 2
done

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
for p in "$DONE" "$EXE" "$DATA_DIR"; do
  path_ok "$p" || bad "not a usable path: $p"
done
[ -z "$NOTIFY" ] || path_ok "$NOTIFY" || bad "not a usable path: $NOTIFY"
case "$LOOKS" in
  '' | *[!0-9]*) bad "--looks needs digits" ;;
esac
case "$PAUSE" in
  '' | *[!0-9.]*) bad "--pause needs a number" ;;
esac

TIMEOUT_TEXT="自动升级超时：后台服务 2 分钟内没有完成替换，程序已按原版本启动。"
FAIL_TEXT="自动升级未完成：后台服务换包失败，程序仍是原版本。"
DETAIL="详情见 $DATA_DIR/logs/updates.log"

start_console() {
  (cd / && exec "$EXE" < /dev/null > /dev/null 2>&1 &)
}

alert() {
  [ -z "$NOTIFY" ] || "$NOTIFY" -a Quelmora Quelmora "$1$DETAIL" < /dev/null > /dev/null 2>&1
}

n=0
result=0
while :; do
  if [ -e "$DONE" ]; then
    if grep -qi FAIL -- "$DONE" 2>/dev/null; then
      start_console
      alert "$FAIL_TEXT"
      result=2
    else
      start_console
    fi
    break
  fi
  n=$((n + 1))
  if [ $n -ge "$LOOKS" ]; then
    start_console
    alert "$TIMEOUT_TEXT"
    result=3
    break
  fi
  sleep "$PAUSE"
done

rm -f -- "$0"
exit $result
