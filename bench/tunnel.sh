#!/bin/sh
# Tunnel benchmark: iperf3 (TCP one stream, TCP four streams, UDP at a fixed offered load) and ping between two
# network namespaces, through our tunnel, over the bare veth and through a wireguard-go tunnel (MTU 1400 on
# both tunnels), in one run. Prints medians of several passes, the ratios ours/wireguard-go and ours/veth, and
# gigabits per CPU-second of the tunnel processes. Run as root from the repository: sh bench/tunnel.sh
#   QM_BENCH_PASSES (3), QM_BENCH_SECONDS (5), QM_BENCH_UDP_RATE (800M) change the run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
passes=${QM_BENCH_PASSES:-3}
seconds=${QM_BENCH_SECONDS:-5}
udp_rate=${QM_BENCH_UDP_RATE:-800M}

[ "$(id -u)" -eq 0 ] || { echo "tunnel.sh: needs root (network namespaces)"; exit 1; }
for tool in iperf3 wireguard-go wg ping ip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "tunnel.sh: $tool is missing (sh scripts/setup installs it)"; exit 1; }
done
if [ ! -x build/tests/support/member/qm-member ] || [ ! -x build/tests/support/controller/test-controller ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target qm_member_host qm_test_controller_main >/dev/null
fi
member=$root/build/tests/support/member/qm-member
controller=$root/build/tests/support/controller/test-controller

p=qmb$$
hub=$p-hub; ctl=$p-ctl; a=$p-a; b=$p-b
work=$(mktemp -d /tmp/qm-bench-XXXXXX)
pids=""

cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
  for ns in $a $b $ctl $hub; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# --- namespaces: three hosts on one bridge, no route out of the machine
for ns in $hub $ctl $a $b; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n $hub link add br0 type bridge
ip -n $hub link set br0 up
n=0
for pair in "$ctl 10.88.0.1" "$a 10.88.0.2" "$b 10.88.0.3"; do
  set -- $pair
  n=$((n + 1))
  ip link add "${p}v$n" type veth peer name "${p}p$n"
  ip link set "${p}v$n" netns "$1"
  ip link set "${p}p$n" netns $hub
  ip -n "$1" link set "${p}v$n" name eth0
  ip -n "$1" addr add "$2/24" dev eth0
  ip -n "$1" link set eth0 up
  ip -n $hub link set "${p}p$n" master br0
  ip -n $hub link set "${p}p$n" up
done
for ns in $a $b; do ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"; done

# --- our tunnel: the test controller and one member process per namespace
netid=8056c2e21c00b001
cat >"$work/script.json" <<JSON
{"networks": [{"id": "$netid", "name": "bench", "subnet": "10.147.20.0/24", "prefix": 24}]}
JSON
ip netns exec $ctl "$controller" --bind 10.88.0.1 --script "$work/script.json" --url-out "$work/url" \
  >"$work/controller.out" 2>&1 &
pids="$pids $!"
i=0
while [ ! -s "$work/url" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
url=$(cat "$work/url")
for tag in a b; do
  eval ns=\$$tag
  ip netns exec "$ns" "$member" --data "$work/$tag" --controller "$url" --network $netid --name "bench-$tag" \
    --status "$work/$tag.status" --no-natpmp >"$work/$tag.out" 2>&1 &
  pids="$pids $!"
  eval pid_$tag=$!
done

tap_ip() { ip -n "$1" -4 -o addr show dev Quelmora 2>/dev/null | awk '{print $4}' | cut -d/ -f1; }
i=0
while { [ -z "$(tap_ip $a)" ] || [ -z "$(tap_ip $b)" ]; } && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
ours_b=$(tap_ip $b)
[ -n "$ours_b" ] && [ -n "$(tap_ip $a)" ] || { echo "tunnel.sh: our members did not come up"; cat "$work"/*.out; exit 1; }

# --- wireguard-go between the same namespaces (each interface named apart: the control sockets of
# wireguard-go live in one folder shared by all namespaces)
umask 077
wg genkey >"$work/wa.key"; wg pubkey <"$work/wa.key" >"$work/wa.pub"
wg genkey >"$work/wb.key"; wg pubkey <"$work/wb.key" >"$work/wb.pub"
for side in "a $a 10.66.0.1 b 10.88.0.3 10.66.0.2" "b $b 10.66.0.2 a 10.88.0.2 10.66.0.1"; do
  set -- $side
  dev=${p}w$1
  WG_PROCESS_FOREGROUND=1 ip netns exec "$2" wireguard-go -f "$dev" >"$work/wg-$1.out" 2>&1 &
  pids="$pids $!"
  eval wgpid_$1=$!
  i=0
  while ! ip -n "$2" link show "$dev" >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  ip netns exec "$2" wg set "$dev" private-key "$work/w$1.key" listen-port 51820 \
    peer "$(cat "$work/w$4.pub")" endpoint "$5:51820" allowed-ips "$6/32"
  ip -n "$2" addr add "$3/24" dev "$dev"
  ip -n "$2" link set "$dev" mtu 1400 up
done

# --- measurements
ip netns exec $b iperf3 -s -D -I "$work/iperf.pid" >/dev/null 2>&1
sleep 0.5
pids="$pids $(cat "$work/iperf.pid" 2>/dev/null || true)"

cpu_ticks() {  # utime + stime of the processes, in clock ticks
  t=0
  for pid in "$@"; do
    set -- $(cut -d')' -f2- "/proc/$pid/stat")
    t=$((t + ${12} + ${13}))
  done
  echo $t
}
hz=$(getconf CLK_TCK)

# iperf3 receiver rate in Gbit/s (and for UDP the loss percentage) of one run.
iperf_run() {  # target, extra options...
  to=$1; shift
  ip netns exec $a iperf3 -c "$to" -t "$seconds" -f g "$@" 2>/dev/null | awk '
    /receiver/ { for (i = 1; i <= NF; i++) if ($i == "Gbits/sec") rate = $(i-1) }
    /%\)/ && !/sender/ { for (i = 1; i <= NF; i++) if ($i ~ /\(.*%\)/) { loss = $i; gsub(/[()%]/, "", loss) } }
    END { printf "%s %s\n", (rate == "" ? 0 : rate), (loss == "" ? "-" : loss) }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR/2] + v[NR/2 + 1]) / 2 }'; }

# One kind of run over one path, `passes` times: median rate, median loss, median Gbit per CPU-second.
measure() {  # name target cpu-pids -- iperf options
  name=$1; target=$2; cpupids=$3; shift 4
  : >"$work/rates"; : >"$work/losses"; : >"$work/eff"
  pass=0
  while [ $pass -lt "$passes" ]; do
    before=0; [ -n "$cpupids" ] && before=$(cpu_ticks $cpupids)
    set -- $(iperf_run "$target" "$@") "$@"
    rate=$1; loss=$2; shift 2
    if [ -n "$cpupids" ]; then
      after=$(cpu_ticks $cpupids)
      awk -v r="$rate" -v s="$seconds" -v d=$((after - before)) -v hz="$hz" \
        'BEGIN { c = d / hz; if (c > 0) printf "%.3f\n", r * s / c; else print 0 }' >>"$work/eff"
    fi
    echo "$rate" >>"$work/rates"; echo "$loss" >>"$work/losses"
    pass=$((pass + 1))
  done
  echo "$name $(median <"$work/rates") $(grep -v -- - "$work/losses" | median) $(median <"$work/eff")"
}

ping_rtt() {  # median of per-pass average RTT in ms
  : >"$work/rtts"
  pass=0
  while [ $pass -lt "$passes" ]; do
    ip netns exec $a ping -n -q -c 20 -i 0.05 "$1" | awk -F/ '/^rtt|^round-trip/ { print $5 }' >>"$work/rtts"
    pass=$((pass + 1))
  done
  median <"$work/rtts"
}

ping -n -q -c 3 -W 2 "$ours_b" >/dev/null 2>&1 || true
ip netns exec $a ping -n -q -c 3 -W 2 "$ours_b" >/dev/null 2>&1 || true
ip netns exec $a ping -n -q -c 3 -W 2 10.66.0.2 >/dev/null 2>&1 || true

ours_cpu="$pid_a $pid_b"
wg_cpu="$wgpid_a $wgpid_b"
for kind in "tcp1 --" "tcp4 -- -P 4" "udp -- -u -b $udp_rate -l 1300"; do
  set -- $kind
  test=$1; shift
  measure "ours-$test" "$ours_b" "$ours_cpu" "$@" >>"$work/results"
  measure "wg-$test" 10.66.0.2 "$wg_cpu" "$@" >>"$work/results"
  measure "veth-$test" 10.88.0.3 "" "$@" >>"$work/results"
done
echo "ours-ping $(ping_rtt "$ours_b")" >>"$work/results"
echo "wg-ping $(ping_rtt 10.66.0.2)" >>"$work/results"
echo "veth-ping $(ping_rtt 10.88.0.3)" >>"$work/results"

# --- table
awk -v passes="$passes" -v seconds="$seconds" -v udp="$udp_rate" '
  { key = $1; rate[key] = $2; loss[key] = $3; eff[key] = $4 }
  function ratio(x, y) { return (y > 0) ? sprintf("%.2f", x / y) : "-" }
  END {
    printf "Tunnel benchmark: medians of %d passes of %d s (UDP offered %s)\n", passes, seconds, udp
    printf "%-10s %12s %12s %12s %10s %10s %14s %14s\n", "test", "ours Gb/s", "wg-go Gb/s", "veth Gb/s",
           "ours/wg", "ours/veth", "ours Gb/CPU-s", "wg-go Gb/CPU-s"
    n = split("tcp1 tcp4 udp", kinds, " ")
    for (i = 1; i <= n; i++) {
      k = kinds[i]
      printf "%-10s %12s %12s %12s %10s %10s %14s %14s\n", k, rate["ours-" k], rate["wg-" k], rate["veth-" k],
             ratio(rate["ours-" k], rate["wg-" k]), ratio(rate["ours-" k], rate["veth-" k]), eff["ours-" k],
             eff["wg-" k]
    }
    printf "%-10s %12s %12s %12s   (UDP loss %%)\n", "udp-loss", loss["ours-udp"], loss["wg-udp"], loss["veth-udp"]
    printf "%-10s %12s %12s %12s   (ms)\n", "ping-rtt", rate["ours-ping"], rate["wg-ping"], rate["veth-ping"]
    printf "efficiency ratio ours/wg-go (tcp1): %s\n", ratio(eff["ours-tcp1"], eff["wg-tcp1"])
  }' "$work/results"
