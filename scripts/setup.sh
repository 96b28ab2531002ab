#!/usr/bin/env bash
# Installs the Debian 12 packages a purpose needs (only those missing):
#   bash scripts/setup.sh demo    what the linux build and the demo use
#   bash scripts/setup.sh test    that and what the tests use (the default)
# The Windows tier's Wine comes from Debian 13, in the chroot that scripts/windows_tier.sh makes.
set -euo pipefail

purpose=${1:-test}

# The linux build (library, stand-in, taau, the Python module and the test programs) and the demo.
demo_packages=(
  build-essential cmake ninja-build python3 python3-numpy pkg-config
  libgtest-dev googletest libbenchmark-dev libstb-dev
  directx-headers-dev libshaderc-dev glslang-dev spirv-headers libvulkan-dev mesa-vulkan-drivers spirv-tools
  pybind11-dev python3-dev
  nlohmann-json3-dev libopenexr-dev libimath-dev
  # The CPU twin's vector loops (Highway; its headers also serve the MinGW build).
  libhwy-dev
)
# The tests: the mingw build and the Windows tier's chroot, the fuzzers, the Python tiers, the EXR
# interchange checks and the Blender captures.
test_packages=(
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 debootstrap
  clang libclang-rt-14-dev
  python3-pytest
  # The Python tests view torch tensors through DLPack (143 MB download, 610 MB installed).
  python3-torch
  python3-distributed
  openimageio-tools
  # The tests render tiny scenes with Blender headless, as a user captures them.
  blender
  # scripts/bench_cpu_peers.sh: the CPU twin and the EXR I/O beside OpenCV and OpenImageIO.
  python3-opencv python3-openimageio
  # The Khronos validation layer, for a run of the GPU tier with
  # VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation.
  vulkan-validationlayers
)

case $purpose in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "setup: unknown purpose '$purpose'; expected demo or test" >&2; exit 2 ;;
esac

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
