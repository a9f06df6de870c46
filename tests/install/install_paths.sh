#!/usr/bin/env bash
# install_paths.sh CASE SOURCE BUILD WORK CXX PROGRAM: one way of taking the
# library, run as README.md shows it, with the README's C++ quick start
# (PROGRAM, as the readme tests take it out of the README) as the user's
# program. CASE is one of:
#   prefix            cmake --install BUILD into WORK/prefix
#   find_package      the README's find_package project, built against it
#   pkg_config        the README's pkg-config command, run against it
#   add_subdirectory  the README's add_subdirectory project, configured: it
#                     must ask for no Python, build no test, and leave the
#                     parent's cache as the parent had it
set -euo pipefail
case_name="$1" source="$2" build="$3" work="$4" cxx="$5" program="$6"
prefix="$work/prefix"
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
dir="$work/$case_name"
readme="$source/README.md"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The README's ```cmake block holding TEXT.
readme_cmake_block() {
    awk -v want="$1" '
        /^```cmake$/ { inside = 1; block = ""; next }
        /^```$/ && inside { inside = 0; if (index(block, want)) { printf "%s", block; exit } }
        inside { block = block $0 "\n" }' "$readme"
}

# The user's project folder: the README's program, and CMakeLists.txt
# from the block holding TEXT.
make_project() {
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$program" "$dir/greeter.cpp"
    readme_cmake_block "$1" >"$dir/CMakeLists.txt"
    [ -s "$dir/CMakeLists.txt" ] || fail "README.md has no cmake block with $1"
}

run_greeter() {
    local said
    said="$("$1")" || fail "$1 exited with $?"
    [ "$said" = "hello, world" ] || fail "$1 printed '$said'"
    echo "$1: $said"
}

case "$case_name" in
prefix)
    rm -rf "$prefix"
    for component in Tamvix_Runtime Tamvix_Development; do
        cmake --install "$build" --prefix "$prefix" --component "$component"
    done
    for file in include/tamvix/net/ws_server_wrapper.h include/tamvix/core/crypto.h \
                "$libdir/cmake/Tamvix/TamvixConfig.cmake" "$libdir/pkgconfig/tamvix.pc"; do
        [ -f "$prefix/$file" ] || fail "not installed: $file"
    done
    ls "$prefix/$libdir"/libtamvix_net.* "$prefix/$libdir"/libtamvix_core.* || fail "the libraries were not installed"
    ;;
find_package)
    make_project "find_package(Tamvix"
    cmake -S "$dir" -B "$dir/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; fail "the find_package project does not configure"; }
    cmake --build "$dir/build"
    run_greeter "$dir/build/greeter"
    ;;
pkg_config)
    make_project "find_package(Tamvix"  # for its greeter.cpp
    command="$(grep -m1 -E '^ *c\+\+ .*pkg-config --cflags --libs tamvix' "$readme" | sed 's/^ *//')" ||
        fail "README.md has no c++ command with pkg-config"
    echo "$command"
    (cd "$dir" && PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" CXX="$cxx" bash -c "$command")
    run_greeter "$dir/greeter"
    ;;
add_subdirectory)
    make_project "add_subdirectory("
    ln -s "$source" "$dir/tamvix"
    cat >>"$dir/CMakeLists.txt" <<'CHECKS'
foreach(target crypto_test endpoint_bench core_tour _tamvix)
  if(TARGET ${target})
    message(FATAL_ERROR "add_subdirectory made the target ${target}")
  endif()
endforeach()
CHECKS
    # No interpreter to be found: the libraries alone must not look for one.
    env -u PYENV_ROOT HOME="$dir" PATH=/usr/bin:/bin \
        cmake -S "$dir" -B "$dir/build" -DCMAKE_CXX_COMPILER="$cxx" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; fail "the add_subdirectory project does not configure"; }
    grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$dir/build/CMakeCache.txt" ||
        fail "the parent's build type was set: $(grep '^CMAKE_BUILD_TYPE' "$dir/build/CMakeCache.txt")"
    ! grep -q '^BUILD_SHARED_LIBS' "$dir/build/CMakeCache.txt" || fail "the parent's cache got BUILD_SHARED_LIBS"
    if grep -q 'Python' "$dir/configure.log"; then
        fail "the libraries looked for Python: $(grep Python "$dir/configure.log")"
    fi
    echo "configured without Python, tests or a build type"
    ;;
*)
    fail "no case $case_name"
    ;;
esac
