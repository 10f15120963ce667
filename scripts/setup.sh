#!/usr/bin/env bash
# Shared set-up for the README's commands: installs the Debian packages that are
# missing, then configures and builds (incrementally) into $BUILD_DIR.
# Environment: PYTHON (default /usr/bin/python3), BUILD_DIR (default build),
# CMAKE_ARGS (extra configure arguments), BUILD_TARGETS (build only these).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# Build and run-time dependencies; test-only ones come from test.sh.
BUILD_PACKAGES=(cmake g++ make pkg-config python3-dev python3-numpy
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libfreeimage-dev libdeflate-dev libturbojpeg0-dev libx11-dev libxext-dev libgtest-dev ffmpeg python3-tk
  python3-dask python3-distributed python3-tqdm)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "==> installing Debian packages: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Parallel build jobs: one per core, and no more than one per 2 GiB of memory
# (a sanitizer build of the engine takes about 1 GiB a compiler).
build_jobs() {
  local cores mem_gib
  cores=$(nproc)
  mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 2)
  local by_mem=$(( mem_gib / 2 ))
  (( by_mem < 1 )) && by_mem=1
  echo $(( cores < by_mem ? cores : by_mem ))
}

build() {
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython3_EXECUTABLE="$PYTHON" ${CMAKE_ARGS:-} "$@" >"$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log"; return 1; }
  # BUILD_TARGETS: only these targets (a pass that needs a few of them).
  if ! cmake --build "$dir" -j"$(build_jobs)" ${BUILD_TARGETS:+--target $BUILD_TARGETS} \
      >"$dir/build.log" 2>&1; then
    grep -E 'error|Error' "$dir/build.log" | head -40
    echo "build failed; the whole log is $dir/build.log"
    return 1
  fi
  grep -E 'warning:' "$dir/build.log" || true
}

mkdir -p "$(dirname "$BUILD_DIR")"
