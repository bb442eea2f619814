#!/bin/sh
# Network scale benchmark: 64 members (or QM_SCALE_MEMBERS) in namespaces on one bridge, every pair pinged through
# the overlay, then each fault in turn; arguments go to the driver (--soak MINUTES, --idle-seconds S, ...).
# Run as root from the repository: sh bench/network_scale.sh [--soak 30]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "$(id -u)" -eq 0 ] || { echo "network_scale.sh: needs root (network namespaces)"; exit 1; }
for tool in ip nft; do
  command -v "$tool" >/dev/null 2>&1 || { echo "network_scale.sh: $tool is missing (sh scripts/setup installs it)"; exit 1; }
done
build=${QM_BUILD:-build}
if [ ! -x "$build/tests/support/scale/qm-network-scale" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target qm_network_scale -j4 >/dev/null
exec "$build/tests/support/scale/qm-network-scale" --members "${QM_SCALE_MEMBERS:-64}" "$@"
