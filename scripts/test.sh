#!/usr/bin/env bash
# Runs every test: the C++ unit tests (CTest), the Python tests (pytest) under a
# private Xvfb, then the Python tests again against an AddressSanitizer and
# UndefinedBehaviorSanitizer build. Extra arguments go to pytest.
# Leaks: the C++ tests run under LeakSanitizer; the interpreter keeps memory
# until exit, so in the Python pass leaks are bounded by the leak-loop tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_packages "${BUILD_PACKAGES[@]}" python3-pytest python3-pil python3-pil.imagetk \
  python3-av python3-opencv python3-xlib xvfb xauth imagemagick wx3.2-examples python3-imageio

echo "==> build ($BUILD_DIR)"
build "$BUILD_DIR"
ASAN_DIR=${ASAN_DIR:-$ROOT/build-asan}
echo "==> sanitizer build ($ASAN_DIR)"
build "$ASAN_DIR" -DVEL_SANITIZE=ON

# A private X server for the drawing tests, unless one is given.
if [[ -z ${DISPLAY:-} ]]; then
  XVFB_NUM=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$XVFB_NUM" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true; rm -f "$XVFB_NUM"' EXIT
  for _ in $(seq 100); do [[ -s $XVFB_NUM ]] && break; sleep 0.1; done
  [[ -s $XVFB_NUM ]] || { echo "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$XVFB_NUM")"
  echo "==> Xvfb on $DISPLAY"
fi

status=0
echo "==> C++ unit tests"
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)") || status=1
echo "==> C++ unit tests under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
(cd "$ASAN_DIR" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$(nproc)") || status=1

echo "==> Python tests"
VEL_MODULE_DIR="$BUILD_DIR/python" "$PYTHON" -m pytest -q -p no:cacheprovider "$ROOT/tests" "$@" || status=1

echo "==> Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# libstdc++ too: libraries that throw and catch inside themselves need it behind
# the sanitizer's exception interceptor.
LIBASAN=$(gcc -print-file-name=libasan.so)
LD_PRELOAD="$LIBASAN $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS="detect_leaks=0:exitcode=86" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  PYTHONMALLOC=malloc VEL_SANITIZED=1 VEL_MODULE_DIR="$ASAN_DIR/python" \
  "$PYTHON" -m pytest -q -p no:cacheprovider "$ROOT/tests" "$@" || status=1

if [[ $status -eq 0 ]]; then echo "==> all tests passed"; else echo "==> TESTS FAILED"; fi
exit $status
