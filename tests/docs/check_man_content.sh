#!/bin/bash
# The manual page against the program: its synopsis is the usage text, every
# option, facility and priority name and exit status the program knows is
# documented and nothing else, the documented messages are the program's,
# and the examples agree with themselves.
set -uo pipefail
source_dir=$1
ravlet=$(realpath "$2")
version=$3
page=$source_dir/man/ravlet.8
# shellcheck source=syslog_names.sh
source "$(dirname "$0")/syslog_names.sh"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

section() {
    sed -n "/^\.Sh $1\$/,/^\.Sh /p" "$page"
}

# The usage text as a list of words, the way the synopsis renders it.
usage=$("$ravlet" 2>&1 >/dev/null)
[ -n "$usage" ] || fail "no usage text from $ravlet"
letters_in_usage=$(echo "$usage" | grep -o '\[-[A-Za-z]*' | sed 's/\[-//' | fold -w1)
usage_words=$(echo "$usage" | sed -e '1s/^usage: ravlet//' | tr -s ' \n' '\n\n' | sed '/^$/d')

# The synopsis from the page source: .Op Fl x Ar arg -> [-x arg].
synopsis_words=$(section SYNOPSIS | sed -n \
    -e 's/^\.Op Fl \([A-Za-z]*\) Ar \([a-z_]*\) Ns Op \(.*\) Ns Ar \([a-z_]*\)$/[-\1 \2[\3\4]]/p' \
    -e 's/^\.Op Fl \([A-Za-z]*\) Ar \(.*\)$/[-\1 \2]/p' \
    -e 's/^\.Op Fl \([A-Za-z]*\)$/[-\1]/p' \
    -e 's/^\.Ar \(.*\)$/\1/p' | tr -s ' ' '\n')
if [ "$usage_words" != "$synopsis_words" ]; then
    fail "synopsis differs from the usage text"
    diff <(echo "$usage_words") <(echo "$synopsis_words")
fi

# --help and -h: the same help, on standard output, status 0, beginning with
# the usage text; every option it explains has its entry in the page.
usage_lines=$(echo "$usage" | wc -l)
for option in --help -h; do
    "$ravlet" "$option" >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 0 ] || fail "ravlet $option exited $status"
    [ "$(head -n "$usage_lines" "$work/out")" = "$usage" ] ||
        fail "ravlet $option printed [$(head -c 300 "$work/out")], which does not begin with the usage text"
    [ -s "$work/err" ] && fail "ravlet $option wrote to standard error: $(head -c 300 "$work/err")"
done
"$ravlet" -h >"$work/help-h" 2>/dev/null
"$ravlet" --help >"$work/help-long" 2>/dev/null
cmp -s "$work/help-h" "$work/help-long" || fail "-h and --help print different texts"
wide=$(awk 'length($0) > 80' "$work/help-long")
[ -n "$wide" ] && fail "the help has lines wider than 80 columns"
helped=$(sed -n 's/^  -\([A-Za-z]\)\( .*\)\{0,1\}$/\1/p' "$work/help-long")
[ "$(echo "$helped" | wc -w)" -eq "$(echo "$letters_in_usage" | wc -w)" ] ||
    fail "the help explains the options [$(echo $helped)], the usage has [$(echo $letters_in_usage)]"
for letter in $helped; do
    grep -q "^\.It Fl $letter\( \|$\)" "$page" || fail "option -$letter of the help is not documented"
done
grep -q 'man 8 ravlet' "$work/help-long" || fail "the help does not say where the manual page is"
# --version: the name and the project's version.
"$ravlet" --version >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 0 ] || fail "ravlet --version exited $status"
[ "$(cat "$work/out")" = "ravlet $version" ] || fail "ravlet --version printed [$(head -c 300 "$work/out")], expected [ravlet $version]"
grep -q '^\.It Fl h , Fl \\-help$' "$page" || fail "-h and --help are not documented"
grep -q '^\.It Fl \\-version$' "$page" || fail "--version is not documented"

# Every option letter in the usage text has its entry in the option list.
letters=$(echo "$usage" | grep -o '\[-[A-Za-z]*' | sed 's/\[-//' | fold -w1)
[ -n "$letters" ] || fail "no option letters found in the usage text"
for letter in $letters; do
    grep -q "^\.It Fl $letter\( \|$\)" "$page" || fail "option -$letter is not documented"
done

# Facility and priority names: the page lists exactly the names the program
# accepts, facilities in the first paragraph, priorities in the second.
names_section=$(section 'FACILITY AND PRIORITY NAMES')
documented_facilities=$(sed -n '1,/^\.Pp/p' <<<"$names_section" | sed -n 's/^\.Cm \([a-z0-9]*\).*/\1/p' | sort -u)
documented_priorities=$(sed -n '/^\.Pp/,$p' <<<"$names_section" | sed -n 's/^\.Cm \([a-z0-9]*\).*/\1/p' | sort -u)
# shellcheck disable=SC2046
candidates=$(candidate_names "$source_dir")
accepted_facilities=$(accepted_names "$ravlet" facility $candidates | sort -u) ||
    fail "could not ask the program for its facility names"
accepted_priorities=$(accepted_names "$ravlet" priority $candidates | sort -u) ||
    fail "could not ask the program for its priority names"
[ "$(echo "$accepted_facilities" | wc -w)" -ge 10 ] || fail "the program accepts almost no facility: [$(echo $accepted_facilities)]"
[ "$(echo "$accepted_priorities" | wc -w)" -ge 5 ] || fail "the program accepts almost no priority: [$(echo $accepted_priorities)]"
if [ "$documented_facilities" != "$accepted_facilities" ]; then
    fail "facility names: documented and accepted differ (< documented, > accepted)"
    diff <(echo "$documented_facilities") <(echo "$accepted_facilities")
fi
if [ "$documented_priorities" != "$accepted_priorities" ]; then
    fail "priority names: documented and accepted differ (< documented, > accepted)"
    diff <(echo "$documented_priorities") <(echo "$accepted_priorities")
fi

# Exit statuses: 0, every value the code defines, and the statuses the page
# promises for a command that cannot start and an unknown user.
statuses="0 8 126 127 $(grep -o '= [0-9]*,' "$source_dir/src/exit_status.h" | tr -dc '0-9\n')"
status_section=$(section 'EXIT STATUS')
for status in $statuses; do
    grep -q "^\.It $status$" <<<"$status_section" || fail "exit status $status is not documented"
done
grep -q '128 plus' <<<"$status_section" || fail "the supervisor's status for a command ended by a signal is not documented"

# The option refusals the page lists are the program's own messages, under
# the name the program was invoked as.
ln -s "$ravlet" "$work/other-name"
while IFS=$'\t' read -r message arguments; do
    grep -q "^\.It $message$" <<<"$(section DIAGNOSTICS)" || fail "message [$message] is not in DIAGNOSTICS"
    # shellcheck disable=SC2086
    "$work/other-name" $arguments true >/dev/null 2>"$work/err" </dev/null
    [ "$(cat "$work/err")" = "other-name: $message" ] ||
        fail "other-name $arguments printed [$(head -c 300 "$work/err")], expected [other-name: $message]"
done <<'EOF'
unrecognized listening mask	-m 9
invalid restart delay	-R 0
unrecognized syslog priority	-s bogus
unrecognized syslog facility	-l bogus
invalid stop timeout	-k 0
invalid maximum restart delay	-r -B 0
invalid ready timeout	-N 0
invalid notification descriptor	-F -U 2
invalid rotation size	-o x -z 4095
invalid rotation keep count	-o x -z 4k,0
EOF
# The option parser's own complaint begins with the name too.
"$work/other-name" -Z true >/dev/null 2>"$work/err" </dev/null
grep -q '^other-name: ' <<<"$(head -n 1 "$work/err")" ||
    fail "an unknown option is reported as [$(head -n 1 "$work/err")], not under the invocation name"

# The messages scripts match on, and the supervisor's run-end lines, each
# explained in DIAGNOSTICS.
diagnostics=$(section DIAGNOSTICS)
while IFS= read -r entry; do
    grep -qF -- "$entry" <<<"$diagnostics" || fail "DIAGNOSTICS has no entry [$entry]"
done <<'EOF'
.It open : Ar reason
.It pidfile \(ga\(ga Ns Ar child_pidfile Ns \(aq\(aq : Ar reason
.It ppidfile \(ga\(ga Ns Ar supervisor_pidfile Ns \(aq\(aq : Ar reason
.It syslog: /dev/log : Ar reason
.It unrecognized option \(aq Ns Ar --word Ns \(aq
.It command exited with status Ar N ; restarting in Ar D No s
.It command killed by signal Ar N Po Ar NAME Pc ; stopping
.It command not ready within Ar W No s; restarting in Ar D No s
.It start-up failed: the command was not ready within Ar W No s
.It notification from pid Ar N No ignored: not of the command's processes
EOF
# The page's header and footer name this program, not the system's manual.
grep -qxF ".ds doc-default-operating-system ravlet\\~$version" "$page" || fail "the page's operating system string does not name ravlet $version"

# The sections a reader looks for.
for section_name in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' SIGNALS ENVIRONMENT FILES EXAMPLES \
    'LOG ROTATION' DIAGNOSTICS 'SEE ALSO'; do
    grep -q "^\.Sh $section_name$" "$page" || fail "no section $section_name"
done
for signal in SIGTERM SIGHUP SIGCHLD SIGPIPE; do
    grep -q "^\.It Dv $signal$" <<<"$(section SIGNALS)" || fail "$signal has no entry in SIGNALS"
done
grep -q "^\.It Ev NOTIFY_SOCKET$" <<<"$(section ENVIRONMENT)" || fail "NOTIFY_SOCKET has no entry in ENVIRONMENT"
for file in /dev/null /dev/log; do
    grep -q "^\.It Pa $file$" <<<"$(section FILES)" || fail "$file has no entry in FILES"
done

# The service-manager unit: forking, its PIDFile= the supervisor pidfile of
# its ExecStart=, SIGTERM to the supervisor alone, and no ExecStop= (the
# supervisor's own stop is the clean one).
unit=$(sed -n '/^\[Service\]$/,/^\[Install\]$/p' "$page" | sed -e ':a' -e '/\\e$/{N;s/\\e\n */ /;ba' -e '}')
grep -q '^Type=forking$' <<<"$unit" || fail "no systemd unit with Type=forking in the examples"
pidfile=$(sed -n 's/^PIDFile=//p' <<<"$unit")
[ -n "$pidfile" ] || fail "no PIDFile= in the systemd example"
start=$(sed -n 's/^ExecStart=//p' <<<"$unit")
grep -q -- "-P $pidfile " <<<"$start" || fail "PIDFile=$pidfile is not the supervisor pidfile of ExecStart=$start"
grep -q '^KillMode=mixed$' <<<"$unit" || fail "the unit does not send SIGTERM to the supervisor alone (KillMode=mixed)"
grep -q '^ExecStop=' <<<"$unit" && fail "the unit has an ExecStop="
grep -q 'postrotate' "$page" || fail "no logrotate stanza in the examples"

if [ $failures -ne 0 ]; then
    exit 1
fi
echo "manual page matches the program"
