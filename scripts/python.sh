#!/usr/bin/env bash
# Runs the CPython 3.13 that the other scripts use (python3.13 on the PATH
# when it runs, else pyenv's) with the arguments given, so that a Python
# command of the README runs as typed whether or not python3.13 is on the
# PATH.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
tamvix_need_python
exec "$TAMVIX_PYTHON" "$@"
