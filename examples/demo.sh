#!/bin/bash
# Builds ravlet and runs it on an example: a command that prints a few lines
# under supervision, relayed into a log file, then stopped with SIGTERM; the
# command's last lines, written while it stops, are in the log too.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs, from Debian's packages: CMake 3.25 or later and g++
# with C++20 (Debian 12 has both), and make.
missing=()
for package in cmake g++ make; do
    # Into a variable first: a grep -q in a pipeline under pipefail can fail
    # by the writer's SIGPIPE.
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=""
    if ! grep -q "ok installed" <<<"$status"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -ne 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    echo "installing: ${missing[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

./build/demo/ravlet -f -P "$work/ravlet.pid" -p "$work/command.pid" -o "$work/output.log" \
    sh -c 'trap "echo stopping on SIGTERM; exit 0" TERM
           for i in 1 2 3; do echo "line $i from pid $$"; done
           echo "to stderr" >&2
           while :; do sleep 0.1; done'

echo "supervisor pid: $(cat "$work/ravlet.pid"), command pid: $(cat "$work/command.pid")"
echo "process title:  $(tr '\0' ' ' <"/proc/$(cat "$work/ravlet.pid")/cmdline")"
for _ in $(seq 100); do
    [ "$(wc -l <"$work/output.log")" -ge 4 ] && break
    sleep 0.05
done
echo "relayed output:"
sed 's/^/    /' "$work/output.log"

# The supervisor passes SIGTERM on, relays the command's last lines until
# the command has ended, and only then removes its pidfiles.
kill -TERM "$(cat "$work/ravlet.pid")"
for _ in $(seq 100); do
    [ -e "$work/ravlet.pid" ] || break
    sleep 0.05
done
echo "after SIGTERM:  pidfiles left: $(find "$work" -name '*.pid' | wc -l)"
echo "last line:      $(tail -n 1 "$work/output.log")"
