#!/bin/sh
# Builds the Debian package of this build tree with CPack and checks what a
# user installs: the files, and Depends naming the package of every shared
# library the program links.
#   package_test.sh <build dir> <scratch dir>
set -eu
build=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/tamberlo_0.6.2_*.deb) || fail "no package in $scratch"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$scratch/files"
printf '%s\n' ./usr/bin/tamberlo ./usr/share/bash-completion/completions/tamberlo \
    ./usr/share/man/man1/tamberlo.1 >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" || fail "package contents"

[ "$(dpkg-deb -f "$deb" Package)" = tamberlo ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 0.6.2 ] || fail "version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
has() { echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
has libfdk-aac2 || fail "Depends lacks libfdk-aac2: $depends"
has libc6 || fail "Depends lacks libc6: $depends"

# Each library the program needs comes from a package that Depends names
# (libflac12 once FLAC input is linked, libasan8 in a sanitizer build).
dpkg-deb -x "$deb" "$scratch/root"
program="$scratch/root/usr/bin/tamberlo"
for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|x86_64|64bit/ { print $NF; exit }')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
    [ -n "$path" ] || fail "$lib not found by ldconfig"
    real=$(readlink -f "$path")
    owner=$(dpkg -S "$real" 2>/dev/null || dpkg -S "$path" 2>/dev/null) || fail "no package owns $lib"
    pkg=$(echo "$owner" | sed -n '1s/:.*//p')
    has "$pkg" || fail "$lib comes from $pkg, which Depends does not name: $depends"
done
"$program" --version >/dev/null || fail "packaged program does not run"
rm -rf "$scratch"
