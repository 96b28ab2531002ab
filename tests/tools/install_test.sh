#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it from there as the README says: taau
# --version and taau run from PREFIX/bin, import orx_taau with
# PYTHONPATH=PREFIX/lib/python3/dist-packages. Every library they load is the prefix's own, and
# their numbers are the build tree's.
#   install_test.sh CMAKE BUILD_DIR VERSION
set -euo pipefail
cmake=$1
build=$(realpath "$2")
version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
plugin=$prefix/lib/orx_taau_ops/orx_taau_ops.qvx_plugin.so
site=$prefix/lib/python3/dist-packages

echo "taau --version:"
"$prefix/bin/taau" --version | tee "$tmp/version.txt"
[[ $(head -n 1 "$tmp/version.txt") =~ ^taau\ $version\ \(git\ [0-9a-f]{12}(-dirty)?\)$ ]] ||
  fail "the first line is not 'taau $version (git <revision>)'"
grep -qx "element types: float32 (100), float16 (101)" "$tmp/version.txt" || fail "no element types line"
grep -qx "plug-in: $plugin" "$tmp/version.txt" || fail "taau does not find the installed plug-in $plugin"

# Inputs made here; the build tree's taau gives the numbers to match.
cd "$tmp"
/usr/bin/python3 - <<'PY'
import numpy as np
rng = np.random.default_rng(7)
np.save("color.npy", rng.random((1, 3, 18, 30), dtype=np.float32))
np.save("jitter.npy", np.array([0.3125, -0.1875], dtype=np.float32))
PY
"$build/tools/taau" run upsample color.npy jitter.npy --out expected >/dev/null

LD_DEBUG=files "$prefix/bin/taau" run upsample color.npy jitter.npy --out out >/dev/null 2>"$tmp/loads.txt" ||
  { cat "$tmp/loads.txt"; fail "the installed taau run failed"; }
for name in upsampled_color.npy temporal_weight.npy; do
  cmp -s "out/$name" "expected/$name" || fail "the installed taau wrote another $name than the build's"
done
ours=$(grep -oE 'calling init: [^ ]*(qvx_plugin|d3d12_standin)[^ ]*' "$tmp/loads.txt" | awk '{print $3}' |
       xargs -r realpath -m | sort -u)
echo "taau run loaded: $(tr '\n' ' ' <<<"$ours")"
[[ $(wc -l <<<"$ours") -eq 2 ]] || fail "expected the plug-in and the stand-in to be loaded, got: $ours"
while read -r loaded; do
  [[ $loaded == "$(realpath "$prefix")/lib/orx_taau_ops/"* ]] || fail "the installed taau loaded $loaded"
done <<<"$ours"

PYTHONPATH=$site PREFIX=$prefix VERSION=$version /usr/bin/python3 - <<'PY'
import os
import numpy as np
import orx_taau

prefix, site = os.environ["PREFIX"], os.environ["PYTHONPATH"]
assert orx_taau.__version__ == os.environ["VERSION"], orx_taau.__version__
assert orx_taau.__file__.startswith(site + "/orx_taau/"), orx_taau.__file__
assert orx_taau.PLUGIN_PATH == site + "/orx_taau/orx_taau_ops.qvx_plugin.so", orx_taau.PLUGIN_PATH
session = orx_taau.Session()  # kept, so that its plug-in stays loaded for the check below
up, weight = session.upsample(np.load("color.npy"), np.load("jitter.npy"))
assert np.array_equal(up, np.load("expected/upsampled_color.npy"))
assert np.array_equal(weight, np.load("expected/temporal_weight.npy"))
with open("/proc/self/maps") as maps:
    ours = {os.path.realpath(line.split()[-1]) for line in maps if "orx_taau" in line or "d3d12_standin" in line}
outside = sorted(p for p in ours if not p.startswith(os.path.realpath(prefix) + "/"))
assert any(p.endswith("qvx_plugin.so") for p in ours) and any("d3d12_standin" in p for p in ours), ours
assert not outside, f"loaded from outside the prefix: {outside}"
print("import orx_taau:", orx_taau.__version__, orx_taau.__file__)
PY

# The notices of what the installed files link or carry, as Debian gives them.
notices=$prefix/share/doc/orx_taau_ops/THIRD_PARTY_NOTICES.txt
for package in libopenexr-dev libimath-dev nlohmann-json3-dev libstb-dev pybind11-dev libshaderc-dev; do
  grep -q "^from the Debian package $package " "$notices" || fail "$notices has no section for $package"
done

# No installed file points back into the build tree.
while read -r elf; do
  if readelf -d "$elf" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$elf keeps a run path into the build tree"
  fi
done < <(find "$prefix" -type f \( -name '*.so' -o -path '*/bin/*' \))
echo "install test: passed"
