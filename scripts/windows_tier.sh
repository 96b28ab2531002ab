#!/usr/bin/env bash
# The Windows tier: runs the mingw build's tests (ctest, label windows) on Wine 10 in a Debian 13
# chroot, where d3d12.dll is vkd3d over Mesa's lavapipe and D3DCompile is vkd3d-shader.
#   windows_tier.sh [CTEST_ARGS...]        the tier's tests (ctest -L windows in the mingw build)
#   windows_tier.sh wine PROGRAM [ARGS...]  one Windows program there, for example
#                                           build/mingw/tools/taau.exe bench
# Call it by any path from any folder. The clone is mounted at its own path inside; a program
# runs in the caller's folder when that is inside the clone, else in the clone. TAAU_MINGW_BUILD
# names the build folder (default build/mingw, relative to the clone). TAAU_JOBS caps ctest's jobs.
# The environment inside is clean: of the caller's, only LP_NUM_THREADS (lavapipe's thread
# count) and MESA_SHADER_CACHE_DISABLE (Mesa's on-disk shader cache) are passed in, when set. A Windows program fails when vkd3d warns about its use of D3D12
# (tests/windows/wine.sh); vkd3d's notes on what the device lacks are not shown.
# The chroot is made once and reused, outside the clone: TAAU_WINE_CHROOT (default
# /var/cache/orx-taau/wine-trixie); the Wine prefix lives in it. It is made in DIR.partial and
# renamed into place once finished; the script uses DIR only when it is missing, empty or a
# chroot the script made, and refuses any other DIR (and a DIR.partial it did not make) without
# touching it. One run at a time per chroot, whatever path names it: the lock is DIR.lock beside
# the resolved DIR, the lock the script's earlier versions take too.
# Everything a run starts lives in its own PID, mount and network namespaces and dies with the
# script, SIGKILL included; SIGINT, SIGTERM and SIGHUP stop it at once (exit 130, 143, 129).
# Needs root (debootstrap, chroot, namespaces, mounts); without it the tier fails.
set -euo pipefail

say() { echo "windows tier: $*"; }
fail() { echo "windows tier: FAILED: $*" >&2; exit 1; }

self=$(realpath "${BASH_SOURCE[0]}")
source_dir=$(dirname "$(dirname "$self")")
# What the tier needs inside: Wine with vkd3d, lavapipe, a virtual display, ctest, and
# the MinGW objdump for the DLL's export check. The list and its marker file are shared with the
# script's earlier versions, which use the same chroot.
packages=(wine wine64 libvulkan1 mesa-vulkan-drivers xvfb xauth cmake binutils-mingw-w64-x86-64)
marker=.orx-taau-packages
# "partial" while the chroot is being made, "complete" as the last thing written.
mark=.orx-taau-chroot
prefix=/var/lib/orx-taau/wineprefix

# missing, not-a-folder, finished (a chroot this script made), ours (a .partial it made),
# empty or foreign.
chroot_state() {
  local dir=$1
  if [[ ! -e "$dir" && ! -L "$dir" ]]; then
    echo missing
  elif [[ ! -d "$dir" ]]; then
    echo not-a-folder
  elif [[ -f "$dir/$mark" && "$(<"$dir/$mark")" == complete ]]; then
    echo finished
  elif [[ -f "$dir/$mark" ]]; then
    echo ours
  elif [[ -x "$dir/usr/bin/env" && -d "$dir/etc/apt" && -f "$dir/$marker" ]]; then
    echo finished # made by the script's earlier versions, which wrote no mark
  elif [[ -z "$(find "$dir" -mindepth 1 -maxdepth 1 -print -quit)" ]]; then
    echo empty
  else
    echo foreign
  fi
}

# Fails unless the chroot folder is ours to use and, when the chroot is still to be made, its
# .partial too. Nothing in them is touched.
check_chroot_folders() {
  local root=$1 spelled=$2
  case $(chroot_state "$root") in
    finished) return 0 ;;
    missing | empty) ;;
    not-a-folder) fail "TAAU_WINE_CHROOT=$spelled: $root exists and is not a folder; left untouched" ;;
    *) fail "TAAU_WINE_CHROOT=$spelled: $root is not empty and is not a chroot this script made; nothing in it was touched (remove it yourself, or name another folder)" ;;
  esac
  [[ ! -f "$root.partial/$mark" ]] || return 0
  case $(chroot_state "$root.partial") in
    missing | empty) ;;
    *) fail "$root.partial is in the way of making the chroot and was not made by this script; nothing in it was touched (remove it yourself, or name another folder)" ;;
  esac
}

# Unmounts everything at or below the given directory, deepest first. Used inside the run's own
# mount namespace only.
unmount_below() {
  local target
  while read -r target; do
    umount -l "$target"
  done < <(awk -v d="$1" '$5 == d || index($5, d "/") == 1 {print $5}' /proc/self/mountinfo | sort -r)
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

# Runs a command in the chroot with a clean environment.
in_chroot() {
  chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "${@:2}"
}

# Installs what is missing inside; the marker records the list once it is all there.
install_packages() {
  local r=$1 wanted="${packages[*]}"
  [[ -f "$r/$marker" && "$(cat "$r/$marker")" == "$wanted" ]] && return 0
  say "installing ${packages[*]} in the chroot"
  cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
  # dpkg first finishes what an interrupted install left half done.
  in_chroot "$r" sh -c 'dpkg --configure -a && apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
    sh "${packages[@]}" || fail "apt-get install in the chroot failed"
  echo "$wanted" >"$r/$marker"
}

# Debootstraps and installs into ROOT.partial, marked as ours from its first moment, and renames
# it into place (over an empty ROOT) once its mark says complete.
make_chroot() {
  local root=$1 partial="$1.partial"
  if [[ "$(chroot_state "$partial")" == ours ]]; then
    say "removing $partial, left by a run that was stopped while making it"
    rm -rf --one-file-system "$partial" || fail "cannot remove $partial"
  fi
  if [[ ! -f "$partial/$mark" || "$(<"$partial/$mark")" != complete ]]; then
    mkdir -p "$partial"
    echo partial >"$partial/$mark"
    say "making the Debian 13 chroot in $root (debootstrap, then Wine and lavapipe; a few minutes)"
    local log="$partial/.orx-taau-debootstrap.log"
    debootstrap --variant=minbase trixie "$partial" >"$log" 2>&1 ||
      fail "debootstrap failed; see $log (the next run starts again)"
    rm -f "$log"
    mount_chroot "$partial"
    install_packages "$partial"
    unmount_below "$partial"
    echo complete >"$partial/$mark.new"
    mv -f "$partial/$mark.new" "$partial/$mark"
  fi
  mv -T "$partial" "$root" || fail "cannot rename $partial to $root"
}

# The run, as the init of its own PID namespace (so that all it starts dies with it) in its own
# mount namespace (so that its mounts vanish with it).
inside() {
  local root=$1 mode=$2 build_dir=$3 caller_dir=$4 jobs=$5
  shift 5
  check_chroot_folders "$root" "$root"
  [[ "$(chroot_state "$root")" == finished ]] || make_chroot "$root"
  mount_chroot "$root"
  install_packages "$root"
  # A /tmp and a runtime folder of the run's own, and below its own network namespace: the
  # wine server's socket and the X display are the run's alone, whatever else uses the chroot.
  # Mounted before the clone, which would be hidden under this /tmp if it lives in /tmp.
  mkdir -p "$root/run/orx-taau" "$root$prefix"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=0700 tmpfs "$root/run/orx-taau"
  # The clone (with its build folders) at the same path inside, so CTest's paths hold there.
  mkdir -p "$root$source_dir" "$root$build_dir"
  mount --bind "$source_dir" "$root$source_dir"
  [[ "$build_dir" == "$source_dir"/* ]] || mount --bind "$build_dir" "$root$build_dir"

  # Wine's environment inside. The debugger is disabled, so a crash ends the program (and fails
  # its test) instead of waiting. vkd3d's warnings go to each program's stderr, where wine.sh
  # checks them; Wine's own debug channels stay off.
  local wine_env=(WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
                  "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d" XDG_RUNTIME_DIR=/run/orx-taau
                  VKD3D_DEBUG=warn VKD3D_SHADER_DEBUG=warn TAAU_WINDOWS_TIER=1)
  [[ -z "${LP_NUM_THREADS+set}" ]] || wine_env+=(LP_NUM_THREADS="$LP_NUM_THREADS")
  [[ -z "${MESA_SHADER_CACHE_DISABLE+set}" ]] || wine_env+=(MESA_SHADER_CACHE_DISABLE="$MESA_SHADER_CACHE_DISABLE")
  say "$(in_chroot "$root" wine --version 2>/dev/null) in $root, prefix $prefix"
  # Inside: one wineserver for the tier, a display for D3D12, then ctest or the program.
  # shellcheck disable=SC2016 # expanded by the bash inside
  unshare --net -- chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root \
    LANG=C.UTF-8 "${wine_env[@]}" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    mode=$1 build=$2 jobs=$3 dir=$4 wine_sh=$5
    shift 5
    wineserver -p || exit 1
    if [[ ! -f "$WINEPREFIX/.orx-taau-ready" ]]; then
      echo "windows tier: making the Wine prefix"
      # Marked ready only once the server has written it out in full.
      wineboot -u </dev/null >/dev/null 2>&1 && wineserver -k && wineserver -w &&
        touch "$WINEPREFIX/.orx-taau-ready" && wineserver -p || exit 1
    fi
    # Wine'"'"'s services start with the first program and live as long as the server: started
    # here, they hold no test'"'"'s output open, which ctest would wait on.
    wineboot </dev/null >/dev/null 2>&1 || exit 1
    status=0
    if [[ $mode == ctest ]]; then
      ctest --test-dir "$build" --output-on-failure -j "$jobs" -L windows "$@" || status=$?
    else
      cd "$dir" && "$wine_sh" "$@" || status=$?
    fi
    wineserver -k
    wineserver -w
    exit $status' bash "$mode" "$build_dir" "$jobs" "$caller_dir" "$source_dir/tests/windows/wine.sh" "$@"
}

# The process id of PID's first child (unshare has one), and PID's start time and state.
# shellcheck disable=SC2317 # this and the next two run from the traps
children_of() {
  local first=
  read -r first _ 2>/dev/null <"/proc/$1/task/$1/children" || true
  echo "$first"
}
# shellcheck disable=SC2317
start_and_state() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]} ${fields[0]}"
}

# Stops the run as SIGKILL of this script would: unshare is killed, its init with it, and the
# kernel kills the rest of the namespace before the init becomes a zombie, which is waited for.
# shellcheck disable=SC2317
stop_run() {
  [[ -n "${run_pid:-}" ]] || return 0
  local init started now
  init=$(children_of "$run_pid")
  started=$(start_and_state "$init")
  kill -KILL "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=
  [[ -n "$started" ]] || return 0
  for _ in $(seq 200); do
    now=$(start_and_state "$init")
    [[ "${now% *}" == "${started% *}" && "${now#* }" != Z ]] || return 0
    sleep 0.05
  done
}

# shellcheck disable=SC2317
on_signal() {
  trap '' INT TERM HUP
  if [[ -n "${lock_wait_pid:-}" ]]; then
    kill "$lock_wait_pid" 2>/dev/null || true
    wait "$lock_wait_pid" 2>/dev/null || true
  fi
  stop_run
  echo "windows tier: stopped by $2; everything it started has ended" >&2
  exit "$1"
}

# The caller's side: checks, the lock, and the run's namespaces, which it waits for. A function,
# read whole before it runs: the file may change while a run waits for the lock.
main() {
  caller_dir=$(pwd -P)
  [[ "$caller_dir" == "$source_dir" || "$caller_dir" == "$source_dir"/* ]] || caller_dir=$source_dir
  build_dir=$(cd "$source_dir" && realpath -m -- "${TAAU_MINGW_BUILD:-build/mingw}")
  mode=ctest
  if [[ "${1:-}" == wine ]]; then
    mode=wine
    shift
    (($#)) || { echo "usage: windows_tier.sh wine PROGRAM [ARGS...]" >&2; exit 2; }
  fi
  spelled=${TAAU_WINE_CHROOT:-/var/cache/orx-taau/wine-trixie}
  [[ -n "$spelled" ]] || fail "TAAU_WINE_CHROOT is set but empty"
  root=$(realpath -m -- "$spelled")
  jobs=${TAAU_JOBS:-$(nproc)}

  [[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot and mounts); run scripts/test.sh or this script as root"
  for tool in debootstrap chroot mount umount flock unshare setpriv realpath; do
    command -v "$tool" >/dev/null || fail "$tool not found; run scripts/setup.sh as root"
  done
  [[ $mode == wine || -f "$build_dir/CTestTestfile.cmake" ]] || fail "no tests in $build_dir; build it first (scripts/build.sh mingw)"
  [[ "$root" != / ]] || fail "TAAU_WINE_CHROOT=$spelled names /"
  check_chroot_folders "$root" "$spelled"

  trap 'on_signal 130 SIGINT' INT
  trap 'on_signal 143 SIGTERM' TERM
  trap 'on_signal 129 SIGHUP' HUP

  # One run at a time per chroot: runs from other clones wait here, interruptibly.
  mkdir -p "$(dirname "$root")" || fail "cannot make $(dirname "$root")"
  exec 9>>"$root.lock" || fail "cannot open the lock $root.lock"
  if ! flock -n 9; then
    say "waiting for another run on $root"
    flock 9 &
    lock_wait_pid=$!
    wait "$lock_wait_pid" || fail "cannot lock $root.lock"
    lock_wait_pid=
  fi

  # unshare blocks SIGINT and SIGTERM while it waits, so this script stays in front to act on
  # them; setpriv makes unshare die with this script, and --kill-child its init with unshare.
  setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork --kill-child --mount-proc -- \
    bash "$self" --inside "$root" "$mode" "$build_dir" "$caller_dir" "$jobs" "$@" <&0 9>&- &
  run_pid=$!
  status=0
  wait "$run_pid" || status=$?
  run_pid=
  exit "$status"
}

# Only the namespace's init may run the inside: it is pid 1 there.
if [[ "${1:-}" == --inside && $$ == 1 ]]; then
  shift
  inside "$@"
  exit
fi

main "$@"
