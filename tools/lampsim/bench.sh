#!/usr/bin/env bash
# Benchmark (not a test): starts N simulated lamps (default 1000) in a lab of
# its own and prints the start time, memory and one discovery and HTTP round.
#   sudo bash tools/lampsim/bench.sh [N]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab="$here/../lab.sh"
count="${1:-1000}"
name="bench-$$"
trap 'bash "$lab" down "$name"' EXIT INT TERM

bash "$lab" up "$name"
dir="/tmp/tessaro-lab/$name"
t0=$(date +%s%N)
bash "$lab" sim "$name" --generate "$count" --reply-spread-ms 200 >/dev/null
t1=$(date +%s%N)
pid="$(cat "$dir/lampsim.pid")"
rss_ready=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
probe=$(bash "$lab" ws "$name" bash -c '"$LAMPSIM_BIN" probe --seconds 2')
addresses=$(bash "$lab" gh "$name" ip -4 -o addr show dev gh0 | wc -l)
t2=$(date +%s%N)
ok=$(bash "$lab" ws "$name" bash -c 'for i in $(seq 0 '"$((count - 1))"'); do echo "10.77.$((1 + i / 250)).$((i % 250 + 1))"; done |
    xargs -P 32 -I{} curl -s -o /dev/null -w "%{http_code}\n" --max-time 5 http://{}/status.xml | grep -c 200 || true')
t3=$(date +%s%N)
rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
echo "lamps:                     $count ($((addresses - 1)) addresses on gh0)"
echo "start until ready:         $(((t1 - t0) / 1000000)) ms (lampsim's own count: $(sed 's/.*"ready_ms":\([0-9]*\).*/\1/' "$dir/ready.json") ms)"
echo "RSS when ready:            $((rss_ready / 1024)) MiB"
echo "broadcast discovery (x3):  $probe"
echo "status.xml from each lamp: $ok of $count answered 200 in $(((t3 - t2) / 1000000)) ms (curl, 32 at a time)"
echo "RSS afterwards:            $((rss_after / 1024)) MiB"
