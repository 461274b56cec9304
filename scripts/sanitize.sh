#!/usr/bin/env bash
# Builds and runs tests under a sanitizer, each kind in a build folder of its own (Ninja + ccache):
#   scripts/sanitize.sh asan   every test; AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/sanitize.sh tsan   the rpc, common and coordinator unit tests; ThreadSanitizer (build-tsan/)
# A sanitizer's first report ends the test process, so the test fails. Extra arguments go to ctest.
# Environment: BUILD_DIR (default build-asan / build-tsan), JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments]}
shift
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

case "$kind" in
  asan)
    BUILD_DIR=${BUILD_DIR:-build-asan}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_ASAN=ON -DTARN_BUILD_BENCH=OFF
    cmake --build "$BUILD_DIR" -j "$JOBS"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    ctest_args=()
    ;;
  tsan)
    BUILD_DIR=${BUILD_DIR:-build-tsan}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TSAN=ON -DTARN_BUILD_BENCH=OFF
    # Only what the suite below runs.
    cmake --build "$BUILD_DIR" -j "$JOBS" --target rpc_test common_test coordinator_test tarn_client_test
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}
    ctest_args=(-L "^(rpc|common|coordinator)$")
    ;;
  *)
    echo "unknown sanitizer '$kind' (asan or tsan)" >&2
    exit 2
    ;;
esac

# Hugepage-labelled tests need the mount scripts/test.sh prepares as root; they skip without it.
if [ -z "${TARN_TEST_HUGETLBFS:-}" ] && mountpoint -q /run/tarn-hp 2>/dev/null; then
  export TARN_TEST_HUGETLBFS=/run/tarn-hp
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "${ctest_args[@]}" "$@"
