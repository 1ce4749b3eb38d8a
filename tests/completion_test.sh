#!/usr/bin/env bash
# The bash completion of vusk, unvusk, vuskcat, lorv and vuskrecover, as installed:
# found there by bash-completion's loader; each file sourced alone in a bare bash, its
# function called with COMP_WORDS and COMP_CWORD as bash sets them, in a folder of known
# names; then every switch offered is given to its program, which must take it (unvusk
# and vuskcat are the links beside VUSK), and vusk's help text and the completion must
# name the same long switches.
#   tests/completion_test.sh CMAKE BUILDDIR VUSK LORV VUSKRECOVER
set -euo pipefail
cmake=$1 build=$2 vusk=$3 lorv=$4 recover=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# Installed where bash-completion looks, one file per program.
"$cmake" --install "$build" --component completion --prefix "$work/inst" >/dev/null
dir="$work/inst/share/bash-completion/completions"
programs=(vusk unvusk vuskcat lorv vuskrecover)
for p in "${programs[@]}"; do [ -f "$dir/$p" ] || bad "not installed: $dir/$p"; done
[ "$fails" = 0 ] || exit 1
# Where bash-completion looks: it loads each program's file on first use from the share
# folders of XDG_DATA_DIRS (scripts/setup.sh installs it; without it this part is left out).
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
    for p in "${programs[@]}"; do
        from=$(XDG_DATA_DIRS="$work/inst/share" BASH_COMPLETION_USER_DIR="$work/none" bash --norc --noprofile -c '
            . "$1"; __load_completion "$2" || exit 1
            fn=$(complete -p "$2" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
            shopt -s extdebug; declare -F "$fn"' _ "$loader" "$p") || true
        # unvusk's and vuskcat's files register vusk's function for their names.
        fn=$p
        case $p in unvusk | vuskcat) fn=vusk ;; esac
        [[ $from == "_$fn "*" $dir/$fn" ]] || bad "bash-completion does not load $p's completion from the install: '$from'"
    done
else
    echo "no bash-completion at $loader: its loading of the installed files not checked"
fi

# The completions of a command line, one a line, sorted: the words after the program's
# name, the last one the word being completed. Run in a fresh bash that has sourced only
# the program's own file, through the function that file registers.
complete_words() {
    local prog=$1
    shift
    (cd "$work/names" && bash --norc --noprofile -c '
        prog=$1 file=$2; shift 2
        . "$file"
        fn=$(complete -p "$prog" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
        [ -n "$fn" ] || { echo "no completion registered for $prog"; exit 1; }
        COMP_WORDS=("$prog" "$@"); COMP_CWORD=$#
        COMPREPLY=()
        "$fn" "$prog" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$prog" "$dir/$prog" "$@") | LC_ALL=C sort
}

mkdir -p "$work/names/sub" "$work/names/folder.vusk"
(cd "$work/names" && touch -- a.vusk b.txt 'odd name.vusk' -n.txt c.VUSK d.vusk.txt sub/in.vusk sub/in.txt)
vuskonly=$'a.vusk\nfolder.vusk\nodd name.vusk\nsub'
all=$'-n.txt\na.vusk\nb.txt\nc.VUSK\nd.vusk.txt\nfolder.vusk\nodd name.vusk\nsub'

# Rows: the command line (words split at blanks, _ for an empty word), then what it
# completes to: exactly those names (one a line), or with a leading + at least them.
rows=(
    'lorv _' "$vuskonly"
    'lorv o' 'odd name.vusk'
    'lorv sub/' 'sub/in.vusk'
    'lorv b' ''
    'lorv -s0 a.vusk -k1 _' "$vuskonly"
    'lorv -' $'-K\n-M\n-e\n-k0\n-k1\n-s0\n-s1'
    'lorv -k' $'-k0\n-k1'
    'lorv -K' ''
    'vuskrecover _' "$vuskonly"
    'vuskrecover sub/' 'sub/in.vusk'
    'vuskrecover -' $'-K\n-M\n-s0\n-s1'
    'vusk _' "$all"
    'vusk b' 'b.txt'
    'vusk sub/' $'sub/in.txt\nsub/in.vusk'
    'vusk --he' '--help'
    'vusk --de' '--decompress'
    'vusk --thr' '--threads='
    'vusk --threads = _' ''
    'vusk --threads = 4 _' "$all"
    'vusk --ver' $'--verbose\n--version'
    'vusk -' $'+-c\n-d\n-t\n-z\n-f\n-k\n-q\n-v\n-h\n-V\n-1\n-9\n-K\n-M\n-o\n--stdout\n--rm\n--fast\n--best\n--'
    'vusk -k' $'-k\n-k0\n-k1'
    'vusk -d _' "$vuskonly"
    'vusk -d sub/' 'sub/in.vusk'
    'vusk --decompress _' "$vuskonly"
    'vusk -t _' "$vuskonly"
    'vusk --test _' "$vuskonly"
    'vusk -dc _' "$vuskonly"
    'vusk -cd _' "$vuskonly"
    'vusk -tq _' "$vuskonly"
    'vusk -kd _' "$vuskonly"
    'vusk -kc _' "$all"
    'vusk -k1 _' "$all"
    'vusk -c0 _' "$all"
    'vusk -K900 -d a.vusk _' "$vuskonly"
    'vusk -m100 _' "$all"
    'vusk -d -z _' "$all"
    'vusk -t --compress _' "$all"
    'vusk -z -d _' "$vuskonly"
    'vusk -d -- _' "$vuskonly"
    'vusk -- -d _' "$all"
    'vusk -- -' '-n.txt'
    'vusk -d -- -' ''
    'vusk a.vusk -d _' "$vuskonly"
    'vusk b.txt -t -z _' "$all"
    'vusk --fa' '--fast'
    'vusk --be' '--best'
    'vusk -o _' "$all"
    'vusk -o o' 'odd name.vusk'
    'vusk -o sub/' $'sub/in.txt\nsub/in.vusk'
    'vusk -d -o _' "$all"
    'vusk -d -o -n.txt _' "$vuskonly"
    'vusk -o -d _' "$all"
    'vusk -o -d -o -t _' "$all"
    'vusk -co b' 'b.txt'
    'vusk -oo' '-oodd name.vusk'
    'vusk -oa' '-oa.vusk'
    'vusk -do _' "$all"
    'vusk -- -o _' "$all"
    'unvusk _' "$vuskonly"
    'unvusk sub/' 'sub/in.vusk'
    'unvusk -z _' "$all"
    'unvusk -c _' "$vuskonly"
    'unvusk -o _' "$all"
    'unvusk -' $'+-c\n-k\n-f\n-o\n--fast'
    'vuskcat _' "$vuskonly"
    'vuskcat o' 'odd name.vusk'
    'vuskcat -- -' ''
    'vuskcat --de' '--decompress'
    'vuskcat -' $'+-k\n-f\n--fast'
)
for ((i = 0; i < ${#rows[@]}; i += 2)); do
    line=${rows[i]} want=${rows[i + 1]}
    read -ra words <<<"$line"
    for j in "${!words[@]}"; do [ "${words[j]}" != _ ] || words[j]=''; done
    got=$(complete_words "${words[@]}")
    if [[ $want == +* ]]; then
        while IFS= read -r w; do
            grep -qxF -- "$w" <<<"$got" || bad "'$line': $w not offered; got: ${got//$'\n'/ }"
        done <<<"${want#+}"
    elif [ "$got" != "$(LC_ALL=C sort <<<"$want")" ]; then
        bad "'$line': got '${got//$'\n'/ }', want '${want//$'\n'/ }'"
    fi
done

# Every switch a program's completion offers is one the program takes: given before a
# file that does not exist, a wrong switch is refused as such, a right one fails on the
# file (or prints its text and ends). A number stands after a switch that needs one.
withvalue() {
    case $1 in
    --threads=) echo --threads=1 ;;
    -[KMeTw]) echo "${1}1" ;;
    -m) echo -m0 ;;
    -s) echo -s0 ;;
    -o) echo "-o$work/none.out" ;;
    *) echo "$1" ;;
    esac
}
offered() { complete_words "$1" - | grep -vx -- -; complete_words "$1" -- | grep -vx -- --; }
# refused PROGRAM BINARY FILE TEST: every switch the program's completion offers, given
# to BINARY before FILE, is not refused; TEST says from the exit status and standard
# error whether it was.
refused() {
    local prog=$1 bin=$2 file=$3 test=$4 sw a err status
    while IFS= read -r sw; do
        a=$(withvalue "$sw")
        set +e
        err=$(: | "$bin" "$a" "$file" 2>&1 >/dev/null)
        status=$?
        set -e
        ! "$test" "$status" "$err" || bad "$prog refuses the offered $a"
    done < <(offered "$prog" | sort -u)
}
optionwrong() { grep -q 'option wrong' <<<"$2"; }
unknownswitch() { grep -q 'unknown switch' <<<"$2"; }
usagestatus() { [ "$1" = 2 ]; }
none="$work/none.vusk"
refused lorv "$lorv" "$none" optionwrong
refused vuskrecover "$recover" "$none" unknownswitch
refused vusk "$vusk" "$work/none" usagestatus
refused unvusk "$(dirname "$vusk")/unvusk" "$none" usagestatus
refused vuskcat "$(dirname "$vusk")/vuskcat" "$none" usagestatus
[ ! -e "$work/none.out" ] || bad "an offered switch wrote -o's file for an input that does not exist"
help=$("$vusk" --help)
inhelp=$(grep -o -- '--[a-z][a-z-]*=\?' <<<"$help" | LC_ALL=C sort -u)
completed=$(complete_words vusk -- | grep -vx -- -- | LC_ALL=C sort -u)
[ "$inhelp" = "$completed" ] ||
    bad "long switches: help has '${inhelp//$'\n'/ }', completion '${completed//$'\n'/ }'"
[ "$fails" = 0 ] || exit 1
echo "completion: $((${#rows[@]} / 2)) command lines, the offered switches of five programs"
