#!/usr/bin/env bash
# Runs pose_age_bench in a network namespace of its own (only its own loopback exists there) whose
# loopback is shaped by a token bucket with a short queue that drops what does not fit.
#   bash bench/crew/pose_age.sh [binary] [rate] [seconds] [pose-bytes]
# The default rate, 48 kbit/s, is about half of what 40 poses of 200 bytes a second need with
# their SCTP, DTLS, UDP and IP headers. Needs the right to make namespaces (root, or user
# namespaces through unshare --map-root-user); touches no interface outside the new namespace.
set -euo pipefail
bin=${1:-build/bench/crew/pose_age_bench}
rate=${2:-48kbit}
seconds=${3:-120}
bytes=${4:-200}
exec timeout $((seconds + 120)) unshare --net --map-root-user bash -c "
  ip link set lo up
  tc qdisc add dev lo root tbf rate $rate burst 3000 limit 6000
  tc qdisc show dev lo
  '$bin' $seconds $bytes
  tc -s qdisc show dev lo
"
