#!/bin/sh
# NAS delivery speed side by side with nginx on loopback: one 1 GiB file and 2,000 small files fetched with curl
# from both servers serving the same folder in the same run; prints our throughput as a ratio of nginx's.
# Usage: sh bench/nas.sh [BUILD_DIR]   (default build/; needs curl and nginx, installed by scripts/setup)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
server="$build/bench/nas/nas_bench_server"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$server" ] || { echo "nas.sh: $server not built (cmake --build $build --target nas_bench_server)"; exit 1; }
[ -x "$nginx" ] || { echo "nas.sh: nginx is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nas-bench-XXXXXX")
nas_pid=""
nginx_pid=""
cleanup() {
  [ -n "$nas_pid" ] && kill "$nas_pid" 2>/dev/null && wait "$nas_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

site="$work/site"
mkdir -p "$site/small"
echo "preparing: 1 GiB file and 2000 small files"
head -c 1073741824 /dev/urandom >"$site/big.bin"
head -c 8192000 /dev/urandom | (cd "$site/small" && split -b 4096 -a 4 -d - f)
cat "$site/big.bin" >/dev/null  # both servers read it from the page cache

# Our server on a port the system chooses.
"$server" "$site" >"$work/nas.out" 2>&1 &
nas_pid=$!
i=0
while ! grep -q '^port ' "$work/nas.out" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 100 ] && { cat "$work/nas.out"; exit 1; }; sleep 0.05
done
nas_port=$(sed -n 's/^port //p' "$work/nas.out")

# nginx on a free loopback port, serving the same folder with sendfile; a second server block without
# keep-alive, since our server closes every connection after one answer.
# Below the kernel's ephemeral range, so that no outgoing connection holds the port by chance.
free_port() {
  p=$((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000))
  while ss -Htan "sport = :$p" | grep -q .; do p=$((p + 1)); done
  echo $p
}
nginx_port=$(free_port)
nginx_port_close=$(free_port)
[ "$nginx_port_close" = "$nginx_port" ] && nginx_port_close=$((nginx_port + 1))
mkdir -p "$work/nginx"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $site; }
  server { listen 127.0.0.1:$nginx_port_close; root $site; keepalive_timeout 0; }
}
EOF
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
nginx_pid=$!
i=0
while ! curl -s -o /dev/null "http://127.0.0.1:$nginx_port/small/f0000"; do
  i=$((i + 1)); [ $i -gt 100 ] && { cat "$work/nginx/start.log" "$work/nginx/error.log"; exit 1; }; sleep 0.05
done

# Median of nine downloads of the large file from each server, in bytes per second. The runs alternate between
# the two servers so that load from elsewhere on the machine falls on both alike.
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
large() {
  : >"$work/large-ours"
  : >"$work/large-nginx"
  for _ in 1 2 3 4 5 6 7 8 9; do
    curl -s -o /dev/null -w '%{speed_download}\n' "$1" >>"$work/large-ours"
    curl -s -o /dev/null -w '%{speed_download}\n' "$2" >>"$work/large-nginx"
  done
}
# A curl config that fetches every small file in turn from one server.
url_list() {
  : >"$work/urls-$2"
  for f in "$site"/small/f*; do
    n=${f##*/}
    printf 'url = "%s"\noutput = "/dev/null"\n' "$(printf "$1" "$n")" >>"$work/urls-$2"
  done
}
# Seconds (with fractions) for one curl that runs the list.
small() {
  start=$(date +%s.%N)
  curl -s -K "$work/urls-$1"
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}'
}

large "http://127.0.0.1:$nas_port/raw?path=big.bin" "http://127.0.0.1:$nginx_port/big.bin"
ours_large=$(median <"$work/large-ours")
nginx_large=$(median <"$work/large-nginx")

# Median of three rounds for the small files, again alternating between the servers.
url_list "http://127.0.0.1:$nas_port/raw?path=small%%2F%s" ours
url_list "http://127.0.0.1:$nginx_port/small/%s" nginx
url_list "http://127.0.0.1:$nginx_port_close/small/%s" nginx-close
: >"$work/small-ours"
: >"$work/small-nginx"
: >"$work/small-nginx-close"
for _ in 1 2 3; do
  small ours >>"$work/small-ours"
  small nginx >>"$work/small-nginx"
  small nginx-close >>"$work/small-nginx-close"
done
ours_small=$(median <"$work/small-ours")
nginx_small=$(median <"$work/small-nginx")
nginx_small_close=$(median <"$work/small-nginx-close")

awk -v ol="$ours_large" -v nl="$nginx_large" -v os="$ours_small" -v ns="$nginx_small" -v nc="$nginx_small_close" '
BEGIN {
  printf "large file (1 GiB, median of 9): ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f\n", ol / 1048576, nl / 1048576, ol / nl
  printf "2000 small files (4 KiB, one curl, median of 3): ours %.3f s (%.0f files/s), nginx %.3f s (%.0f files/s), ratio %.2f\n", os, 2000 / os, ns, 2000 / ns, ns / os
  printf "2000 small files, nginx without keep-alive: nginx %.3f s (%.0f files/s), ratio %.2f\n", nc, 2000 / nc, nc / os
}'
