# shellcheck shell=bash
# Sourced by the docs checks: the facility and priority names that the
# program itself accepts, asked of the built binary, so that the manual page
# and the completion are compared with what runs and not with a copy of a
# table.
#
# The program is asked about every name that anyone could expect: the names
# of <syslog.h>, every quoted word of the program's name table, and the names
# the manual page and the completion offer. A trailing "-m 9" is refused
# after the name was accepted (status 6), so nothing is ever started.

# candidate_names SOURCE_DIR: one name per line, sorted, unique.
candidate_names() {
    local source_dir=$1
    {
        if [ -r /usr/include/syslog.h ]; then
            sed -n '/^CODE \(prioritynames\|facilitynames\)/,/^  };/p' /usr/include/syslog.h |
                grep -o '{ *"[a-z0-9]*"' | grep -o '[a-z0-9]*'
        fi
        grep -ho '"[a-z][a-z0-9]*"' "$source_dir"/src/cli/*.cpp 2>/dev/null | tr -d '"'
        sed -n '/^\.Sh FACILITY AND PRIORITY NAMES/,/^\.Sh /p' "$source_dir/man/ravlet.8" |
            sed -n 's/^\.Cm \([a-z0-9]*\).*/\1/p'
        sed -n "/local \(facilities\|priorities\)='/,/'/p" "$source_dir/completions/ravlet" |
            sed "s/.*='//; s/'.*//" | tr -s ' ' '\n'
    } | sed '/^$/d' | sort -u
}

# accepted_names RAVLET facility|priority NAME...: the names the program
# accepts for -l or -s, one per line. Returns 1, with a message on standard
# error, when the program answers a name in a way that is neither.
accepted_names() {
    local ravlet=$1 kind=$2 option refused name status
    shift 2
    case $kind in
    facility) option=-l refused=5 ;;
    priority) option=-s refused=4 ;;
    *) return 1 ;;
    esac
    for name in "$@"; do
        "$ravlet" "$option" "$name" -m 9 true >/dev/null 2>&1 </dev/null
        status=$?
        if [ $status -eq 6 ]; then
            echo "$name"
        elif [ $status -ne $refused ]; then
            echo "ravlet $option $name -m 9 true exited $status, expected 6 or $refused" >&2
            return 1
        fi
    done
}
