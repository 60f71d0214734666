# Sourced. private_network_enter SCRIPT ARGS... runs SCRIPT again inside a network namespace of
# its own with its loopback up (as root, or through a user namespace otherwise) and returns in
# that second run. Exits 77 (the test's "skipped") when the machine allows neither.
private_network_enter() {
  if [ -n "${TRELON_PRIVATE_NETWORK:-}" ]; then
    ip link set lo up
    return 0
  fi
  local ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net)
  if ! command -v ip >/dev/null || ! "${ns[@]}" true 2>/dev/null; then
    echo "skipped: needs a network namespace of its own (unshare) and ip (iproute2)" >&2
    exit 77
  fi
  TRELON_PRIVATE_NETWORK=1 exec "${ns[@]}" bash "$@"
}

# Inside the namespace: a veth pair with an address at each end, so programs that leave the
# loopback interface out (the WebRTC stack does) still find an address to reach each other by.
private_network_veth() {
  ip link add trelon0 type veth peer name trelon1 &&
    ip addr add 10.213.0.1/24 dev trelon0 &&
    ip addr add 10.213.0.2/24 dev trelon1 &&
    ip link set trelon0 up &&
    ip link set trelon1 up
}
