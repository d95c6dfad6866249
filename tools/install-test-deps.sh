#!/bin/bash
# Installs, from Debian's packages, everything the build and the tests use.
# Does nothing when all of it is there already.
#
# usage: install-test-deps.sh [LOG]
# Prints one line; what apt-get and dpkg say goes to LOG (by default
# build/test-results/install.log), whose last lines are shown only when the
# installation fails.
#
# It waits for another package manager run (an unattended upgrade, say) to
# finish instead of failing on its lock. It starts and enables no service:
# the tests run a private rsyslogd of their own, so the system logger and
# the log rotation timer that the packages would set going stay off.
set -euo pipefail
log=$(realpath -m "${1:-$(dirname "$0")/../build/test-results/install.log}")
mkdir -p "$(dirname "$log")"
: >"$log"

packages=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format clang-tidy shellcheck git
    rsyslog logrotate mandoc valgrind gnuplot-nox
    python3 procps util-linux passwd bash-completion gzip strace
    debhelper dpkg-dev fakeroot lintian
    runit s6
)

missing=()
for package in "${packages[@]}"; do
    # Into a variable first: a grep -q in a pipeline under pipefail can fail
    # by the writer's SIGPIPE.
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=""
    if ! grep -q "ok installed" <<<"$status"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "== install: every package the tests need is there"
    exit 0
fi

failed() {
    echo "== install: failed; the last lines of $log:"
    tail -n 30 "$log"
    exit 1
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

# apt-get waits for dpkg's lock when told to, but not for the lock of the
# package lists or of the download directory: a step refused one of those
# is tried again, for as long as it would have waited for dpkg's.
lock_wait=600
apt_get() {
    local deadline=$((SECONDS + lock_wait)) attempt told=0
    attempt=$(mktemp)
    while :; do
        if $sudo env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" >"$attempt" 2>&1; then
            cat "$attempt" >>"$log"
            rm -f "$attempt"
            return 0
        fi
        cat "$attempt" >>"$log"
        if grep -q "Could not get lock\|Unable to lock" "$attempt" && [ $SECONDS -lt $deadline ]; then
            if [ $told -eq 0 ]; then
                echo "waiting for another package manager run to finish" >>"$log"
                told=1
            fi
            sleep 5
            continue
        fi
        rm -f "$attempt"
        return 1
    done
}

# A package starts its service on installation unless policy-rc.d refuses
# (exit status 101). One that is there already is the administrator's and
# is left as it is.
policy=/usr/sbin/policy-rc.d
made_policy=0
clean_up() {
    if [ $made_policy -eq 1 ]; then
        $sudo rm -f "$policy"
    fi
}
trap clean_up EXIT
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Left by install-test-deps.sh, which removes it: start no service.\nexit 101\n' |
        $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    made_policy=1
fi

# Installing a service also enables it (links under /etc/systemd/system or
# /etc/rc?.d), even where it cannot be started now, so that the next boot
# would start it. What this installation enabled is disabled again.
unit_links() {
    find /etc/systemd/system /etc/rc[0-6S].d -type l 2>/dev/null | sort
}
links_before=$(unit_links)

echo "installing: ${missing[*]}" >>"$log"
apt_get update -qq || failed
apt_get install -y -qq --no-install-recommends "${missing[@]}" || failed

new_links=$(comm -13 <(echo "$links_before") <(unit_links))
if [ -n "$new_links" ]; then
    units=$(for link in $new_links; do
        case "$link" in
        /etc/systemd/system/*) basename "$(readlink "$link")" ;;
        esac
    done | sort -u)
    scripts=$(for link in $new_links; do
        case "$link" in
        /etc/rc*) basename "$link" | sed 's/^[SK][0-9]*//' ;;
        esac
    done | sort -u)
    for unit in $units; do
        echo "not enabling $unit" >>"$log"
        $sudo deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
    done
    for script in $scripts; do
        echo "not enabling $script" >>"$log"
        $sudo update-rc.d "$script" disable >/dev/null 2>&1 || true
    done
    # Whatever is still linked (no helper for it) goes by hand.
    for link in $(comm -12 <(echo "$new_links") <(unit_links)); do
        case "$link" in
        /etc/systemd/system/*) $sudo rm -f "$link" ;;
        esac
    done
fi
echo "== install: ${#missing[@]} packages installed (${missing[*]}); log: $log"
