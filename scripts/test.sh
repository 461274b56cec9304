#!/usr/bin/env bash
# Installs what is missing, configures (Ninja, ccache), builds everything and runs every test.
# Exits non-zero on any failure. Extra arguments go to ctest (e.g. -L etcd, -R Config).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Paths relative to the checkout, so that clones at other places (CI) share what earlier builds compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
# Tests labelled "hugepages" run on a hugetlbfs of 2 MiB pages named by TARN_TEST_HUGETLBFS and skip
# without one. As root, reserve the pages and mount it (a short path: area file names hold 31 characters).
if [ "$(id -u)" -eq 0 ] && [ -z "${TARN_TEST_HUGETLBFS:-}" ]; then
  hp_pages=/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages
  hp_dir=/run/tarn-hp
  if [ -w "$hp_pages" ] && [ "$(cat "$hp_pages")" -lt 600 ]; then
    { echo 600 > "$hp_pages"; } 2>/dev/null || true
  fi
  if mkdir -p "$hp_dir" 2>/dev/null && ! mountpoint -q "$hp_dir"; then
    mount -t hugetlbfs -o pagesize=2M,mode=0700 none "$hp_dir" 2>/dev/null || true
  fi
  if mountpoint -q "$hp_dir" 2>/dev/null; then export TARN_TEST_HUGETLBFS=$hp_dir; fi
fi

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@"
