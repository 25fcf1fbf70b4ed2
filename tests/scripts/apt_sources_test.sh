#!/bin/sh
# scripts/enable-non-free over scratch apt directories: it extends the
# configured Debian sources with non-free, leaves everything else alone, is
# quiet and changes nothing on a second run, and adds no source of its own.
# Usage: apt_sources_test.sh <enable-non-free> <scratch directory>
set -u

tool=$1
base=$2
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A fresh apt directory named after the case.
new_case() {
    dir="$base/$1"
    rm -rf "$dir"
    mkdir -p "$dir/sources.list.d"
}

# Runs the tool on $dir; sets status and err.
run() {
    err=$(TAMBERLO_APT_DIR="$dir" sh "$tool" 2>&1 >/dev/null)
    status=$?
}

expect_file() {  # path, expected contents on stdin
    if ! printf '%s\n' "$(cat)" | cmp -s - "$1"; then
        fail "$case_name: $1 differs:"
        cat "$1" >&2
    fi
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "$case_name: exit status $status, expected $1 ($err)"
}

# Runs again and expects no change and no message.
expect_idempotent() {
    snapshot=$(cd "$dir" && find . -type f | sort | xargs cat)
    run
    expect_status 0
    [ -z "$err" ] || fail "$case_name: second run printed: $err"
    [ "$snapshot" = "$(cd "$dir" && find . -type f | sort | xargs cat)" ] ||
        fail "$case_name: second run changed the files"
}

# --- Debian 12's own deb822 file, and a third-party stanza beside it.
case_name=deb822
new_case deb822
cat >"$dir/sources.list.d/debian.sources" <<'EOF'
Types: deb deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# The security archive; components may come before the URI.
Types: deb
Components: main non-free-firmware
Suites: bookworm-security
URIs: http://security.debian.org/debian-security

Types: deb
URIs: https://download.docker.com/linux/debian
Suites: bookworm
Components: stable

Types: deb
URIs: http://ftp.de.debian.org/debian
Suites: bookworm-backports
Components: main
Enabled: no
EOF
chmod 640 "$dir/sources.list.d/debian.sources"
run
expect_status 0
case $err in *"added the non-free component to $dir/sources.list.d/debian.sources"*) ;;
    *) fail "deb822: no notice of the edit: $err" ;; esac
expect_file "$dir/sources.list.d/debian.sources" <<'EOF'
Types: deb deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# The security archive; components may come before the URI.
Types: deb
Components: main non-free-firmware non-free
Suites: bookworm-security
URIs: http://security.debian.org/debian-security

Types: deb
URIs: https://download.docker.com/linux/debian
Suites: bookworm
Components: stable

Types: deb
URIs: http://ftp.de.debian.org/debian
Suites: bookworm-backports
Components: main
Enabled: no
EOF
[ "$(stat -c %a "$dir/sources.list.d/debian.sources")" = 640 ] || fail "deb822: mode changed"
expect_idempotent

# --- One-line entries in sources.list and in a .list file.
case_name=one-line
new_case one-line
cat >"$dir/sources.list" <<'EOF'
# deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm main contrib
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main non-free-firmware
  deb http://deb.debian.org/debian bookworm-updates main # the point releases
deb https://download.docker.com/linux/debian bookworm stable
deb http://archive.ubuntu.com/ubuntu jammy main
EOF
cat >"$dir/sources.list.d/mirror.list" <<'EOF'
deb [ arch=amd64 ] http://ftp.de.debian.org/debian/ bookworm main contrib
EOF
run
expect_status 0
expect_file "$dir/sources.list" <<'EOF'
# deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm main non-free
deb-src http://deb.debian.org/debian bookworm main contrib non-free
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main non-free-firmware non-free
  deb http://deb.debian.org/debian bookworm-updates main non-free # the point releases
deb https://download.docker.com/linux/debian bookworm stable
deb http://archive.ubuntu.com/ubuntu jammy main
EOF
expect_file "$dir/sources.list.d/mirror.list" <<'EOF'
deb [ arch=amd64 ] http://ftp.de.debian.org/debian/ bookworm main contrib non-free
EOF
expect_idempotent

# --- Both forms already complete: nothing to do, nothing said.
case_name=complete
new_case complete
cat >"$dir/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main contrib non-free
EOF
cat >"$dir/sources.list" <<'EOF'
deb http://deb.debian.org/debian-security bookworm-security main non-free
EOF
snapshot_before=$(cat "$dir/sources.list.d/debian.sources" "$dir/sources.list")
run
expect_status 0
[ -z "$err" ] || fail "complete: printed: $err"
[ "$snapshot_before" = "$(cat "$dir/sources.list.d/debian.sources" "$dir/sources.list")" ] ||
    fail "complete: files changed"
expect_idempotent

# --- No Debian source at all: refused, and no source is made up.
for variant in empty commented third-party disabled; do
    case_name="none ($variant)"
    new_case "none-$variant"
    case $variant in
        commented)
            echo "# deb http://deb.debian.org/debian bookworm main" >"$dir/sources.list" ;;
        third-party)
            echo "deb https://download.docker.com/linux/debian bookworm stable" \
                >"$dir/sources.list.d/docker.list" ;;
        disabled)
            printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n' \
                >"$dir/sources.list.d/debian.sources" ;;
    esac
    before=$(cd "$dir" && find . | sort; find "$dir" -type f | sort | xargs cat 2>/dev/null)
    run
    expect_status 1
    case $err in *"no Debian package source"*) ;;
        *) fail "$case_name: no message: $err" ;; esac
    [ "$before" = "$(cd "$dir" && find . | sort; find "$dir" -type f | sort | xargs cat 2>/dev/null)" ] ||
        fail "$case_name: the apt directory changed"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "apt sources: all cases passed"
