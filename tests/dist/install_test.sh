#!/bin/sh
# Installs the build into a scratch root as a user's "cmake --install" would
# and runs the installed program on a generated file.
#   install_test.sh <build dir> <source dir> <scratch dir>
set -eu
build=$1 source=$2 scratch=$3
root="$scratch/root"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix /usr >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; fail "cmake --install"; }

# Exactly the three files, where a system looks for them.
(cd "$root" && find . -type f | sort) >"$scratch/files"
printf '%s\n' ./usr/bin/tamberlo ./usr/share/bash-completion/completions/tamberlo \
    ./usr/share/man/man1/tamberlo.1 >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" || fail "installed files"
[ -x "$root/usr/bin/tamberlo" ] || fail "program not executable"
cmp "$source/doc/tamberlo.1" "$root/usr/share/man/man1/tamberlo.1" || fail "man page differs"
cmp "$source/doc/bash-completion/tamberlo" "$root/usr/share/bash-completion/completions/tamberlo" ||
    fail "completion differs"

program="$root/usr/bin/tamberlo"
version=$("$program" --version) || fail "--version exit status $?"
[ "$(echo "$version" | sed -n 1p)" = "tamberlo 0.6.2" ] || fail "--version said: $version"
echo "$version" | sed -n 2p | grep -Eq '^libfdk-aac [0-9]+\.[0-9]+\.[0-9]+$' ||
    fail "--version said: $version"

# Three seconds of stereo, encoded from another directory by the installed
# program under its installed name, the output named after the input.
ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:duration=3" -ac 2 "$scratch/tone.wav"
mkdir -p "$scratch/out"
(cd "$scratch/out" && PATH="$root/usr/bin:$PATH" tamberlo -S -b 96 ../tone.wav) ||
    fail "encode exit status $?"
probe=$(ffprobe -v error -select_streams a:0 \
    -show_entries stream=codec_name,channels,sample_rate:format=duration -of default=nw=1 \
    "$scratch/out/tone.m4a") || fail "ffprobe cannot read the output"
echo "$probe" | grep -qx 'codec_name=aac' || fail "not AAC: $probe"
echo "$probe" | grep -qx 'channels=2' || fail "channels: $probe"
echo "$probe" | grep -qx 'sample_rate=44100' || fail "rate: $probe"
duration=$(echo "$probe" | sed -n 's/^duration=//p')
awk -v d="$duration" 'BEGIN { exit !(d > 2.95 && d < 3.1) }' || fail "duration $duration"
rm -rf "$scratch"
echo "installed program encodes: $probe" | tr '\n' ' '
echo
