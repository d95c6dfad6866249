#!/bin/bash
# The manual page against the program: its synopsis is the usage text, and
# every option, facility and priority name and exit status the code knows
# is documented.
set -uo pipefail
source_dir=$1
ravlet=$2
page=$source_dir/man/ravlet.8
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The usage text as a list of words, the way the synopsis renders it.
usage=$("$ravlet" 2>&1 >/dev/null)
[ -n "$usage" ] || fail "no usage text from $ravlet"
usage_words=$(echo "$usage" | sed -e '1s/^usage: ravlet//' | tr -s ' \n' '\n\n' | sed '/^$/d')

# The synopsis from the page source: .Op Fl x Ar arg -> [-x arg].
synopsis_words=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh /p' "$page" | sed -n \
    -e 's/^\.Op Fl \([A-Za-z]*\) Ar \(.*\)$/[-\1 \2]/p' \
    -e 's/^\.Op Fl \([A-Za-z]*\)$/[-\1]/p' \
    -e 's/^\.Ar \(.*\)$/\1/p' | tr -s ' ' '\n')
if [ "$usage_words" != "$synopsis_words" ]; then
    fail "synopsis differs from the usage text"
    diff <(echo "$usage_words") <(echo "$synopsis_words")
fi

# Every option letter in the usage text has its entry in the option list.
letters=$(echo "$usage" | grep -o '\[-[A-Za-z]*' | sed 's/\[-//' | fold -w1)
[ -n "$letters" ] || fail "no option letters found in the usage text"
for letter in $letters; do
    grep -q "^\.It Fl $letter\( \|$\)" "$page" || fail "option -$letter is not documented"
done

# Facility and priority names, as the lookup tables hold them.
names_source=$source_dir/src/cli/syslog_names.cpp
table_names() {
    sed -n "/$1\[\] = {/,/};/p" "$names_source" | grep -o '{"[a-z0-9]*"' | tr -d '{"'
}
names_section=$(sed -n '/^\.Sh FACILITY AND PRIORITY NAMES/,/^\.Sh /p' "$page")
for table in facility_names priority_names; do
    names=$(table_names $table)
    [ "$(echo "$names" | wc -w)" -ge 10 ] || fail "could not read $table from $names_source"
    for name in $names; do
        grep -q "^\.Cm $name\( \|$\)" <<<"$names_section" || fail "name $name ($table) is not documented"
    done
done

# Exit statuses: 0 and every value the code defines.
statuses="0 $(grep -o '= [0-9]*,' "$source_dir/src/exit_status.h" | tr -dc '0-9\n')"
status_section=$(sed -n '/^\.Sh EXIT STATUS/,/^\.Sh /p' "$page")
for status in $statuses; do
    grep -q "^\.It $status$" <<<"$status_section" || fail "exit status $status is not documented"
done

# The sections a reader looks for.
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' SIGNALS FILES EXAMPLES 'LOG ROTATION'; do
    grep -q "^\.Sh $section$" "$page" || fail "no section $section"
done
grep -q '^Type=forking$' "$page" || fail "no systemd unit with Type=forking in the examples"
grep -q '^PIDFile=' "$page" || fail "no PIDFile= in the systemd example"
grep -q 'postrotate' "$page" || fail "no logrotate stanza in the examples"

if [ $failures -ne 0 ]; then
    exit 1
fi
echo "manual page matches the program"
