#!/usr/bin/env bash
# The Windows tier: runs the mingw build's tests (ctest, label windows) on Wine 10 in a Debian 13
# chroot, where d3d12.dll is vkd3d over Mesa's lavapipe and D3DCompile is vkd3d-shader.
#   windows_tier.sh [CTEST_ARGS...]        the tier's tests (ctest -L windows in the mingw build)
#   windows_tier.sh wine PROGRAM [ARGS...]  one Windows program there, for example
#                                           build/mingw/tools/taau.exe bench
# The clone is mounted at its own path inside; a program runs in the caller's folder when that
# is inside the clone, else in the clone. TAAU_MINGW_BUILD names the build folder (default
# build/mingw). The chroot is made once and reused, outside the clone: TAAU_WINE_CHROOT (default
# /var/cache/orx-taau/wine-trixie); the Wine prefix lives in it. TAAU_JOBS caps ctest's jobs.
# Needs root (debootstrap, chroot, mounts); without it the tier fails.
set -euo pipefail
caller_dir=${TAAU_WINE_CALLER_DIR:-$PWD}
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(realpath -m "${TAAU_MINGW_BUILD:-build/mingw}")
[[ "$caller_dir" == "$source_dir" || "$caller_dir" == "$source_dir"/* ]] || caller_dir=$source_dir
mode=ctest
if [[ "${1:-}" == wine ]]; then
  mode=wine
  shift
  (($#)) || { echo "usage: windows_tier.sh wine PROGRAM [ARGS...]" >&2; exit 2; }
fi
root=${TAAU_WINE_CHROOT:-/var/cache/orx-taau/wine-trixie}
jobs=${TAAU_JOBS:-$(nproc)}
# What the tier needs inside: Wine with vkd3d, lavapipe, a virtual display, ctest, and
# the MinGW objdump for the DLL's export check.
packages=(wine wine64 libvulkan1 mesa-vulkan-drivers xvfb xauth cmake binutils-mingw-w64-x86-64)
marker=.orx-taau-packages
prefix=/var/lib/orx-taau/wineprefix
# Wine's environment inside. The debugger is disabled, so a crash ends the program (and fails
# its test) instead of waiting.
wine_env=(WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d"
          XDG_RUNTIME_DIR=/run/orx-taau)

say() { echo "windows tier: $*"; }
fail() { echo "windows tier: FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot and mounts); run scripts/test.sh or this script as root"
for tool in debootstrap chroot mount umount flock unshare; do
  command -v "$tool" >/dev/null || fail "$tool not found; run scripts/setup.sh as root"
done
[[ $mode == wine || -f "$build_dir/CTestTestfile.cmake" ]] || fail "no tests in $build_dir; build it first (scripts/build.sh mingw)"

# Unmounts everything at or below the given directories, deepest first. Leftovers of a run that
# was killed before its own clean-up would otherwise shadow or block the new mounts.
unmount_below() {
  local dir target
  for dir in "$@"; do
    [[ -d "$dir" ]] || continue
    dir=$(realpath "$dir")
    while read -r target; do
      umount -l "$target" 2>/dev/null || true
    done < <(awk -v d="$dir" '$5 == d || index($5, d "/") == 1 {print $5}' /proc/self/mountinfo | sort -r)
  done
}

# Processes left running in the chroot by a killed run (a wineserver, Xvfb), by process id.
stop_leftovers() {
  local pid link
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [[ "$(readlink "$link" 2>/dev/null)" == "$1" ]] || continue
    [[ $pid != "$$" ]] && kill -KILL "$pid" 2>/dev/null || true
  done
}

mount_chroot() {
  local r=$1
  mount -t proc proc "$r/proc"
  mount -t sysfs sysfs "$r/sys"
  mount --bind /dev "$r/dev"
  mount --make-private "$r/dev"
  mkdir -p "$r/dev/pts" "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
}

# Runs a command in the chroot with a clean environment. The lock's descriptor is not passed
# on: a process left behind must not hold the next run's lock.
in_chroot() {
  chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "${@:2}" 9>&-
}

# Debootstrap into a temporary folder, renamed into place only once complete, so an interrupted
# run leaves nothing that looks usable.
make_chroot() {
  local partial="$root.partial"
  unmount_below "$partial"
  rm -rf --one-file-system "$partial"
  mkdir -p "$(dirname "$root")"
  say "making the Debian 13 chroot in $root (debootstrap, then Wine and lavapipe; a few minutes)"
  debootstrap --variant=minbase trixie "$partial" >"$root.debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $root.debootstrap.log"
  mv "$partial" "$root"
}

# Installs what is missing inside; the marker records the list once it is all there.
install_packages() {
  local wanted="${packages[*]}"
  [[ -f "$root/$marker" && "$(cat "$root/$marker")" == "$wanted" ]] && return 0
  say "installing ${packages[*]} in the chroot"
  # dpkg first finishes what an interrupted install left half done.
  in_chroot "$root" sh -c 'dpkg --configure -a && apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
    sh "${packages[@]}" || fail "apt-get install in the chroot failed"
  echo "$wanted" >"$root/$marker"
}

if [[ -z "${TAAU_WINE_NAMESPACE:-}" ]]; then
  # One tier at a time per chroot: runs from other clones wait here. The lock stays held
  # through the exec below, by the same open file.
  mkdir -p "$(dirname "$root")"
  exec 9>"$root.lock"
  flock 9
  if [[ -d "$root" ]]; then
    stop_leftovers "$(realpath "$root")"
    unmount_below "$root"
  fi
  [[ -x "$root/usr/bin/env" && -d "$root/etc/apt" ]] || { rm -rf --one-file-system "$root"; make_chroot; }
  # Mounts live in a private mount namespace, so they vanish with it even if this script is
  # killed outright; the trap unmounts them on every other exit path as well.
  [[ $mode == ctest ]] || set -- wine "$@"
  exec env TAAU_WINE_NAMESPACE=1 TAAU_WINE_CALLER_DIR="$caller_dir" unshare --mount --propagation private -- "$0" "$@"
fi

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -d "$root/proc/1" ]]; then
    in_chroot "$root" "${wine_env[@]}" sh -c 'wineserver -k; wineserver -w' 2>/dev/null || true
  fi
  stop_leftovers "$(realpath "$root")"
  unmount_below "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mount_chroot "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
install_packages
# The clone (with its build folders) at the same path inside, so CTest's paths hold there.
mkdir -p "$root$source_dir" "$root$build_dir"
mount --bind "$source_dir" "$root$source_dir"
[[ "$build_dir" == "$source_dir"/* ]] || mount --bind "$build_dir" "$root$build_dir"

# Inside: one wineserver for the tier, a display for D3D12, then ctest or the program.
mkdir -p "$root/run/orx-taau" "$root$prefix"
chmod 0700 "$root/run/orx-taau"
say "$(in_chroot "$root" wine --version 2>/dev/null) in $root, prefix $prefix"
in_chroot "$root" "${wine_env[@]}" TAAU_WINDOWS_TIER=1 xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    mode=$1 build=$2 jobs=$3 dir=$4
    shift 4
    wineserver -p || exit 1
    if [[ ! -f "$WINEPREFIX/.orx-taau-ready" ]]; then
      echo "windows tier: making the Wine prefix"
      wineboot -u </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.orx-taau-ready" || exit 1
    else
      # Wine'"'"'s services start with the first program and live as long as the server: started
      # here, they hold no test'"'"'s output open, which ctest would wait on.
      wineboot </dev/null >/dev/null 2>&1 || exit 1
    fi
    status=0
    if [[ $mode == ctest ]]; then
      ctest --test-dir "$build" --output-on-failure -j "$jobs" -L windows "$@" || status=$?
    else
      cd "$dir" && wine "$@" || status=$?
    fi
    wineserver -k
    wineserver -w
    exit $status' bash "$mode" "$build_dir" "$jobs" "$caller_dir" "$@"
