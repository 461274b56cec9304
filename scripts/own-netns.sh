#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback (brought up), so that what it
# starts on fixed ports (tarn_sim's peers: 9050, 9060, 9070, 9399 on 127.0.x.y) meets nothing of another
# test or checkout running at the same time. Root gets the namespace with `unshare --net`; another user
# through a user namespace of its own (`--map-root-user`) where the kernel allows one. Where neither can be
# had (a container without the right, a kernel that refuses user namespaces), the command runs in the
# host's network under the machine-wide lock /tmp/tarn-fixed-ports.lock, one such command at a time.
#
#   scripts/own-netns.sh <command> [args...]     (the command's exit status)
set -euo pipefail

if [ "${TARN_OWN_NETNS:-}" = inside ]; then
  ip link set lo up
  exec "$@"
fi
export TARN_OWN_NETNS=inside
if [ "$(id -u)" -eq 0 ]; then
  unshare_args=(--net)
else
  unshare_args=(--net --map-root-user)
fi
if unshare "${unshare_args[@]}" true 2> /dev/null; then
  exec unshare "${unshare_args[@]}" /bin/bash "$0" "$@"
fi
unset TARN_OWN_NETNS
echo "own-netns: no network namespace to be had; waiting for /tmp/tarn-fixed-ports.lock" >&2
exec flock /tmp/tarn-fixed-ports.lock "$@"
