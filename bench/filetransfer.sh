#!/bin/sh
# Member file transfer speed side by side in one run: a 1 GiB file over loopback through our sender and receiver
# and through socat to a file; then the same file through the tunnel between two members in network namespaces,
# next to iperf3's figure for that tunnel. Prints each throughput and our ratio.
# Usage: sh bench/filetransfer.sh [BUILD_DIR]   (default build/; the tunnel part needs root; socat and iperf3
# are installed by scripts/setup)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
host="$build/bench/filetransfer/filetransfer_bench_host"
controller="$build/tests/support/controller/test-controller"
[ -x "$host" ] || { echo "filetransfer.sh: $host not built (cmake --build $build --target filetransfer_bench_host)"; exit 1; }
command -v socat >/dev/null || { echo "filetransfer.sh: socat is not installed"; exit 1; }

size=1073741824
work=$(mktemp -d "${TMPDIR:-/tmp}/filetransfer-bench-XXXXXX")
ns=qmft$$
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  for n in a b; do ip netns del "$ns-$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# The file server opens its firewall port on start; the benchmark leaves this machine's rules alone.
# The stand-in counts for the root host only under the build's test switch (its root-made marker).
export QUELMORA_PROGRAM_NFT=/bin/true QUELMORA_TEST_STANDINS="$build/quelmora-test-standins"

now() { date +%s.%N; }
mbps() { echo "$1 $2" | awk '{ printf "%.1f", $1 / 1048576 / $2 }'; }
free_port() {
  p=$((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000))
  while ss -Htan "sport = :$p" | grep -q .; do p=$((p + 1)); done
  echo $p
}

echo "preparing: 1 GiB file"
head -c $size /dev/urandom >"$work/src.bin"
cat "$work/src.bin" >/dev/null

best_ours=""
best_socat=""
for round in 1 2 3; do
  rm -rf "$work/recv" "$work/socat.out"
  out=$("$host" loopback "$work/node" "$work/recv" "$(free_port)" "$work/src.bin")
  t=$(echo "$out" | sed -n 's/^seconds //p')
  cmp -s "$work/src.bin" "$work/recv/src.bin" || { echo "received file differs"; exit 1; }
  if [ -z "$best_ours" ] || [ "$(awk "BEGIN{print ($t < $best_ours)}")" = 1 ]; then best_ours=$t; fi

  port=$(free_port)
  socat -b 65536 -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "CREATE:$work/socat.out" &
  sink=$!
  while ! ss -Htln "sport = :$port" | grep -q .; do sleep 0.02; done
  start=$(now)
  socat -b 65536 -u "FILE:$work/src.bin" "TCP:127.0.0.1:$port"
  wait $sink
  t=$(awk "BEGIN{print $(now) - $start}")
  if [ -z "$best_socat" ] || [ "$(awk "BEGIN{print ($t < $best_socat)}")" = 1 ]; then best_socat=$t; fi
  rm -f "$work/socat.out"
done
echo "loopback, 1 GiB, best of 3:"
echo "  ours  $(mbps $size "$best_ours") MiB/s ($best_ours s)"
echo "  socat $(mbps $size "$best_socat") MiB/s ($best_socat s)"
echo "  ratio $(awk "BEGIN{printf \"%.2f\", $best_socat / $best_ours}") (ours / socat throughput)"

if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null || [ ! -x "$controller" ]; then
  echo "tunnel: skipped (needs root, iperf3 and $controller)"
  exit 0
fi

# Two members in namespaces joined by a veth pair; the test controller runs in the first one.
ip netns add "$ns-a"
ip netns add "$ns-b"
ip link add "$ns-va" type veth peer name "$ns-vb"
ip link set "$ns-va" netns "$ns-a"
ip link set "$ns-vb" netns "$ns-b"
ip -n "$ns-a" addr add 10.79.0.1/24 dev "$ns-va"
ip -n "$ns-b" addr add 10.79.0.2/24 dev "$ns-vb"
for n in a b; do ip -n "$ns-$n" link set lo up; done
ip -n "$ns-a" link set "$ns-va" up
ip -n "$ns-b" link set "$ns-vb" up

network=8056c2e21c00be01
ip netns exec "$ns-a" "$controller" --bind 10.79.0.1 --port 0 --token bench --network $network \
  --url-out "$work/url" >"$work/controller.out" 2>&1 &
pids="$pids $!"
i=0
while [ ! -s "$work/url" ]; do i=$((i + 1)); [ $i -gt 200 ] && { cat "$work/controller.out"; exit 1; }; sleep 0.05; done
url=$(cat "$work/url")

ip netns exec "$ns-b" "$host" serve "$work/node-b" "$work/recv-b" "$url" $network bench b "$work/ready-b" \
  >"$work/b.out" 2>&1 &
pids="$pids $!"
i=0
while [ ! -s "$work/ready-b" ]; do i=$((i + 1)); [ $i -gt 600 ] && { cat "$work/b.out"; exit 1; }; sleep 0.1; done
ip_b=$(cut -d' ' -f2 "$work/ready-b")

ip netns exec "$ns-a" "$host" send "$work/node-a" "$work/recv-a" "$url" $network bench a b "$work/src.bin" \
  >"$work/a.out" 2>&1 &
pids="$pids $!"
i=0
while ! grep -q '^seconds ' "$work/a.out"; do
  i=$((i + 1)); [ $i -gt 1200 ] && { cat "$work/a.out"; exit 1; }; sleep 0.1
done
t=$(sed -n 's/^seconds //p' "$work/a.out")
cmp -s "$work/src.bin" "$work/recv-b/src.bin" || { echo "file received through the tunnel differs"; exit 1; }

ip netns exec "$ns-b" iperf3 -s -1 -B "$ip_b" >/dev/null 2>&1 &
pids="$pids $!"
sleep 0.5
iperf=$(ip netns exec "$ns-a" iperf3 -c "$ip_b" -n $size -f m | awk '/receiver/ { print $(NF-2) }')
echo "tunnel, 1 GiB:"
echo "  ours   $(mbps $size "$t") MiB/s ($t s)"
echo "  iperf3 $(awk "BEGIN{printf \"%.1f\", $iperf / 8 * 1000000 / 1048576}") MiB/s ($iperf Mbit/s)"
echo "  ratio  $(awk "BEGIN{printf \"%.2f\", ($size / $t) / ($iperf * 1000000 / 8)}") (ours / iperf3 throughput)"
