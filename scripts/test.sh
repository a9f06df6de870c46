#!/usr/bin/env bash
# Builds and runs every test: the native suite with the fuzzers under
# AddressSanitizer + UndefinedBehaviorSanitizer, the native suite under
# ThreadSanitizer, then the optimised build with the Python suite and the
# install paths. Re-runs rebuild only what changed. TAMVIX_FUZZ_SECONDS
# sets each fuzzer's time (60 s by default). Each stage says how far along
# it is; a failing test's output is shown, a passing one's is in the
# suite's ctest.log.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
build="$TAMVIX_ROOT/build"
sanitizer_options=(-DCMAKE_CXX_COMPILER=clang++ -DTAMVIX_PYTHON=OFF -DTAMVIX_BENCH=OFF -DTAMVIX_EXAMPLES=OFF)
begin=$SECONDS

echo "== [1/7] packages for the build and the tests, and CPython 3.13"
tamvix_setup tests
echo "== [2/7] building asan (ASan+UBSan, with the fuzzers)"
tamvix_configure "$build/asan" "${sanitizer_options[@]}" -DTAMVIX_SANITIZE=address,undefined -DTAMVIX_FUZZ=ON
tamvix_build "$build/asan"
echo "== [3/7] building tsan (TSan)"
tamvix_configure "$build/tsan" "${sanitizer_options[@]}" -DTAMVIX_SANITIZE=thread
tamvix_build "$build/tsan"
echo "== [4/7] building release (optimised, with the Python module)"
tamvix_configure "$build/release"
tamvix_build "$build/release"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Sanitizer reports go to files of their own: a test that captures its
# standard error would otherwise swallow the report that ends it.
sanitized_suite() {
    local name="$1"
    local reports="$build/$name/sanitizer"
    rm -f "$reports".*
    ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports" \
        TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports" tamvix_run_suite "$name" "$build/$name" ||
        { cat "$reports".* 2>/dev/null || true; return 1; }
}

status=0
echo "== [5/7] asan tests"
sanitized_suite asan || status=1
echo "== [6/7] tsan tests"
sanitized_suite tsan || status=1
echo "== [7/7] release tests"
tamvix_run_suite release "$build/release" || status=1

echo "== all suites in $(tamvix_elapsed "$begin")"
echo "total: $tamvix_passed passed, $tamvix_failed failed, $tamvix_skipped skipped"
exit "$status"
