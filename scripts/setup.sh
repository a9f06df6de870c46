#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing,
# finds CPython 3.13, and holds what the other scripts share: stage lines,
# a build that shows its progress, and a test run that shows its count.
# The other scripts source it. Run on its own (./scripts/setup.sh), it
# installs what building the libraries and the module needs and names the
# interpreter it found; ./scripts/test.sh adds the test tools itself.
# After tamvix_setup, TAMVIX_PYTHON holds the path of a working python3.13.

TAMVIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

tamvix_build_packages="build-essential cmake ninja-build pkg-config \
libsodium-dev libssl-dev libwebsocketpp-dev libasio-dev pybind11-dev"
# The sanitizer builds and fuzzers need clang; the benchmarks compare
# against pyzmq.
tamvix_test_packages="clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest \
libbenchmark-dev python3-zmq"

# On a terminal a progress line is redrawn in place; in a log (CI) it is
# written again at every tenth of the way.
if [ -t 1 ]; then tamvix_tty=1; else tamvix_tty=0; fi

tamvix_elapsed() {
    local seconds=$((SECONDS - $1))
    if [ "$seconds" -ge 60 ]; then
        echo "$((seconds / 60))m$((seconds % 60))s"
    else
        echo "${seconds}s"
    fi
}

tamvix_install_packages() {
    local missing="" pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    if [ -z "$missing" ]; then
        echo "  all there"
        return 0
    fi
    echo "  installing:$missing"
    local sudo="" log
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    log="$(mktemp)"
    # shellcheck disable=SC2086
    if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing; } \
        >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

# A bare python3.13 may be a pyenv shim that refuses to run, so every
# candidate is asked to run before it is taken.
tamvix_find_python() {
    local candidate
    if python3.13 -c 'import sys' >/dev/null 2>&1; then
        command -v python3.13
        return 0
    fi
    local roots=""
    command -v pyenv >/dev/null 2>&1 && roots="$(pyenv root 2>/dev/null)"
    roots="$roots ${PYENV_ROOT:-} $HOME/.pyenv"
    local root
    for root in $roots; do
        for candidate in "$root"/versions/3.13.*/bin/python3.13; do
            if [ -x "$candidate" ] && "$candidate" -c 'import sys' >/dev/null 2>&1; then
                echo "$candidate"
                return 0
            fi
        done
    done
    return 1
}

# tamvix_setup [tests]: the build's packages (and the test tools), then
# the interpreter.
tamvix_setup() {
    # shellcheck disable=SC2086
    local packages="$tamvix_build_packages"
    [ "${1:-}" = tests ] && packages="$packages $tamvix_test_packages"
    # shellcheck disable=SC2086
    tamvix_install_packages $packages || { echo "error: could not install the build dependencies" >&2; return 1; }
    tamvix_need_python || return 1
    echo "  CPython 3.13: $TAMVIX_PYTHON"
}

# Sets TAMVIX_PYTHON, or says what was tried.
tamvix_need_python() {
    TAMVIX_PYTHON="$(tamvix_find_python)" || {
        echo "error: CPython 3.13 not found (tried python3.13 and \$(pyenv root)/versions/3.13.*/bin/python3.13)" >&2
        return 1
    }
    export TAMVIX_PYTHON
}

# tamvix_configure DIR [cmake options...]: configures DIR once; later
# builds reconfigure by themselves when a CMakeLists.txt changes.
tamvix_configure() {
    local dir="$1"
    shift
    [ -f "$dir/CMakeCache.txt" ] && return 0
    echo "  configuring ${dir#"$TAMVIX_ROOT"/}"
    mkdir -p "$dir"
    local generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    if ! cmake -S "$TAMVIX_ROOT" -B "$dir" "${generator[@]}" -DPython_EXECUTABLE="$TAMVIX_PYTHON" "$@" \
        >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log" >&2
        rm -f "$dir/CMakeCache.txt"
        return 1
    fi
}

# tamvix_progress NAME TEXT PERCENT: a progress line, redrawn on a
# terminal, else written at every tenth of the way (tamvix_mark holds the
# next tenth; set it to 0 before the first line).
tamvix_progress() {
    if [ "$tamvix_tty" = 1 ]; then
        printf '\r  %s: %s   ' "$1" "$2"
    elif [ "$3" -ge "$tamvix_mark" ]; then
        echo "  $1: $2"
        tamvix_mark=$(($3 / 10 * 10 + 10))
    fi
}

# Reads the build's lines and shows how far along it is: ninja's
# [done/total], or make's [ nn%]. (Read in the shell: awk may wait for a
# whole block of input before it sees a line.)
tamvix_build_progress() {
    local line percent shown=0
    tamvix_mark=0
    while IFS= read -r line; do
        if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            percent=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
            tamvix_progress "$1" "$percent% (${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps)" "$percent"
            shown=1
        elif [[ "$line" =~ ^\[\ *([0-9]+)%\] ]]; then
            percent=$((BASH_REMATCH[1] > 100 ? 100 : BASH_REMATCH[1]))
            tamvix_progress "$1" "$percent%" "$percent"
            shown=1
        fi
    done
    if [ "$tamvix_tty" = 1 ] && [ "$shown" = 1 ]; then echo; fi
}

# tamvix_build DIR [TARGET]: builds DIR (or only TARGET and what it needs)
# and shows its progress; the whole output goes to DIR/build.log, and on
# failure its errors are shown.
tamvix_build() {
    local dir="$1" target=() start=$SECONDS
    [ -n "${2:-}" ] && target=(--target "$2")
    cmake --build "$dir" -j "$(nproc)" "${target[@]}" 2>&1 | tee "$dir/build.log" |
        tamvix_build_progress "$(basename "$dir")"
    if [ "${PIPESTATUS[0]}" -ne 0 ]; then
        grep -E -A3 'error:|Error [0-9]|undefined reference|FAILED:' "$dir/build.log" | head -60 >&2
        echo "error: the build of $dir failed; all of its output is in $dir/build.log" >&2
        return 1
    fi
    echo "  $(basename "$dir"): built in $(tamvix_elapsed "$start")"
}

# Reads ctest's lines and shows how many tests ran and failed.
tamvix_test_progress() {
    local line failed=0 shown=0
    local result='^ *([0-9]+)/([0-9]+) Test +#[0-9]+:'
    tamvix_mark=0
    while IFS= read -r line; do
        [[ "$line" =~ $result ]] || continue
        local done="${BASH_REMATCH[1]}" total="${BASH_REMATCH[2]}"
        [[ "$line" =~ (\ Passed|\*\*\*Skipped)\ +[0-9.]+\ sec$ ]] || failed=$((failed + 1))
        tamvix_progress "$1" "$done of $total tests, $failed failed" $((100 * done / total))
        shown=1
    done
    if [ "$tamvix_tty" = 1 ] && [ "$shown" = 1 ]; then echo; fi
}

# The output of the tests that failed: ctest writes each after its result
# line, up to the next test's lines or the summary.
tamvix_failed_output() {
    awk '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { showing = ($0 !~ /( Passed|\*\*\*Skipped) +[0-9.]+ sec$/) }
        /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { showing = 0 }
        /^The following tests FAILED:/ { showing = 1 }
        showing' "$1"
}

# tamvix_run_suite NAME DIR: runs DIR's tests, showing the count as they
# end; then ctest's summary, and the output of the tests that failed.
# Adds to tamvix_passed, tamvix_failed and tamvix_skipped (a test that
# skips itself where it cannot run, as one that needs to be refused a file
# does under root).
tamvix_passed=0
tamvix_failed=0
tamvix_skipped=0
tamvix_run_suite() {
    local name="$1" dir="$2" start=$SECONDS
    local log="$dir/ctest.log"
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log" | tamvix_test_progress "$name"
    local status="${PIPESTATUS[0]}"
    local results passed skipped failed
    results="$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+:' "$log")"
    passed="$(grep -Ec ' Passed +[0-9.]+ sec$' <<<"$results")"
    skipped="$(grep -Ec '\*\*\*Skipped +[0-9.]+ sec$' <<<"$results")"
    failed=$(($(grep -c . <<<"$results") - passed - skipped))
    tamvix_passed=$((tamvix_passed + passed))
    tamvix_failed=$((tamvix_failed + failed))
    tamvix_skipped=$((tamvix_skipped + skipped))
    if [ "$status" -ne 0 ]; then
        tamvix_failed_output "$log"
    fi
    grep -E '^[0-9]+% tests passed|^Total Test time' "$log"
    echo "  $name: $passed passed, $failed failed, $skipped skipped in $(tamvix_elapsed "$start")"
    return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    echo "== packages for the build, and CPython 3.13"
    tamvix_setup
fi
