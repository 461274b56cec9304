#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the local cluster run need.
# Idempotent: packages already present are left alone, and apt is not touched when nothing is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # RPC, schemas
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  # gRPC's own absl (comes with libgrpc-dev); the etcd client sets its mutex mode
  libabsl-dev
  # Boost 1.81 only; never the 1.74 dev packages
  libboost1.81-dev libboost-log1.81-dev libboost-thread1.81-dev libboost-context1.81-dev
  libboost-coroutine1.81-dev libboost-json1.81-dev libboost-filesystem1.81-dev
  libboost-stacktrace1.81-dev libboost-chrono1.81-dev libboost-date-time1.81-dev
  libboost-system1.81-dev libboost-atomic1.81-dev libboost-regex1.81-dev
  # libraries
  libgflags-dev libfmt-dev libcuckoo-dev libisal-dev zlib1g-dev libsnappy-dev
  dpdk-dev libdpdk-dev libibverbs-dev librdmacm-dev libnuma-dev libpcap-dev libelf-dev
  libconfig-dev libgoogle-perftools-dev libssl-dev
  # virtual DPDK ports of the user-space stack's tests (no NIC, no hugepages needed)
  librte-net-pcap23 librte-net-ring23
  # the tap device with checksum and segmentation offloads the stack's offload tests run on
  librte-net-tap23
  # the vhost-user pair (vhost port beside a virtio-user guest) that negotiates checksum offload
  librte-net-vhost23 librte-net-virtio23
  # the veth pair of the netns tests: the kernel end's checksum offloads go off
  iproute2 ethtool
  # the kernel's ping against the stack's echo replies
  iputils-ping
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the fault campaign cuts a master from etcd with a rule in its own network namespace
  nftables
  # coordinator for tests and the local cluster
  etcd-server etcd-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
