#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests need (only those missing). The Windows
# tier's Wine comes from Debian 13, in the chroot that scripts/windows_tier.sh makes.
set -euo pipefail

packages=(
  build-essential cmake ninja-build python3 python3-numpy pkg-config
  libgtest-dev googletest libbenchmark-dev libstb-dev
  directx-headers-dev libshaderc-dev glslang-dev spirv-headers libvulkan-dev mesa-vulkan-drivers spirv-tools
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 debootstrap
  clang libclang-rt-14-dev
  pybind11-dev python3-dev python3-pytest
  # The Python tests view torch tensors through DLPack (143 MB download, 610 MB installed).
  python3-torch
  nlohmann-json3-dev python3-distributed
  libopenexr-dev libimath-dev openimageio-tools
  # The CPU twin's vector loops (Highway; its headers also serve the MinGW build).
  libhwy-dev
  # scripts/bench_cpu_peers.sh: the CPU twin and the EXR I/O beside OpenCV and OpenImageIO.
  python3-opencv python3-openimageio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root or install them with apt-get" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
