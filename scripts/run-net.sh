#!/usr/bin/env bash
# The board on a network: the test image's UART Ethernet link (eth0, the machine's second
# 16550) goes through build/host/uartlink-bridge to libslirp's user-mode network in its open
# mode. At the prompt `udhcpc -i eth0` leases 192.0.2.15; the gateway 192.0.2.2 stands for
# the host's own 127.0.0.1, and the guest's other connections go out through the host's
# sockets. FWD (a list of udp|tcp:127.0.0.1:HPORT-GPORT) forwards ports of the host's
# loopback to the board's. Ctrl-A X leaves QEMU, and the bridge ends with it.
#
#   run-net.sh --image FILE --initrd FILE [--bridge FILE]
set -euo pipefail

image= initrd= bridge=build/host/uartlink-bridge
while [ $# -gt 0 ]; do
  case $1 in
    --image) image=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --bridge) bridge=$2; shift 2 ;;
    *) echo "run-net: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$image" ] && [ -n "$initrd" ] || { echo "run-net: --image and --initrd are needed" >&2; exit 2; }
[ -x "$bridge" ] || { echo "run-net: no bridge at $bridge (the host build makes it)" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/varnu-net.XXXXXX")
fwd_args=()
for f in ${FWD:-}; do
  fwd_args+=(--hostfwd "$f")
done
bridge_pid=
cleanup() {
  if [ -n "$bridge_pid" ]; then
    kill "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The bridge listens before QEMU connects to it; its first line says so.
mkfifo "$dir/ready"
"$bridge" slirp --open --listen "$dir/link" "${fwd_args[@]}" >"$dir/ready" 2>"$dir/bridge.log" &
bridge_pid=$!
if ! read -r line <"$dir/ready" || [ "$line" != "uartlink-bridge: listening" ]; then
  echo "run-net: the bridge did not start:" >&2
  cat "$dir/bridge.log" >&2
  exit 2
fi
echo "run-net: eth0 is on the host's user-mode network: udhcpc -i eth0, then the host is 192.0.2.2"
bash scripts/qemu-run.sh --image "$image" --initrd "$initrd" \
  --bootargs 'console=ttyS0,115200 ktest.none' \
  --uartlink "$dir/link" --interactive
