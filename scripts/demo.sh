#!/usr/bin/env bash
# The main job: builds the modules and runs the demo. Arguments go to the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_packages "${BUILD_PACKAGES[@]}"
build "$BUILD_DIR"
PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" exec "$PYTHON" "$ROOT/examples/demo.py" "$@"
