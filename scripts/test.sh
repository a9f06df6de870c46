#!/usr/bin/env bash
# Builds and runs every test: the native suite with the fuzzers under
# AddressSanitizer + UndefinedBehaviorSanitizer, the native suite under
# ThreadSanitizer, then the optimised build with the Python suite.
# Re-runs rebuild only what changed. TAMVIX_FUZZ_SECONDS sets each
# fuzzer's time (60 s by default).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
tamvix_setup

build="$TAMVIX_ROOT/build"
jobs="$(nproc)"
sanitizer_options=(-DCMAKE_CXX_COMPILER=clang++ -DTAMVIX_PYTHON=OFF -DTAMVIX_BENCH=OFF -DTAMVIX_EXAMPLES=OFF)

# The sanitizer suites print only their summary; a failure prints all.
# Sanitizer reports go to files of their own: a test that captures its
# standard error would otherwise swallow the report that ends it.
run_suite() {
    local name="$1"
    local log="$build/$name/ctest.log"
    local reports="$build/$name/sanitizer"
    echo "== $name"
    rm -f "$reports".*
    if ! ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports" \
        TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports" \
        ctest --test-dir "$build/$name" --output-on-failure -j "$jobs" >"$log" 2>&1; then
        cat "$log"
        cat "$reports".* 2>/dev/null || true
        return 1
    fi
    grep -E "tests passed|Total Test time" "$log"
}

echo "== building (asan, tsan, release)"
tamvix_build "$build/asan" "${sanitizer_options[@]}" -DTAMVIX_SANITIZE=address,undefined -DTAMVIX_FUZZ=ON
tamvix_build "$build/tsan" "${sanitizer_options[@]}" -DTAMVIX_SANITIZE=thread
tamvix_build "$build/release"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
run_suite asan
run_suite tsan
echo "== release"
ctest --test-dir "$build/release" --output-on-failure -j "$jobs"
