#!/usr/bin/env bash
# Makes the Windows archive with cpack from the mingw build and checks what it holds: exactly the
# DLL, taau.exe, the README, the CHANGELOG and THIRD_PARTY_NOTICES.txt in one folder named after
# the version, the binaries as built, and the notices carrying the licence texts Debian installs
# for MinGW's runtime (libstdc++, libgcc, winpthreads), nlohmann-json and stb; no binary holds
# the build folder's path.
#   check_archive.sh CPACK BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
cpack=$1
build=$2
source_dir=$3
version=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
folder=orx_taau_ops-$version-win64
archive=$tmp/$folder.zip
[[ -f $archive ]] || fail "cpack made no $folder.zip: $(ls "$tmp")"

echo "$folder.zip:"
cmake -E tar tf "$archive" | sort | tee "$tmp/list.txt"
expected=$(printf '%s\n' CHANGELOG.md README.md THIRD_PARTY_NOTICES.txt orx_taau_ops.qvx_plugin.dll taau.exe |
           sed "s|^|$folder/|" | sort)
[[ $(cat "$tmp/list.txt") == "$expected" ]] || fail "the archive does not hold exactly: $(tr '\n' ' ' <<<"$expected")"

mkdir "$tmp/unpacked"
(cd "$tmp/unpacked" && cmake -E tar xf "$archive")
unpacked=$tmp/unpacked/$folder
cmp -s "$unpacked/orx_taau_ops.qvx_plugin.dll" "$build/orx_taau_ops.qvx_plugin.dll" || fail "the archive's DLL is not the build's"
cmp -s "$unpacked/taau.exe" "$build/tools/taau.exe" || fail "the archive's taau.exe is not the build's"
cmp -s "$unpacked/README.md" "$source_dir/README.md" || fail "the archive's README is not the tree's"
# A shipped binary names no folder of the build machine (taau.exe finds the DLL beside itself).
for binary in orx_taau_ops.qvx_plugin.dll taau.exe; do
  ! grep -qaF -e "$(realpath "$build")" -e "$build" "$unpacked/$binary" || fail "the archive's $binary holds the build folder's path"
done

notices=$unpacked/THIRD_PARTY_NOTICES.txt
head -n 1 "$notices" | grep -qx "Third-party notices of orx_taau_ops $version" || fail "the notices do not name the version"
for package in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev nlohmann-json3-dev libstb-dev; do
  grep -q "from the Debian package $package " "$notices" || fail "the notices have no section for $package"
  # The whole copyright file, as Debian installs it.
  python3 -c 'import sys; sys.exit(open(sys.argv[2]).read() not in open(sys.argv[1]).read())' \
    "$notices" "/usr/share/doc/$package/copyright" || fail "the notices do not hold /usr/share/doc/$package/copyright"
done
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$notices" || fail "the notices lack libgcc's and libstdc++'s runtime exception"
grep -q "winpthreads" "$notices" || fail "the notices do not cover winpthreads"
echo "archive test: passed"
