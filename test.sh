#!/usr/bin/env bash
# Builds Verdexa and runs every test, in a normal and in a sanitizer build.
# On a fresh Debian 12 machine (as root) it first installs what is missing.
#   VX_JOBS=6 ./test.sh     at most 6 build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")"

# Build and test jobs: $VX_JOBS when set (shared machines), else every core.
JOBS=${VX_JOBS:-$(nproc)}
if ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: VX_JOBS must be a whole number of at least 1, not '$JOBS'" >&2
  exit 2
fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libyaml-dev nlohmann-json3-dev libtsl-ordered-map-dev libspdlog-dev libfmt-dev
  libcairo2-dev libfontconfig-dev zlib1g-dev fonts-dejavu-core fontconfig fonts-noto-color-emoji
  libceres-dev libeigen3-dev libexiv2-dev libpng-dev libtiff-dev libjpeg-dev libgif-dev libdeflate-dev libisal-dev libtbb-dev
  libcurl4-openssl-dev libssl-dev
  libpcre2-dev libutfcpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  python3 openssl
  xvfb xauth x11-utils imagemagick openbox
  xdotool dbus-daemon at-spi2-core python3-pyatspi
  xdg-utils gdb
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

[[ "${VX_SKIP_INSTALL:-0}" == 1 ]] || install_missing

export QT_QPA_PLATFORM=offscreen
export VERDEXA_LOG_DIR="${VERDEXA_LOG_DIR:-$PWD/build/test-logs}"
# Tests never touch the user's real configuration.
export XDG_CONFIG_HOME="$PWD/build/test-config"

build_and_test() {
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

# Line tables only: stack traces keep file and line, and both builds fit in a
# few GB of disk (full debug info made them 13 GB).
df -h . | tail -1 | awk '{print "Disk free before the builds: " $4}'
build_and_test build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The real program on a virtual display: screenshots in build/smoke/.
tools/gui_smoke_test.sh build/release/src/app/verdexa build/smoke
# One whole analysis through the real window: screenshots in build/road_screenshots/.
tools/road_screenshots.sh build/release build/road_screenshots
# A build that names a service on the loopback interface: the program quits
# with FIFOs where it reads its own files (only the program is built).
service_port=47183
cmake -S . -B build/service -G Ninja $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DVX_BUILD_BENCH=OFF \
  -DVX_API_ENDPOINT=https://127.0.0.1:$service_port
cmake --build build/service -j "$JOBS" --target verdexa
tests/app/service_quit_test.sh build/service/src/app/verdexa "$service_port"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" \
  -DVX_SANITIZE=ON -DVX_BUILD_BENCH=OFF

if ! command -v clang++-16 >/dev/null; then
  echo "Fuzzers skipped: clang++-16 is not installed (the packages clang-16 and libclang-rt-16-dev)."
elif [[ -x tools/run_fuzzers.sh ]]; then
  VX_FUZZ_JOBS=${VX_FUZZ_JOBS:-$JOBS} tools/run_fuzzers.sh all 30
fi
echo "All tests passed."
