#!/usr/bin/env bash
# The notices where a licence file is missing (a machine without Debian's, such as a Windows one)
# and where it is there, on a project of one target carrying stb's header: missing, configure and
# build go on and name the package, and install stops naming it, with nothing installed.
#   notices_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=$1
source_dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/empty" "$tmp/docs/libstb-dev"
echo "stb licence text" >"$tmp/docs/libstb-dev/copyright"

run() {  # run NAME DOC_DIR: configure, build and install into $tmp/NAME.*, each step's output in a log
  local name=$1 docs=$2
  "$cmake" -S "$source_dir/tests/tools/notices_fixture" -B "$tmp/$name.build" -DTAAU_SOURCE_DIR="$source_dir" \
    -DTAAU_NOTICES_DOC_DIR="$docs" >"$tmp/$name.configure.log" 2>&1 || { cat "$tmp/$name.configure.log"; fail "$name: configure"; }
  "$cmake" --build "$tmp/$name.build" >"$tmp/$name.build.log" 2>&1 || { cat "$tmp/$name.build.log"; fail "$name: build"; }
  "$cmake" --install "$tmp/$name.build" --prefix "$tmp/$name.prefix" >"$tmp/$name.install.log" 2>&1
}

# says LOG TEXT: the log holds TEXT, CMake's line breaks taken as spaces.
says() { tr -s ' \n' ' ' <"$1" | grep -qF "$2" || { cat "$1"; fail "$1 does not say: $2"; }; }

if run missing "$tmp/empty"; then fail "missing: install succeeded"; fi
why="THIRD_PARTY_NOTICES: no licence file for stb (stb_image_write) ($tmp/empty/libstb-dev/copyright, from the Debian package libstb-dev)"
says "$tmp/missing.configure.log" "$why; the build goes on without"
says "$tmp/missing.install.log" "$why: the notices cannot be written, so nothing is installed"
[[ ! -e $tmp/missing.prefix ]] || fail "missing: install copied $(ls -R "$tmp/missing.prefix")"

run present "$tmp/docs" || { cat "$tmp/present.install.log"; fail "present: install"; }
grep -q "^stb licence text$" "$tmp/present.prefix/THIRD_PARTY_NOTICES.txt" || fail "present: the notices lack the licence text"
echo "notices test: passed"
