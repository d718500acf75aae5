#!/usr/bin/env bash
# Builds Verdexa (Release) and starts it. On a fresh Debian 12 machine (as
# root) it first installs what is missing, from the package list of test.sh.
set -euo pipefail
cd "$(dirname "$0")"

eval "$(sed -n '/^PACKAGES=(/,/^)/p' test.sh)"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) && [[ "${VX_SKIP_INSTALL:-0}" != 1 ]]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF \
  -DVX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
# Building verdexa also copies resources/ beside the executable.
cmake --build build/run --target verdexa -j "${VX_JOBS:-$(nproc)}"

[[ "${QT_QPA_PLATFORM:-}" == offscreen ]] && unset QT_QPA_PLATFORM
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display to show the program on. Run it on a virtual display instead:"
  echo "    xvfb-run -a -s '-screen 0 1920x1080x24' ./run.sh"
  exit 1
fi
exec build/run/src/app/verdexa "$@"
