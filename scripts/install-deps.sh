#!/usr/bin/env bash
# Brings every Debian package the build and the tests need onto a fresh Debian 12 machine.
# Idempotent: packages already present are skipped, and apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake pkg-config ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang patch
  # fuzzing (libFuzzer with AddressSanitizer; clang 16 compiles the C++23 library headers)
  clang-16 libclang-rt-16-dev
  # core libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libicu-dev unicode-data
  # audio
  libopus-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsoxr-dev libfftw3-dev
  libespeak-ng-dev espeak-ng-data espeak-ng
  # whisper.cpp's Vulkan backend (a build option) and a software Vulkan device for its tests
  libvulkan-dev glslc spirv-headers mesa-vulkan-drivers
  # kernels (OpenBLAS's serial build: tessarine-kernels/CMakeLists.txt says why)
  libopenblas-serial-dev
  # window shell and platform layers
  libwebkit2gtk-4.1-dev libsoup-3.0-dev libgtk-3-dev libbrotli-dev libsecret-1-dev libpulse-dev libgl1-mesa-dri
  # a private sound server for the capture tests
  pulseaudio pulseaudio-utils
  # outside checks of the files we write, and real peers in tests
  ffmpeg sox opus-tools oggz-tools mkvtoolnix python3 python3-numpy python3-onnx openssl
  gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth webkit2gtk-driver
  # a window manager and its close (alt+F4 typed, the close asked of it) for the window-close tests
  openbox xdotool wmctrl
  # the static file server the asset benchmark compares serve mode's /asset with
  lighttpd
  # the speech benchmark's 10,000 distinct words
  hunspell-en-us
  # end-to-end page tests (the CJK font, so Simplified Chinese shows as text rather than boxes)
  chromium nodejs npm fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come from elsewhere on the machine; a working node and npm are enough
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
