#!/usr/bin/env bash
# Builds the Python module (once; later runs rebuild only what changed) and
# runs the main job: the Python echo server and client of examples/ on
# loopback, printing what they exchange. It builds the module and what the
# module needs, nothing else: in build/release when the tests made that
# tree, else in build/demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

echo "== [1/3] packages for the build, and CPython 3.13"
tamvix_setup
dir="$TAMVIX_ROOT/build/release"
if [ ! -f "$dir/CMakeCache.txt" ]; then
    dir="$TAMVIX_ROOT/build/demo"
    tamvix_configure "$dir" -DCMAKE_BUILD_TYPE=Release -DTAMVIX_TESTS=OFF -DTAMVIX_BENCH=OFF -DTAMVIX_EXAMPLES=OFF
fi
echo "== [2/3] building the module _tamvix in ${dir#"$TAMVIX_ROOT"/}"
tamvix_build "$dir" _tamvix
echo "== [3/3] the echo demo"
export PYTHONPATH="$dir/python${PYTHONPATH:+:$PYTHONPATH}"
exec "$TAMVIX_PYTHON" "$TAMVIX_ROOT/examples/echo_demo.py"
