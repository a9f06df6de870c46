#!/usr/bin/env bash
# Builds the project (once; later runs rebuild only what changed) and runs
# the main job: the Python echo server and client of examples/ on loopback,
# printing what they exchange.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
tamvix_setup
tamvix_build "$TAMVIX_ROOT/build/release"
export PYTHONPATH="$TAMVIX_ROOT/build/release/python${PYTHONPATH:+:$PYTHONPATH}"
exec "$TAMVIX_PYTHON" "$TAMVIX_ROOT/examples/echo_demo.py"
