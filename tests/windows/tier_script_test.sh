#!/usr/bin/env bash
# Tests of scripts/windows_tier.sh as its callers use it: which chroot folders it refuses (fake
# folders, left as they were), one run at a time whatever path names the chroot, calling it from
# any folder, what reaches Wine's environment, vkd3d's warnings failing a program, and SIGKILL,
# SIGTERM and SIGINT in the middle of ctest. Needs root and the mingw build; the real runs use
# the tier's chroot (TAAU_WINE_CHROOT, as the tier), waiting for its lock like any run.
#   tier_script_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
clone=$PWD
tier=$clone/scripts/windows_tier.sh
chroot_dir=$(realpath -m "${TAAU_WINE_CHROOT:-/var/cache/orx-taau/wine-trixie}")
scratch=$(mktemp -d)
tmp_clone=
failures=0
started=()

cleanup() {
  local pid
  # Only the tier runs this test started; each takes what it started with it.
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf --one-file-system "$scratch"
  [[ -z "$tmp_clone" ]] || rm -rf --one-file-system "$tmp_clone"
}
trap cleanup EXIT

pass() { echo "tier script test: ok: $*"; }
failed() {
  echo "tier script test: FAILED: $*" >&2
  failures=$((failures + 1))
}

# The files below a folder, with their sizes, times and contents.
snapshot() {
  (cd "$1" && find . -printf '%p %y %s %T@ %l\n' | sort && find . -type f -exec md5sum {} + | sort)
}

# Starts a tier run in the background as a caller would (SIGINT not ignored): start_run NAME
# DIR ENV... -- ARGS...; its output goes to $scratch/NAME.out and its pid to pid[NAME].
declare -A pid
start_run() {
  local name=$1 dir=$2
  shift 2
  local env=()
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  : >"$scratch/$name.out"
  (cd "$dir" && exec env --default-signal=INT "${env[@]}" bash "$tier" "$@") >"$scratch/$name.out" 2>&1 &
  pid[$name]=$!
  started+=("$!")
}

# Waits up to SECONDS for a line of NAME's output matching the regular expression.
wait_for_output() {
  local name=$1 pattern=$2 seconds=$3 waited=0
  until grep -qE -- "$pattern" "$scratch/$name.out"; do
    kill -0 "${pid[$name]}" 2>/dev/null || { grep -qE -- "$pattern" "$scratch/$name.out"; return; }
    ((waited < seconds * 20)) || return 1
    sleep 0.05
    waited=$((waited + 1))
  done
}

# Waits up to SECONDS for NAME to end; sets rc. Returns 1 if it is still running.
wait_for_end() {
  local name=$1 seconds=$2 waited=0
  while kill -0 "${pid[$name]}" 2>/dev/null; do
    ((waited < seconds * 20)) || return 1
    sleep 0.05
    waited=$((waited + 1))
  done
  rc=0
  wait "${pid[$name]}" 2>/dev/null || rc=$?
}

# PID's descendants, as "pid starttime" lines.
descendants() {
  local children child
  children=$(cat /proc/"$1"/task/*/children 2>/dev/null) || true
  for child in $children; do
    echo "$child $(start_time "$child")"
    descendants "$child"
  done
}
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}
state_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  echo "${stat%% *}"
}

# The lines of "pid starttime" in $1 whose process still runs (a zombie has ended).
still_running() {
  local p t
  while read -r p t; do
    [[ -n "$p" && "$(start_time "$p")" == "$t" && "$(state_of "$p")" != Z ]] &&
      echo "$p $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")"
  done <<<"$1"
  return 0
}

# The PID namespaces of the processes in $1 other than this script's own.
pid_namespaces() {
  local p t own
  own=$(readlink /proc/self/ns/pid)
  while read -r p t; do
    [[ -n "$p" ]] && readlink "/proc/$p/ns/pid" 2>/dev/null
  done <<<"$1" | grep -vxF "$own" | sort -u || true
}

# The processes in any of the PID namespaces listed in $1.
in_namespaces() {
  local link
  [[ -n "$1" ]] || return 0
  for link in /proc/[0-9]*/ns/pid; do
    grep -qxF -- "$(readlink "$link" 2>/dev/null)" <<<"$1" && echo "${link%/ns/pid}"
  done
  return 0
}

# Mount points, in any process's view, of this clone's bind inside the chroot: only a run from
# this clone makes them.
clone_mounts() {
  cat /proc/[0-9]*/mountinfo 2>/dev/null | awk -v d="$chroot_dir$clone" '$5 == d || index($5, d "/") == 1' | sort -u
}

[[ $(id -u) -eq 0 ]] || { echo "tier script test: needs root, as the Windows tier does" >&2; exit 1; }

# --- Chroot folders the script did not make: refused, named, left exactly as they were. ---
fake=$scratch/fake
while IFS='|' read -r case spelling expected; do
  rm -rf "$fake" && mkdir -p "$fake"
  case $case in
    foreign | foreign-slash | foreign-symlink)
      mkdir -p "$fake/data/sub" && echo keep >"$fake/data/file" && echo keep >"$fake/data/sub/file"
      ln -s "$fake/data" "$fake/link" ;;
    debootstrapped)  # a chroot of someone else's, without the tier's package marker
      mkdir -p "$fake/data/usr/bin" "$fake/data/etc/apt" && echo '#!/bin/sh' >"$fake/data/usr/bin/env"
      chmod +x "$fake/data/usr/bin/env" ;;
    file) echo keep >"$fake/data" ;;
    partial) mkdir -p "$fake/data.partial" && echo keep >"$fake/data.partial/file" ;;
  esac
  before=$(snapshot "$fake")
  out=$(cd "$clone" && TAAU_WINE_CHROOT="$fake/$spelling" timeout -s KILL 60 bash "$tier" wine cmd /c exit 0 2>&1) &&
    status=0 || status=$?
  if [[ $status -ne 1 || "$out" != *"${expected//@/$fake}"* ]]; then
    failed "$case: TAAU_WINE_CHROOT=$spelling gave status $status and: $out"
  elif [[ "$(snapshot "$fake")" != "$before" ]]; then
    failed "$case: the folder changed: $(diff <(echo "$before") <(snapshot "$fake") || true)"
  else
    pass "$case refused, untouched: $out"
  fi
done <<'EOF'
foreign|data|@/data is not empty and is not a chroot this script made; nothing in it was touched
foreign-slash|data/|@/data is not empty and is not a chroot this script made
foreign-symlink|link|@/data is not empty and is not a chroot this script made
debootstrapped|data|@/data is not empty and is not a chroot this script made
file|data|@/data exists and is not a folder
partial|data|@/data.partial is in the way of making the chroot and was not made by this script
EOF

# --- One lock per chroot, whatever the spelling: the one the script's earlier versions take.
# Held here as such a run holds it; runs by three spellings wait, say so, and stop at SIGTERM. ---
locked=$scratch/locked
mkdir -p "$locked/real" "$locked/sub"
echo complete >"$locked/real/.orx-taau-chroot"
ln -s "$locked/real" "$locked/link"
exec 8>>"$locked/real.lock"
flock 8
n=0
for spelling in "$locked/real/" "$locked/link" "$locked/sub/../real"; do
  n=$((n + 1))
  start_run "wait$n" "$clone" TAAU_WINE_CHROOT="$spelling" -- wine cmd /c exit 0
done
for i in 1 2 3; do
  if ! wait_for_output "wait$i" "^windows tier: waiting for another run on $locked/real\$" 10; then
    failed "lock: run $i did not say that it waits: $(cat "$scratch/wait$i.out")"
    continue
  fi
  left=$(descendants "${pid[wait$i]}")
  kill -TERM "${pid[wait$i]}"
  if ! wait_for_end "wait$i" 5; then
    failed "lock: waiting run $i still running 5 s after SIGTERM"
  elif [[ $rc -ne 143 || -n "$(still_running "$left")" ]]; then
    failed "lock: waiting run $i ended with $rc, leaving: $(still_running "$left")"
  else
    pass "lock: run $i waited on $locked/real.lock and stopped at SIGTERM (143)"
  fi
done
exec 8>&-
stray=$(cd "$locked" && find . -name '*.lock' ! -path ./real.lock)
if [[ -z "$stray" ]]; then pass "lock: no lock file but $locked/real.lock"; else failed "lock: lock files made: $stray"; fi

# --- vkd3d's warnings, through wine.sh with a stand-in wine that prints what vkd3d prints. ---
mkdir -p "$scratch/bin"
cat >"$scratch/bin/wine" <<'EOF'
#!/bin/sh
echo "output of $1"
echo "vkd3d:0128:warn:vkd3d_init_device_caps Tiled resources are not implemented yet." >&2
echo "vkd3d:0128:warn:vkd3d_time_domains_init Found no acceptable host time domain. Calibrated timestamps will not be available." >&2
echo "an error message of $1" >&2
[ "$1" = clean ] || echo "vkd3d:0128:warn:spirv_compiler_emit_cbv_declaration Constant buffer size 32 exceeds push constant size 28." >&2
exit "$2"
EOF
chmod +x "$scratch/bin/wine"
while IFS='|' read -r program status_in status_out warned; do
  out=$(PATH="$scratch/bin:$PATH" TAAU_WINDOWS_TIER=1 bash tests/windows/wine.sh "$program" "$status_in" 2>&1) &&
    status=0 || status=$?
  warning="wine.sh: FAILED: vkd3d warned about our use of D3D12 in $program $status_in:
  warn: spirv_compiler_emit_cbv_declaration Constant buffer size 32 exceeds push constant size 28."
  if [[ $status -ne $status_out || "$out" != *"output of $program"* || "$out" != *"an error message of $program"* ||
        "$out" == *"Tiled resources"* || "$out" == *"host time domain"* ]] ||
     { [[ $warned == yes ]] && [[ "$out" != *"$warning"* ]]; } ||
     { [[ $warned == no ]] && [[ "$out" == *FAILED* ]]; }; then
    failed "wine.sh $program $status_in: status $status, output: $out"
  else
    pass "wine.sh $program exiting $status_in: status $status_out$([[ $warned == yes ]] && echo ", the warning named")"
  fi
done <<'EOF'
clean|0|0|no
clean|3|3|no
warned.exe|0|1|yes
warned.exe|5|5|yes
EOF

# --- Real runs. Each waits for the lock, then is timed from the moment it has it. ---
real_run() {  # real_run NAME DIR ENV... -- ARGS...: runs one to its end, sets rc and out
  start_run "$@"
  if ! wait_for_output "$1" '^windows tier: wine-' 1800 || ! wait_for_end "$1" 120; then
    failed "$1: did not get going or did not end: $(cat "$scratch/$1.out")"
    kill -KILL "${pid[$1]}" 2>/dev/null || true
    rc=-1
  fi
  out=$(cat "$scratch/$1.out")
}

# From the clone, a subfolder of it and a folder outside it; a program by a path relative to
# the folder it runs in; ctest's own arguments.
while IFS='|' read -r name dir expected args; do
  read -ra argv <<<"$args"
  real_run "$name" "$dir" TAAU_JOBS=1 -- "${argv[@]}"
  if [[ $rc -eq 0 && "$out" == *"$expected"* ]]; then
    pass "$name: windows_tier.sh $args from $dir"
  else
    failed "$name: windows_tier.sh $args from $dir: status $rc, output: $out"
  fi
done <<EOF
from-clone|$clone|tier says hello|wine cmd /c echo tier says hello
from-subfolder|$clone/tests|tier says hello|wine cmd /c echo tier says hello
program-from-subfolder|$clone/build/mingw|taau compare A.npy B.npy|wine tools/taau.exe --help
program-from-outside|$scratch|taau compare A.npy B.npy|wine build/mingw/tools/taau.exe --help
ctest-arguments|$clone/tests|100% tests passed, 0 tests failed out of 1|-R ^windows\.dll_exports_and_imports\$
EOF

# A clone under /tmp, where newcomers often clone: the run's own /tmp inside the chroot must not
# hide it. The scripts are all a `wine` run needs of the clone.
tmp_clone=$(mktemp -d /tmp/tier-script-clone.XXXXXX)
mkdir -p "$tmp_clone/scripts" "$tmp_clone/tests/windows"
cp "$tier" "$tmp_clone/scripts/"
cp "$clone/tests/windows/wine.sh" "$tmp_clone/tests/windows/"
tier=$tmp_clone/scripts/windows_tier.sh real_run clone-in-tmp "$tmp_clone/tests" -- \
  wine cmd /c echo tier runs from a clone in /tmp
if [[ $rc -eq 0 && "$out" == *"tier runs from a clone in /tmp"* ]]; then
  pass "clone in /tmp: windows_tier.sh wine from $tmp_clone/tests"
else
  failed "clone in /tmp: status $rc, output: $out"
fi

# Only LP_NUM_THREADS and MESA_SHADER_CACHE_DISABLE of the caller's environment reach Wine.
for threads in 3 unset; do
  env=(TAAU_TIER_TEST_UNNAMED=1)
  [[ $threads == unset ]] || env+=(LP_NUM_THREADS="$threads" MESA_SHADER_CACHE_DISABLE=true)
  real_run "env-$threads" "$clone" "${env[@]}" -- wine cmd /c set
  seen=$(grep -E '^(LP_NUM_THREADS|MESA_SHADER_CACHE_DISABLE|TAAU_TIER_TEST_UNNAMED)=' <<<"$out" | tr -d '\r' |
         paste -sd ' ' || true)
  wanted=$([[ $threads == unset ]] || echo "LP_NUM_THREADS=$threads MESA_SHADER_CACHE_DISABLE=true")
  if [[ $rc -eq 0 && "$seen" == "$wanted" ]]; then
    pass "environment with LP_NUM_THREADS $threads: Wine sees '${seen}'"
  else
    failed "environment with LP_NUM_THREADS $threads: status $rc, Wine sees: $seen"
  fi
done

# Two runs, the chroot named with a trailing slash and through a symlink: the second waits for
# the first, which ends on its own.
ln -s "$chroot_dir" "$scratch/chroot-link"
start_run first "$clone" TAAU_WINE_CHROOT="$chroot_dir/" TAAU_JOBS=1 -- -R '^windows\.UnjitterColorGpu\.FullHdFrame$'
if wait_for_output first '^windows tier: wine-' 1800; then
  real_run second "$clone" TAAU_WINE_CHROOT="$scratch/chroot-link" -- wine cmd /c echo second
  second_rc=$rc
  wait_for_end first 120 || rc=-1
  if [[ $rc -eq 0 && $second_rc -eq 0 && "$out" == *"windows tier: waiting for another run on $chroot_dir"* &&
        "$out" == *second* ]]; then
    pass "two spellings of $chroot_dir: the second run waited, both passed"
  else
    failed "two spellings: first ended $rc: $(cat "$scratch/first.out"); second ended $second_rc: $out"
  fi
else
  failed "two spellings: the first run did not get going: $(cat "$scratch/first.out")"
fi

# SIGKILL, SIGTERM and SIGINT while ctest runs a test: the script ends at once (SIGKILL: by
# definition) and nothing it started is left, no process and no mount.
while IFS='|' read -r signal status_out; do
  name=signal-$signal
  start_run "$name" "$clone" TAAU_JOBS=1 -- -R '^windows\.UpsampleGpu\.'
  if ! wait_for_output "$name" '^windows tier: wine-' 1800; then
    failed "$signal: the run did not get going: $(cat "$scratch/$name.out")"
    continue
  fi
  left=
  for _ in $(seq 1200); do  # up to a minute for the first test program to start
    left=$(descendants "${pid[$name]}")
    grep -q 'windows_gpu_tests\.exe' <<<"$(still_running "$left")" && break
    sleep 0.05
  done
  if ! grep -q 'windows_gpu_tests\.exe' <<<"$(still_running "$left")"; then
    failed "$signal: no test program started: $(cat "$scratch/$name.out"); running: $(still_running "$left")"
    kill -KILL "${pid[$name]}"
    continue
  fi
  namespaces=$(pid_namespaces "$left")
  [[ -n "$namespaces" ]] || failed "$signal: the run has no PID namespace of its own"
  [[ -n "$(clone_mounts)" ]] || failed "$signal: the clone's mount inside the chroot is not visible"
  signalled=$(date +%s%N)
  kill "-$signal" "${pid[$name]}"
  if ! wait_for_end "$name" 5 2>/dev/null; then  # no notice of the job killed
    failed "$signal: the script still runs 5 s after $signal"
    kill -KILL "${pid[$name]}"
    continue
  fi
  ended_ms=$((($(date +%s%N) - signalled) / 1000000))
  # SIGKILL leaves the script no time: what it started goes with it, a moment later. After
  # SIGINT or SIGTERM a process of the run may still be in its exit (its memory released, not
  # yet a zombie) on a loaded machine: it too gets a moment to go.
  for _ in $(seq 40); do
    [[ -n "$(still_running "$left")$(in_namespaces "$namespaces")$(clone_mounts)" ]] || break
    sleep 0.05
  done
  leftover="$(still_running "$left")$(in_namespaces "$namespaces")"
  if [[ $rc -ne $status_out || -n "$leftover" || -n "$(clone_mounts)" ]]; then
    failed "$signal: status $rc; left running: $leftover; mounts left: $(clone_mounts)"
  else
    pass "$signal during ctest: status $rc after $ended_ms ms, none of its $(wc -l <<<"$left") processes and no mount left"
  fi
done <<'EOF'
KILL|137
TERM|143
INT|130
EOF

if ((failures)); then
  echo "tier script test: $failures FAILED" >&2
  exit 1
fi
echo "tier script test: all passed"
