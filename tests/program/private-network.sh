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
