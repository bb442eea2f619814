#!/bin/sh
# Tunnel benchmark: iperf3 (TCP one stream, TCP four streams, UDP at a fixed offered load) and ping (idle and
# under one TCP stream) between two network namespaces, through our tunnel, over the bare veth, through Debian's
# wireguard-go and through a wireguard-go build with the Linux offloads (MTU 1400 on every tunnel), in one run;
# then our tunnel once more with the direct path dropped, so that the relay server carries it. Prints medians of
# several passes, every ratio, and gigabits per CPU-second of the tunnel processes.
# Run as root from the repository: sh bench/tunnel.sh
#   QM_BENCH_PASSES (5), QM_BENCH_SECONDS (5), QM_BENCH_UDP_RATE (800M) change the run; QM_BENCH_WG2023 names the
#   offload-capable wireguard-go binary (default ../shared/bench/wireguard-go-2023 beside the main checkout; the
#   column shows "-" without it); QM_BENCH_ONLY_OURS=1 measures our tunnel alone; QM_BENCH_MEMBER runs another
#   build of the member (an older one, for a before/after comparison); QM_BENCH_PROFILE=DIR adds one more TCP
#   stream through our tunnel with every member thread's share of a core printed and, where perf is installed,
#   a call-graph profile of both members in DIR (perf.data, report.txt).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
passes=${QM_BENCH_PASSES:-5}
seconds=${QM_BENCH_SECONDS:-5}
udp_rate=${QM_BENCH_UDP_RATE:-800M}
only_ours=${QM_BENCH_ONLY_OURS:-0}
profile=${QM_BENCH_PROFILE:-}
wg2023=${QM_BENCH_WG2023:-}
if [ -z "$wg2023" ]; then
  for c in "$root/../shared/bench/wireguard-go-2023" "$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)/../../shared/bench/wireguard-go-2023"; do
    [ -x "$c" ] && { wg2023=$c; break; }
  done
fi
[ "$only_ours" = 1 ] && wg2023=""

[ "$(id -u)" -eq 0 ] || { echo "tunnel.sh: needs root (network namespaces)"; exit 1; }
for tool in iperf3 wireguard-go wg ping ip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "tunnel.sh: $tool is missing (sh scripts/setup installs it)"; exit 1; }
done
if [ ! -x build/tests/support/member/qm-member ] || [ ! -x build/tests/support/controller/test-controller ] ||
   [ ! -x build/tests/support/relay/test_relay_server ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j4 --target qm_member_host qm_test_controller_main test_relay_server >/dev/null
fi
member=${QM_BENCH_MEMBER:-$root/build/tests/support/member/qm-member}
controller=$root/build/tests/support/controller/test-controller
relayserver=$root/build/tests/support/relay/test_relay_server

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
ip netns exec $ctl "$relayserver" 10.88.0.1 9450 >"$work/relay.out" 2>&1 &
pids="$pids $!"
cat >"$work/script.json" <<JSON
{"networks": [{"id": "$netid", "name": "bench", "subnet": "10.147.20.0/24", "prefix": 24,
               "relay": {"host": "10.88.0.1", "port": 9450, "token": "bench", "enabled": true}}]}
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
    --status "$work/$tag.status" --port 9410 --no-natpmp >"$work/$tag.out" 2>&1 &
  pids="$pids $!"
  eval pid_$tag=$!
done

tap_ip() { ip -n "$1" -4 -o addr show dev Quelmora 2>/dev/null | awk '{print $4}' | cut -d/ -f1; }
i=0
while { [ -z "$(tap_ip $a)" ] || [ -z "$(tap_ip $b)" ]; } && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
ours_b=$(tap_ip $b)
[ -n "$ours_b" ] && [ -n "$(tap_ip $a)" ] || { echo "tunnel.sh: our members did not come up"; cat "$work"/*.out; exit 1; }

# --- wireguard-go between the same namespaces, Debian's build (w, 10.66.0.0/24) and the offload-capable one
# (g, 10.67.0.0/24); each interface is named apart: the control sockets of wireguard-go live in one folder shared
# by all namespaces.
umask 077
wg genkey >"$work/wa.key"; wg pubkey <"$work/wa.key" >"$work/wa.pub"
wg genkey >"$work/wb.key"; wg pubkey <"$work/wb.key" >"$work/wb.pub"
start_wg() {  # tag binary net listen-port
  tag=$1; bin=$2; net=$3; port=$4
  for side in "a $a $net.1 b 10.88.0.3 $net.2" "b $b $net.2 a 10.88.0.2 $net.1"; do
    set -- $side
    dev=${p}$tag$1
    WG_PROCESS_FOREGROUND=1 ip netns exec "$2" "$bin" -f "$dev" >"$work/$tag-$1.out" 2>&1 &
    pids="$pids $!"
    eval ${tag}pid_$1=$!
    i=0
    while ! ip -n "$2" link show "$dev" >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    ip netns exec "$2" wg set "$dev" private-key "$work/w$1.key" listen-port "$port" \
      peer "$(cat "$work/w$4.pub")" endpoint "$5:$port" allowed-ips "$6/32"
    ip -n "$2" addr add "$3/24" dev "$dev"
    ip -n "$2" link set "$dev" mtu 1400 up
  done
}
if [ "$only_ours" != 1 ]; then
  start_wg w wireguard-go 10.66.0 51820
  [ -n "$wg2023" ] && start_wg g "$wg2023" 10.67.0 51821
fi
# Our members learn every local address of the other side as a candidate, the wireguard-go interfaces' too: their
# datagrams must not take those, or our tunnel would be measured inside the other one.
for ns in $a $b; do
  ip netns exec "$ns" nft -f - <<NFT
add table inet qmbenchwg
add chain inet qmbenchwg output { type filter hook output priority 0; policy accept; }
add rule inet qmbenchwg output oifname "${p}w*" udp sport 9410 drop
add rule inet qmbenchwg output oifname "${p}g*" udp sport 9410 drop
NFT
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

iperf_unit=g
# iperf3 receiver rate in Gbit/s (Mbit/s with iperf_unit=m) (and for UDP the loss percentage) of one run.
iperf_run() {  # target, extra options...
  to=$1; shift
  ip netns exec $a iperf3 -c "$to" -t "$seconds" -f "$iperf_unit" "$@" 2>/dev/null | awk -v unit="$iperf_unit" '
    /receiver/ { for (i = 1; i <= NF; i++) if ($i == (unit == "m" ? "Mbits/sec" : "Gbits/sec")) rate = $(i-1) }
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

ping_under_load() {  # median of per-pass average RTT in ms while one TCP stream runs to the same address
  : >"$work/rtts"
  pass=0
  while [ $pass -lt "$passes" ]; do
    ip netns exec $a iperf3 -c "$1" -t 4 >/dev/null 2>&1 &
    load=$!
    sleep 1
    ip netns exec $a ping -n -q -c 20 -i 0.05 "$1" | awk -F/ '/^rtt|^round-trip/ { print $5 }' >>"$work/rtts"
    wait $load || true
    pass=$((pass + 1))
  done
  median <"$work/rtts"
}

# name:target:cpu-pids of every path measured
paths="ours:$ours_b:$pid_a,$pid_b veth:10.88.0.3:"
if [ "$only_ours" != 1 ]; then
  paths="$paths wg:10.66.0.2:$wpid_a,$wpid_b"
  [ -n "$wg2023" ] && paths="$paths wg23:10.67.0.2:$gpid_a,$gpid_b"
fi
for path in $paths; do
  ip netns exec $a ping -n -q -c 3 -W 2 "$(echo "$path" | cut -d: -f2)" >/dev/null 2>&1 || true
done
: >"$work/results"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for kind in "tcp1 --" "tcp4 -- -P 4" "udp -- -u -b $udp_rate -l 1300"; do
  set -- $kind
  test=$1; shift
  for path in $paths; do
    name=${path%%:*}; rest=${path#*:}; target=${rest%%:*}; cpupids=$(echo "${rest#*:}" | tr , ' ')
    measure "$name-$test" "$target" "$cpupids" "$@" >>"$work/results"
  done
done
for path in $paths; do
  name=${path%%:*}; rest=${path#*:}; target=${rest%%:*}
  echo "$name-ping $(ping_rtt "$target")" >>"$work/results"
  echo "$name-pingload $(ping_under_load "$target")" >>"$work/results"
done

# --- where the time goes: one more TCP stream through our tunnel, each member thread's CPU and a perf profile
thread_ticks() {  # "member tid name ticks" of every thread of both members
  for tag in a b; do
    eval pid=\$pid_$tag
    for t in /proc/$pid/task/*; do
      [ -r "$t/stat" ] || continue
      echo "$tag $(basename "$t") $(cat "$t/comm") $(cut -d')' -f2- "$t/stat" | awk '{ print $12 + $13 }')"
    done
  done
}
# A counter of /proc/net/snmp inside a namespace (group "Tcp", "Udp"; field as the header line names it).
snmp_value() {  # namespace group field
  ip netns exec "$1" awk -v g="$2:" -v f="$3" '$1 == g { if (!c) { for (i = 2; i <= NF; i++) if ($i == f) c = i } else print $c }' \
    /proc/net/snmp
}
if [ -n "$profile" ]; then
  mkdir -p "$profile"
  resent0=$(snmp_value $a Tcp RetransSegs); udpdrops0=$(snmp_value $b Udp RcvbufErrors)
  thread_ticks >"$work/threads.before"
  perfpid=""
  if command -v perf >/dev/null 2>&1; then
    perf record -q -F 499 -g -o "$profile/perf.data" -p "$pid_a,$pid_b" -- sleep "$seconds" >/dev/null 2>&1 &
    perfpid=$!
  fi
  # The bytes waiting in the receiving member's UDP socket while the stream runs, sampled every 0.2 s.
  (
    i=0
    while [ $i -lt $((seconds * 5)) ]; do
      ip netns exec $b ss -uanH 'sport = :9410' 2>/dev/null | awk '{ q += $2 } END { print q + 0 }'
      sleep 0.2
      i=$((i + 1))
    done
  ) >"$work/queue" &
  sampler=$!
  start=$(date +%s.%N)
  set -- $(iperf_run "$ours_b")
  end=$(date +%s.%N)
  wait "$sampler" 2>/dev/null || true
  thread_ticks >"$work/threads.after"
  [ -n "$perfpid" ] && wait "$perfpid" || true
  echo "profile: tcp1 $1 Gbit/s; share of one core per member thread:"
  awk -v hz="$hz" -v t0="$start" -v t1="$end" 'NR == FNR { before[$1 " " $2] = $4; next }
    { d = $4 - before[$1 " " $2]; if (d > 0) printf "  member %s %-16s %5.0f %%\n", $1, $3, 100 * d / hz / (t1 - t0) }' \
    "$work/threads.before" "$work/threads.after" | sort -k4 -nr
  echo "profile: TCP segments resent $(( $(snmp_value $a Tcp RetransSegs) - resent0 )), datagrams the receiving member's sockets dropped $(( $(snmp_value $b Udp RcvbufErrors) - udpdrops0 ))"
  sort -n "$work/queue" | awk '{ v[NR] = $1 } END { if (NR) printf "profile: receiving socket queue %d KiB median, %d KiB at most\n", v[int((NR + 1) / 2)] / 1024, v[NR] / 1024 }'
  # Where UDP at the offered rate is lost: sockets of the receiving namespace (ours and iperf3's), the sending
  # adapter's queue (the TUN thread did not read in time), the receiving adapter (the stack refused a write).
  devstat() { ip netns exec "$1" cat "/sys/class/net/Quelmora/statistics/$2" 2>/dev/null || echo 0; }
  u0=$(snmp_value $b Udp RcvbufErrors); tx0=$(devstat $a tx_dropped); rx0=$(devstat $b rx_dropped)
  set -- $(iperf_run "$ours_b" -u -b "$udp_rate" -l 1300)
  echo "profile: udp $1 Gbit/s, loss $2 %; dropped by full sockets of the receiving side $(( $(snmp_value $b Udp RcvbufErrors) - u0 )), by the sending adapter $(( $(devstat $a tx_dropped) - tx0 )), by the receiving adapter $(( $(devstat $b rx_dropped) - rx0 ))"
  # The members' own drop counts (their log lines carry the running total).
  for line in "$(grep -h '网卡写队列已满' "$work/b.out" | tail -1)" "$(grep -h '发送缓冲区已满' "$work/a.out" | tail -1)"; do
    if [ -n "$line" ]; then echo "profile: member log: $line"; fi
  done
  if [ -n "$perfpid" ] && [ -s "$profile/perf.data" ]; then
    perf report -i "$profile/perf.data" --no-children --sort comm,sym --stdio 2>/dev/null |
      grep -v '^$' | grep -v '^#' | grep '%' | head -60 >"$profile/report.txt" || true
    echo "profile: perf report in $profile/report.txt"
  fi
fi

load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- our tunnel relayed: the direct path between the members dropped, the relay server carries the sessions
relayed=0
for ns in $a $b; do
  other=10.88.0.3; [ "$ns" = "$b" ] && other=10.88.0.2
  ip netns exec "$ns" nft -f - <<NFT
add table inet qmbench
add chain inet qmbench input { type filter hook input priority -10; policy accept; }
add chain inet qmbench output { type filter hook output priority -10; policy accept; }
add rule inet qmbench input ip saddr $other drop
add rule inet qmbench output ip daddr $other drop
NFT
done
i=0
while [ $i -lt 60 ]; do
  # With the direct path gone, an answer can only have come through the relay.
  if ip netns exec $a ping -n -q -c 1 -W 1 "$ours_b" >/dev/null 2>&1; then relayed=1; break; fi
  i=$((i + 1))
done
if [ $relayed = 1 ]; then
  # The relay carries each session within its rate budget (1,200 kbit/s unless the controller says otherwise).
  iperf_unit=m
  measure "relay-tcp1" "$ours_b" "$pid_a $pid_b" -- >>"$work/results"
  iperf_unit=g
  echo "relay-ping $(ping_rtt "$ours_b")" >>"$work/results"
else
  echo "relay-tcp1 0 - 0" >>"$work/results"
  echo "relay-ping -" >>"$work/results"
fi

# --- table
awk -v passes="$passes" -v seconds="$seconds" -v udp="$udp_rate" -v load0="$load_start" -v load1="$load_end" '
  { key = $1; rate[key] = $2; loss[key] = $3; eff[key] = $4 }
  function v(x) { return (x == "") ? "-" : x }
  function ratio(x, y) { return (x != "" && y > 0) ? sprintf("%.2f", x / y) : "-" }
  END {
    printf "Tunnel benchmark: medians of %d passes of %d s (UDP offered %s)\n", passes, seconds, udp
    printf "%-9s %9s %9s %9s %9s %8s %8s %8s %9s %9s %9s\n", "Gbit/s", "ours", "wg23", "wg-deb", "veth",
           "o/wg23", "o/wgdeb", "o/veth", "ours/CPU", "wg23/CPU", "wgdeb/CPU"
    n = split("tcp1 tcp4 udp", kinds, " ")
    for (i = 1; i <= n; i++) {
      k = kinds[i]
      printf "%-9s %9s %9s %9s %9s %8s %8s %8s %9s %9s %9s\n", k, v(rate["ours-" k]), v(rate["wg23-" k]),
             v(rate["wg-" k]), v(rate["veth-" k]), ratio(rate["ours-" k], rate["wg23-" k]),
             ratio(rate["ours-" k], rate["wg-" k]), ratio(rate["ours-" k], rate["veth-" k]), v(eff["ours-" k]),
             v(eff["wg23-" k]), v(eff["wg-" k])
    }
    printf "%-9s %9s %9s %9s %9s   (UDP loss %%)\n", "udp-loss", v(loss["ours-udp"]), v(loss["wg23-udp"]),
           v(loss["wg-udp"]), v(loss["veth-udp"])
    printf "%-9s %9s %9s %9s %9s %8s   (ms)\n", "ping", v(rate["ours-ping"]), v(rate["wg23-ping"]),
           v(rate["wg-ping"]), v(rate["veth-ping"]), ratio(rate["ours-ping"], rate["wg23-ping"])
    printf "%-9s %9s %9s %9s %9s %8s   (ms, under one TCP stream; last column ours loaded/idle)\n", "ping-load",
           v(rate["ours-pingload"]), v(rate["wg23-pingload"]), v(rate["wg-pingload"]), v(rate["veth-pingload"]),
           ratio(rate["ours-pingload"], rate["ours-ping"])
    printf "relayed (direct path dropped): tcp1 %s Mbit/s, ping %s ms\n", v(rate["relay-tcp1"]),
           v(rate["relay-ping"])
    printf "efficiency ratio ours/wg23 (tcp1): %s, ours/wg-deb: %s\n", ratio(eff["ours-tcp1"], eff["wg23-tcp1"]),
           ratio(eff["ours-tcp1"], eff["wg-tcp1"])
    printf "load average (1, 5, 15 min): %s at the start, %s after the direct measurements\n", load0, load1
    # The targets, each judged on this run alone.
    print "targets:"
    target("tcp1 ours/wg23 >= 1.5", rate["ours-tcp1"], rate["wg23-tcp1"], 1.5, 1)
    target("tcp1 ours/veth >= 0.5", rate["ours-tcp1"], rate["veth-tcp1"], 0.5, 1)
    target("tcp4 ours/wg23 >= 1.5", rate["ours-tcp4"], rate["wg23-tcp4"], 1.5, 1)
    target("Gbit per CPU-second ours/wg23 (tcp1) >= 2", eff["ours-tcp1"], eff["wg23-tcp1"], 2, 1)
    target("UDP loss at " udp " <= 0.1 %", loss["ours-udp"], 1, 0.1, 0)
    target("ping under one TCP stream <= 1.5x idle", rate["ours-pingload"], rate["ours-ping"], 1.5, 0)
  }
  # `x / y` against the bound: at least it when `atLeast`, else at most it; "-" without figures.
  function target(what, x, y, bound, atLeast,   r, ok) {
    if (x == "" || x == "-" || y == "" || y == "-" || y + 0 <= 0) {
      printf "  %-44s %8s   -\n", what, "-"
      return
    }
    r = x / y
    ok = atLeast ? r >= bound : r <= bound
    printf "  %-44s %8.3f   %s\n", what, r, ok ? "met" : "not met"
  }' "$work/results"
