#!/bin/bash
# Every shell script of the project through shellcheck, warnings and errors
# counted: the files named *.sh, those that start with a #! line naming a
# shell, and the bash completion (which has none).
#
# usage: shellcheck.sh SHELLCHECK SOURCE_DIR
set -uo pipefail
shellcheck=$1
cd "$2" || exit 1

tracked_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files
    else
        find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'
    fi
}

scripts=()
while IFS= read -r file; do
    case $file in
    tests/fuzz/corpus/* | tests/fuzz/crashes/*) continue ;;
    *.sh) scripts+=("$file") ;;
    *)
        first=''
        IFS= read -r first <"$file" 2>/dev/null
        if [[ $first =~ ^#!.*[/\ ](sh|bash|dash)([[:space:]]|$) ]]; then
            scripts+=("$file")
        fi
        ;;
    esac
done < <(tracked_files)
if [ ${#scripts[@]} -eq 0 ]; then
    echo "shellcheck: found no shell script in $PWD"
    exit 1
fi

failed=0
# -x: the files a script sources are read too (.shellcheckrc says from where).
"$shellcheck" -x --severity=warning "${scripts[@]}" || failed=1
"$shellcheck" -x --severity=warning --shell=bash completions/ravlet || failed=1
if [ $failed -ne 0 ]; then
    exit 1
fi
echo "shellcheck: ${#scripts[@]} scripts and the completion, no warning"
