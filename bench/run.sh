#!/usr/bin/env bash
# Builds the project and runs one benchmark, or all: ./bench/run.sh [core|NAME ...]
# NAME is a bench/bench_NAME.py script; each prints its own table, and then the
# section of docs/benchmarks.md where its figures belong.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
install_packages "${BUILD_PACKAGES[@]}" python3-pil python3-pil.imagetk python3-av \
  python3-opencv python3-xlib xvfb xauth imagemagick
build "$BUILD_DIR"
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for f in "$ROOT"/bench/bench_*.py; do n=$(basename "$f" .py); names+=("${n#bench_}"); done
fi
for n in "${names[@]}"; do
  echo "==> bench_$n"
  PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" "$ROOT/bench/bench_$n.py" "$BUILD_DIR"
  if line=$(grep -n -m1 -x "## \`$n\`" "$ROOT/docs/benchmarks.md"); then
    echo "==> its figures go in docs/benchmarks.md, section \`$n\` (line ${line%%:*})"
  else
    echo "==> docs/benchmarks.md has no section \`$n\` yet: add one for these figures"
  fi
done
