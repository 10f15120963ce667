#!/usr/bin/env bash
# Runs every test: the C++ unit tests (CTest), the Python tests (pytest) under a
# private Xvfb, then the Python tests again against an AddressSanitizer and
# UndefinedBehaviorSanitizer build, and the threaded tests (C++ and Python)
# against a ThreadSanitizer build. Extra arguments go to pytest.
# Leaks: the C++ tests run under LeakSanitizer; the interpreter keeps memory
# until exit, so in the Python pass leaks are bounded by the leak-loop tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The real-file corpus (tests/real_files.py): sample and test videos that these
# packages ship.
install_packages golang-github-gabriel-vasile-mimetype-dev opencv-doc python3-imageio wx3.2-examples
install_packages "${BUILD_PACKAGES[@]}" python3-pytest python3-pil python3-pil.imagetk \
  python3-av python3-opencv python3-xlib xvfb xauth imagemagick wx3.2-examples python3-imageio \
  python3-venv python3-pip python3-setuptools python3-wheel python3-build python3-mypy \
  chromium  # headless, for the batch's report page (tests/test_batch.py)

echo "==> build ($BUILD_DIR)"
build "$BUILD_DIR" -DVEL_TEST_HOOKS=ON -DVEL_WERROR=ON
ASAN_DIR=${ASAN_DIR:-$ROOT/build-asan}
echo "==> sanitizer build ($ASAN_DIR)"
build "$ASAN_DIR" -DVEL_SANITIZE=ON -DVEL_TEST_HOOKS=ON -DVEL_WERROR=ON
TSAN_DIR=${TSAN_DIR:-$ROOT/build-tsan}
echo "==> ThreadSanitizer build ($TSAN_DIR): the modules and the threaded C++ tests"
BUILD_TARGETS="pixelcore vidreel filmscan pixelfile velimage_package test_registry" \
  build "$TSAN_DIR" -DVEL_TSAN=ON -DVEL_WERROR=ON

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

echo "==> threaded tests under ThreadSanitizer"
# The interpreter is not instrumented but runs with the sanitizer preloaded: it
# sees the modules' memory and every lock (the interpreter lock included).
# FFmpeg is not instrumented: tests/tsan.supp leaves out its own calls only.
TSAN_ENV=(TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp")
env "${TSAN_ENV[@]}" "$TSAN_DIR/tests/cpp/test_registry" --gtest_brief=1 || status=1
env "${TSAN_ENV[@]}" LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" VEL_MODULE_DIR="$TSAN_DIR/python" \
  "$PYTHON" -m pytest -q -p no:cacheprovider "$ROOT/tests/test_threads.py" "$ROOT/tests/test_handles.py" \
  || status=1

echo "==> the installed package: pip install into a new venv, tests from outside the tree"
# The venv sees Debian's numpy, pytest and mypy; the build reuses $BUILD_DIR.
WORK=$(mktemp -d)
chmod 755 "$WORK"  # the permission test runs the venv as another user
VENV="$WORK/venv"
"$PYTHON" -m venv --system-site-packages "$VENV"
if VEL_CMAKE_BUILD_DIR="$BUILD_DIR" "$VENV/bin/pip" install -q --no-build-isolation --no-index "$ROOT"; then
  SITE=$("$VENV/bin/python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")
  mkdir "$WORK/tests"
  cp "$ROOT"/tests/{conftest.py,media_tools.py,leak_tools.py,test_package.py,test_reasons.py,test_pixelfile.py} "$WORK/tests"
  (cd "$WORK" && "$VENV/bin/python" -c "import velimage, vidreel; assert vidreel.__file__.startswith('$SITE'); print('velimage', velimage.__version__, 'from', velimage.__file__)" &&
    VEL_MODULE_DIR="$SITE" "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests) || status=1
  echo "==> type stubs against the installed modules (stubtest), examples under mypy --strict"
  # demo.py is left out: it is not typed yet.
  (cd "$WORK" && "$VENV/bin/python" -m mypy.stubtest --mypy-config-file "$ROOT/stubs/stubtest.ini" \
    --allowlist "$ROOT/stubs/stubtest-allowlist.txt" --ignore-unused-allowlist \
    velimage pixelcore vidreel filmscan pixelfile) || status=1
  (cd "$ROOT/examples" && "$VENV/bin/python" -m mypy --strict --cache-dir "$WORK/mypy" \
    $(ls *.py | grep -v -x -e demo.py)) || status=1
else
  echo "pip install failed"; status=1
fi
echo "==> a wheel, installed into another venv, and cmake --install into a prefix"
(cd "$ROOT" && VEL_CMAKE_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m build --no-isolation --wheel \
    --outdir "$WORK/dist" >"$WORK/wheel.log" 2>&1) || { tail -20 "$WORK/wheel.log"; status=1; }
"$PYTHON" -m venv --system-site-packages "$WORK/venv2"
IMPORT_CHECK="import velimage, pixelcore, vidreel, filmscan, pixelfile; print(velimage.__version__, vidreel.__file__)"
("$WORK/venv2/bin/pip" install -q --no-index "$WORK"/dist/velimage-*.whl &&
  cd "$WORK" && "$WORK/venv2/bin/python" -c "$IMPORT_CHECK") || status=1
cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null || status=1
(cd "$WORK" && PYTHONPATH=$(echo "$WORK"/prefix/lib/python3*/*-packages) "$PYTHON" -c "$IMPORT_CHECK") || status=1
rm -rf "$WORK" "$ROOT/velimage.egg-info" "$ROOT/build-setuptools"

if [[ $status -eq 0 ]]; then echo "==> all tests passed"; else echo "==> TESTS FAILED"; fi
exit $status
