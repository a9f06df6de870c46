# Sourced by the other scripts: installs what the build needs when it is
# missing, finds CPython 3.13, and offers a configure-and-build helper.
# After sourcing, TAMVIX_PYTHON holds the path of a working python3.13.

TAMVIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

tamvix_packages="build-essential cmake pkg-config clang libclang-rt-14-dev \
libsodium-dev libssl-dev libwebsocketpp-dev libasio-dev pybind11-dev python3-zmq \
libgtest-dev libgmock-dev googletest libbenchmark-dev"

tamvix_install_packages() {
    local missing=""
    local pkg
    for pkg in $tamvix_packages; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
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

tamvix_setup() {
    tamvix_install_packages || { echo "error: could not install the build dependencies" >&2; return 1; }
    TAMVIX_PYTHON="$(tamvix_find_python)" || {
        echo "error: CPython 3.13 not found (tried python3.13 and \$(pyenv root)/versions/3.13.*/bin/python3.13)" >&2
        return 1
    }
    export TAMVIX_PYTHON
}

# tamvix_build DIR [cmake options...]: configure DIR once, then build it.
# The output goes to DIR/build.log; on failure its errors are shown.
tamvix_build() {
    local dir="$1"
    shift
    mkdir -p "$dir"
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        if ! cmake -S "$TAMVIX_ROOT" -B "$dir" -DPython_EXECUTABLE="$TAMVIX_PYTHON" "$@" >"$dir/configure.log" 2>&1; then
            cat "$dir/configure.log" >&2
            rm -f "$dir/CMakeCache.txt"
            return 1
        fi
    fi
    if ! cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1; then
        grep -E -A3 'error:|Error [0-9]|undefined reference' "$dir/build.log" | head -60 >&2
        return 1
    fi
}
