#!/bin/bash
# Drives the bash completion the way bash does on <Tab>: sets COMP_WORDS and
# COMP_CWORD, calls the completion function and compares COMPREPLY.
# With "with-bash-completion" it loads bash-completion first, so that the
# command's own completion takes over after the command word.
set -uo pipefail
source_dir=$(realpath "$1")
ravlet=$(realpath "$2")
mode=${3:-plain}

if [ "$mode" = with-bash-completion ]; then
    if [ ! -r /usr/share/bash-completion/bash_completion ]; then
        echo "SKIP: bash-completion is not installed (Debian package bash-completion)"
        exit 77
    fi
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
fi
# shellcheck disable=SC1091
source "$source_dir/completions/ravlet"
complete -p ravlet >/dev/null || { echo "FAIL: no completion registered for ravlet"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch foo.log foo.pid bar.txt -- -data

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Completes the words given (the last one is the word under the cursor) and
# prints the candidates sorted, one per line.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    # compopt complains outside a real completion; the candidates are what counts.
    _ravlet ravlet "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

# expect_exactly "expected words" words...
expect_exactly() {
    local expected got
    expected=$(printf '%s\n' $1 | sort)
    shift
    got=$(complete_words "$@")
    [ "$got" = "$expected" ] || fail "'$*': expected [$(echo $expected)], got [$(echo $got)]"
}

# expect_including "words" words...: each of the words is among the candidates.
expect_including() {
    local wanted=$1 got word
    shift
    got=$(complete_words "$@")
    for word in $wanted; do
        grep -qxF -- "$word" <<<"$got" || fail "'$*': no $word among [$(echo $got | cut -c1-200)]"
    done
}

# expect_none_of "words" words...: none of the words is among the candidates.
expect_none_of() {
    local unwanted=$1 got word
    shift
    got=$(complete_words "$@")
    for word in $unwanted; do
        if grep -qxF -- "$word" <<<"$got"; then
            fail "'$*': $word offered after the command"
        fi
    done
}

# What the program itself knows, so the completion cannot drift from it:
# the option letters of its usage text, the long options it answers, and
# the facility and priority names it accepts.
# shellcheck source=syslog_names.sh
source "$source_dir/tests/docs/syslog_names.sh"
usage=$("$ravlet" 2>&1 >/dev/null)
letter_options=$(echo "$usage" | grep -o '\[-[A-Za-z]*' | sed 's/\[-//' | fold -w1 | sed 's/^/-/')
[ "$(echo $letter_options | wc -w)" -eq 23 ] || fail "could not read the options from the usage text: $letter_options"
for option in -h --help --version; do
    "$ravlet" "$option" >/dev/null 2>&1 </dev/null || fail "the completion offers $option, which the program refuses"
done
options="-- -h --help --version $letter_options"
candidates=$(candidate_names "$source_dir")
# shellcheck disable=SC2086
facilities=$(accepted_names "$ravlet" facility $candidates) || fail "could not ask the program for its facilities"
# shellcheck disable=SC2086
priorities=$(accepted_names "$ravlet" priority $candidates) || fail "could not ask the program for its priorities"
[ "$(echo $facilities | wc -w)" -ge 10 ] || fail "the program accepts almost no facility: [$(echo $facilities)]"
[ "$(echo $priorities | wc -w)" -ge 5 ] || fail "the program accepts almost no priority: [$(echo $priorities)]"

if [ "$mode" = plain ]; then
    # Options and their arguments.
    expect_exactly "$options" ravlet -
    expect_exactly "$options" ravlet -r -p c.pid -
    expect_including "echo" ravlet --version ec
    expect_exactly "local0 local1 local2 local3 local4 local5 local6 local7" ravlet -l lo
    expect_exactly "warn warning" ravlet -s w
    expect_exactly "$facilities" ravlet -l ''
    expect_exactly "$priorities" ravlet -s ''
    expect_exactly "$facilities" ravlet -fHl ''
    expect_exactly "-llocal0 -llocal1 -llocal2 -llocal3 -llocal4 -llocal5 -llocal6 -llocal7" ravlet -llo
    expect_exactly "-fsnotice" ravlet -fsno
    expect_exactly "--help" ravlet --h
    expect_exactly "--version" ravlet --versi
    expect_exactly "-- --help --version" ravlet --
    expect_exactly "0 1 2 3" ravlet -m ''
    expect_exactly "foo.log foo.pid" ravlet -o fo
    expect_exactly "foo.log foo.pid" ravlet -c -p fo
    expect_exactly "foo.log foo.pid" ravlet -P fo
    expect_including "root" ravlet -u ro
    expect_exactly "" ravlet -T ''
    # A number of seconds, a descriptor: nothing to offer, and the word
    # after it is the command again.
    expect_exactly "" ravlet -N ''
    expect_exactly "" ravlet -r -B ''
    expect_exactly "" ravlet -F -U ''
    expect_including "echo" ravlet -N 10 -F -U 3 ec
    expect_including "echo" ravlet -rB8 ec
    # The command word: what can be run.
    expect_including "echo sleep" ravlet ''
    expect_including "echo" ravlet -r -o out.log ec
    expect_including "echo" ravlet -o sleep ec
    expect_including "echo" ravlet -fo sleep ec
    expect_including "echo" ravlet -- ec
    expect_none_of "$options" ravlet -- -
    # Past the command word the words are the command's: files, never the
    # options of ravlet.
    expect_exactly "-data" ravlet -r sleep -
    expect_exactly "-data" ravlet -l local0 -o out.log sleep 10 -
    expect_exactly "bar.txt" ravlet -r sleep ba
    expect_exactly "bar.txt" ravlet -- sleep ba
    expect_none_of "$options" ravlet -r -- sleep -
else
    # The command's own completion: cd offers directories only, kill its
    # signals and options, never ravlet's.
    mkdir subdir
    expect_exactly "subdir" ravlet -r cd ''
    expect_including "HUP TERM" ravlet -r kill -s ''
    expect_including "-HUP -TERM -l -s" ravlet -r kill -
    expect_none_of "-H -P -R -S -T -c -f -m -o -p -r -t -u" ravlet -r kill -
    # Before the command nothing changes.
    expect_exactly "warn warning" ravlet -s w
    expect_exactly "$options" ravlet -
fi

if [ $failures -ne 0 ]; then
    exit 1
fi
echo "completion: all cases pass ($mode)"
