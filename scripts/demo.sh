#!/usr/bin/env bash
# Builds the project (once; later runs rebuild only what changed) and runs
# the main job.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
tamvix_setup
tamvix_build "$TAMVIX_ROOT/build/release"
exec "$TAMVIX_ROOT/build/release/examples/core_tour"
