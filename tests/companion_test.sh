#!/usr/bin/env bash
# The companion commands beside vusk in BINDIR: unvusk and vuskcat (links to vusk, which
# act as vusk -d and vusk -dc), and the scripts vuskgrep, vuskless and vuskdiff. Each
# script runs in a folder of .vusk files whose names hold blanks, a leading dash, quotes,
# shell characters and a newline; the same command line of grep, less or diff, run in a
# folder where the files of those names hold the plain bytes, must print the same and
# exit with the same status. Restores that fail (a cut file, a missing one) must make the
# scripts fail even where the bytes compare equal, and no run may leave a file behind or
# change one, in its folder or in TMPDIR. Last, cmake --install into a fresh prefix must
# install the links, the scripts, the manual pages and the documents, and the installed
# scripts must find the vusk beside them when moved.
#   tests/companion_test.sh CMAKE BUILDDIR BINDIR SOURCEDIR
set -uo pipefail
cmake=$1 build=$2 bin=$(realpath "$3") source=$4
for p in vusk unvusk vuskcat vuskgrep vuskless vuskdiff; do
    [ -x "$bin/$p" ] || { echo "FAIL: no $bin/$p"; exit 1; }
done
command -v less >/dev/null || { echo "no less"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
# Nothing of a run may be written where temporary files go.
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
# A vusk on PATH that is not the one under test: the scripts must run the one beside
# them.
mkdir "$work/path"
printf '#!/bin/sh\necho "the vusk on PATH ran" >&2\nexit 3\n' >"$work/path/vusk"
chmod +x "$work/path/vusk"
export PATH="$work/path:$PATH"
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
show() { printf '%q ' "$@"; }

# z/ holds NAME and NAME.vusk for each name; p/ holds both names with the plain bytes.
z=$work/z p=$work/p
mkdir "$z" "$p"
quoted="q'\"\$(touch pwned) \`touch pwned\`;*"
newline=$'new\nline'
names=('a file' -dash "$quoted" "$newline" same changed big big2 bin)
printf 'alpha\nbeta\ngamma\n' >"$z/a file"
printf 'alpha\nBETA\ndelta\n' >"$z/-dash"
printf 'beta quoted\n' >"$z/$quoted"
printf 'one\nbeta two\n' >"$z/$newline"
printf 'same text\n' >"$z/same"
printf 'before\n' >"$z/changed"
seq 1 600000 >"$z/big"
seq 1 600000 | sed 's/^300000$/changed line/' >"$z/big2"
printf 'x\0beta\0y\n' >"$z/bin"
printf 'beta plain\nalpha\n' >"$z/plain.txt"
(cd "$z" && "$bin/vusk" -- "${names[@]}") >/dev/null 2>&1 || { echo "FAIL: vusk cannot compress the test files"; exit 1; }
for n in "${names[@]}"; do
    [ -f "$z/$n.vusk" ] || { echo "FAIL: vusk made no $n.vusk"; exit 1; }
    cp -- "$z/$n" "$p/$n"
    cp -- "$z/$n" "$p/$n.vusk"
done
cp "$z/plain.txt" "$p/plain.txt"
# changed: the plain file changed after it was compressed.
printf 'after\n' >>"$z/changed"
printf 'after\n' >>"$p/changed"
# cut.vusk: the first two thirds of big.vusk; partial: the bytes vusk restores from it.
size=$(stat -c %s "$z/big.vusk")
head -c $((size * 2 / 3)) "$z/big.vusk" >"$z/cut.vusk"
if "$bin/vusk" -dc -- "$z/cut.vusk" >"$z/partial" 2>/dev/null; then bad "vusk restores a cut file without failure"; fi
cp "$z/partial" "$p/partial"
listing() { (cd "$1" && find . -mindepth 1 -printf '%p %s %m %T@\n' | sort); }
zbefore=$(listing "$z") pbefore=$(listing "$p")

# runin DIR COMMAND...: runs COMMAND in DIR, standard input the file $in of DIR (or
# nothing), into $work/out and $work/err; sets st.
in=
runin() {
    local dir=$1
    shift
    if [ -n "$in" ]; then
        (cd "$dir" && "$@" <"$in") >"$work/out" 2>"$work/err"
    else
        (cd "$dir" && "$@" </dev/null) >"$work/out" 2>"$work/err"
    fi
    st=$?
}
# compare WHAT ARGS... :: PLAIN ARGS...: the companion WHAT on the .vusk files against the
# plain tool on the plain ones: the same output and status, and a message on standard
# error exactly where the plain tool gave one.
compare() {
    local what=$1 args=() plain=()
    shift
    while [ "$1" != :: ]; do args+=("$1"); shift; done
    shift
    plain=("$@")
    runin "$p" "${plain[@]}"
    local want=$st said=0
    cp "$work/out" "$work/want"
    [ ! -s "$work/err" ] || said=1
    runin "$z" "$bin/$what" "${args[@]}"
    local line
    line="$what $(show "${args[@]}")${in:+<$in}"
    [ "$st" = "$want" ] || bad "$line: status $st, want $want ($(head -c 300 "$work/err" | tr '\n' ' '))"
    cmp -s "$work/out" "$work/want" || bad "$line: output differs from $(show "${plain[@]}"): $(head -c 200 "$work/out" | tr '\n' '|')"
    if [ "$said" = 1 ]; then
        [ -s "$work/err" ] || bad "$line: no message on standard error"
    else
        [ ! -s "$work/err" ] || bad "$line: standard error: $(head -c 300 "$work/err" | tr '\n' ' ')"
    fi
}
# grepcase ARGS...: vuskgrep and grep take the same command line.
grepcase() { compare vuskgrep "$@" :: grep "$@"; }

# vuskgrep: one file and several, named as grep names them; value options in both forms;
# options after the files; the pattern after -e; reading standard input; a stream that
# grep leaves early (-q, -l, -m) on a large file; a file of binary data; a missing file.
all=('a file.vusk' -dash.vusk "$quoted.vusk" "$newline.vusk" plain.txt)
grepcase beta 'a file.vusk'
grepcase zzz 'a file.vusk'
grepcase -n beta 'a file.vusk' -- -dash.vusk
grepcase -i beta -- "${all[@]}"
grepcase -h -i beta -- "${all[@]}"
grepcase -c beta -- "${all[@]}"
grepcase -l -i beta -- "${all[@]}" same.vusk
grepcase -L beta -- "${all[@]}" same.vusk
grepcase -H gamma 'a file.vusk'
grepcase 'a file.vusk' -e gamma -e alpha -n
grepcase -e alpha -e delta -- -dash.vusk 'a file.vusk'
grepcase -A 1 alpha -- -dash.vusk
grepcase -iB1 --max-count 1 beta 'a file.vusk'
grepcase -Z -l beta -- "${all[@]}"
grepcase -q 5 big.vusk
grepcase -l 5 big.vusk 'a file.vusk'
grepcase -m2 -c 9 big.vusk
grepcase -x 'changed line' big.vusk big2.vusk
grepcase beta bin.vusk
grepcase -a -c beta bin.vusk
grepcase beta nofile.vusk 'a file.vusk'
grepcase -q beta nofile.vusk 'a file.vusk'
grepcase -s beta nofile.vusk 'a file.vusk'
in='a file.vusk' grepcase beta
in='a file.vusk' grepcase -H beta
in='a file.vusk' grepcase -c a -- - -dash.vusk
# Restores that fail: grep's matches before the cut are no success; a wrong option.
runin "$z" "$bin/vuskgrep" -c 1 cut.vusk
[ "$st" = 2 ] && [ -s "$work/err" ] || bad "vuskgrep on a cut file: status $st, want 2 with a message"
[ "$(cat "$work/out")" = "$(grep -c 1 "$z/partial")" ] || bad "vuskgrep on a cut file: not the lines of what restores"
for args in '-r beta .' '--label=x beta same.vusk' '-e'; do
    read -ra words <<<"$args"
    runin "$z" "$bin/vuskgrep" "${words[@]}"
    [ "$st" = 2 ] && [ -s "$work/err" ] || bad "vuskgrep $args: status $st, want 2 with a message"
done

# vuskdiff against diff with the file names as labels: the same, different, in unified
# and context forms, -q, a large file left early, binary data, value options in both
# forms, standard input for either file, a missing file; the one-file form.
# vdiff FILE1 FILE2 'DIFF OPTIONS' ARGS...: vuskdiff ARGS against diff with those options
# on FILE1 and FILE2, labelled with their names.
vdiff() {
    local f1=$1 f2=$2 opts
    read -ra opts <<<"$3"
    shift 3
    compare vuskdiff "$@" :: diff --label "$f1" --label "$f2" "${opts[@]}" -- "$f1" "$f2"
}
vdiff same.vusk same '' same.vusk
vdiff changed.vusk changed '' changed.vusk
vdiff changed.vusk changed '-u' -u changed.vusk
vdiff 'a file.vusk' -dash.vusk '-u' 'a file.vusk' -u -- -dash.vusk
vdiff "$quoted.vusk" "$newline.vusk" '-c' -c -- "$quoted.vusk" "$newline.vusk"
vdiff 'a file.vusk' plain.txt '-q' -q 'a file.vusk' plain.txt
vdiff plain.txt 'a file.vusk' '' plain.txt 'a file.vusk'
vdiff big.vusk 'a file.vusk' '-q' --brief big.vusk 'a file.vusk'
vdiff big.vusk big2.vusk '-U 1' -U 1 big.vusk big2.vusk
vdiff big.vusk big '-q' big.vusk -q
vdiff 'a file.vusk' -dash.vusk '-i -I gamma -I delta' -iI gamma --ignore-matching-lines delta 'a file.vusk' -- -dash.vusk
vdiff bin.vusk same.vusk '' bin.vusk same.vusk
vdiff nofile.vusk same.vusk '' nofile.vusk same.vusk
vdiff nofile.vusk nofile '' nofile.vusk
in='a file.vusk' vdiff - 'a file' '' - 'a file'
in='a file.vusk' vdiff -dash.vusk - '-u' -u -- -dash.vusk -
# Restores that fail, where the bytes before the failure are those of the other file; a
# wrong command line.
for args in 'cut.vusk partial' 'partial cut.vusk' '-q cut.vusk partial' 'plain.txt' \
    'a b c' '-r same.vusk same' '- -' '--to-file=same same.vusk' ''; do
    read -ra words <<<"$args"
    in=same.vusk runin "$z" "$bin/vuskdiff" "${words[@]}"
    [ "$st" = 2 ] && [ -s "$work/err" ] || bad "vuskdiff $args: status $st, want 2 with a message"
done

# vuskless on a standard output that is no terminal: less copies each file to it, the
# restored ones too; LESSOPEN, which would read the pipes, is not used.
lesscase() { LESS= LESSOPEN='|echo LESSOPEN ran on %s' compare vuskless "$@" :: env -u LESSOPEN less "$@"; }
lesscase 'a file.vusk'
lesscase -- -dash.vusk 'a file.vusk' plain.txt "$quoted.vusk" "$newline.vusk"
lesscase -p beta -x 8 --tabs=4 'a file.vusk' same.vusk
lesscase big.vusk same.vusk
lesscase bin.vusk
in='a file.vusk' lesscase
in='a file.vusk' lesscase -- - plain.txt
for f in nofile.vusk cut.vusk; do
    LESSOPEN= runin "$z" "$bin/vuskless" "$f" same.vusk
    [ "$st" = 1 ] && [ -s "$work/err" ] || bad "vuskless $f: status $st, want 1 with a message"
done
cat "$z/partial" "$z/same" | cmp -s - "$work/out" || bad "vuskless cut.vusk same.vusk: not the bytes that restore"
# A reader that leaves early: the restores still running end, and so does vuskless.
(cd "$z" && "$bin/vuskless" big.vusk big2.vusk 'a file.vusk' | head -c 20) >"$work/out" 2>/dev/null
head -c 20 "$z/big" | cmp -s - "$work/out" || bad "vuskless | head: not the first bytes"

# unvusk restores as vusk -d and vuskcat as vusk -dc, in a folder of their own: the
# compressed files are kept, an existing file is not replaced, a failure leaves no file.
u=$work/u
mkdir "$u"
for n in 'a file' -dash "$quoted" "$newline" big; do cp -- "$z/$n.vusk" "$u/$n.vusk"; done
cp "$z/cut.vusk" "$u/"
printf 'mine\n' >"$u/big"
(cd "$u" && "$bin/unvusk" -- 'a file.vusk' -dash.vusk "$quoted.vusk" "$newline.vusk") 2>"$work/err"
st=$?
[ "$st" = 0 ] && [ ! -s "$work/err" ] || bad "unvusk: status $st, standard error '$(head -c 300 "$work/err")'"
for n in 'a file' -dash "$quoted" "$newline"; do
    cmp -s -- "$z/$n" "$u/$n" || bad "unvusk: $(show "$n") not restored"
    cmp -s -- "$z/$n.vusk" "$u/$n.vusk" || bad "unvusk: $(show "$n.vusk") not kept as it was"
done
ubefore=$(listing "$u")
for args in 'big.vusk' 'cut.vusk' 'nofile.vusk'; do
    (cd "$u" && "$bin/unvusk" "$args") 2>"$work/err"
    st=$?
    [ "$st" = 1 ] && [ -s "$work/err" ] || bad "unvusk $args: status $st, want 1 with a message"
    [ "$(listing "$u")" = "$ubefore" ] || bad "unvusk $args: the folder changed: $(diff <(echo "$ubefore") <(listing "$u") | tr '\n' ' ')"
done
[ "$(cat "$u/big")" = mine ] || bad "unvusk big.vusk replaced the file big without -f"
(cd "$u" && "$bin/unvusk" -f big.vusk) 2>/dev/null && cmp -s "$z/big" "$u/big" || bad "unvusk -f big.vusk: big not restored"
# vuskcat: files and standard input to standard output, nothing written beside them; a
# missing file fails and the others are still written.
ubefore=$(listing "$u")
(cd "$u" && "$bin/vuskcat" -- 'a file.vusk' -dash.vusk) >"$work/out" 2>"$work/err"
st=$?
[ "$st" = 0 ] && [ ! -s "$work/err" ] || bad "vuskcat: status $st, standard error '$(head -c 300 "$work/err")'"
cat -- "$z/a file" "$z/-dash" | cmp -s - "$work/out" || bad "vuskcat 'a file.vusk' -dash.vusk: not the two files' bytes"
"$bin/vuskcat" <"$u/$newline.vusk" 2>/dev/null | cmp -s - "$z/$newline" || bad "vuskcat < file: not its bytes"
(cd "$u" && "$bin/vuskcat" nofile.vusk 'a file.vusk') >"$work/out" 2>"$work/err"
st=$?
[ "$st" = 1 ] && grep -q nofile.vusk "$work/err" || bad "vuskcat nofile.vusk 'a file.vusk': status $st, want 1 with a message naming the file"
cmp -s "$work/out" "$z/a file" || bad "vuskcat nofile.vusk 'a file.vusk': the file after the missing one not written"
[ "$(listing "$u")" = "$ubefore" ] || bad "vuskcat changed its folder"

# No run of a script changed, left or exposed a file; no name was evaluated.
[ "$(listing "$z")" = "$zbefore" ] || bad "the scripts changed their folder: $(diff <(echo "$zbefore") <(listing "$z") | tr '\n' ' ')"
[ "$(listing "$p")" = "$pbefore" ] || bad "the plain tools changed their folder"
[ -z "$(ls -A "$TMPDIR")" ] || bad "files left in TMPDIR: $(ls -A "$TMPDIR")"
[ -z "$(find "$work" -name pwned)" ] || bad "a file name was evaluated by a shell"

# The install: links to vusk (relative), the scripts, the manual pages and their links,
# the documents; the installed scripts moved elsewhere, and run through a link, still
# run the vusk beside them.
inst=$work/inst
"$cmake" --install "$build" --prefix "$inst" >/dev/null || bad "cmake --install fails"
for l in unvusk vuskcat; do
    [ -L "$inst/bin/$l" ] && [ "$(readlink "$inst/bin/$l")" = vusk ] || bad "bin/$l is not a relative link to vusk"
    [ "$(cat "$inst/share/man/man1/$l.1" 2>/dev/null)" = '.so man1/vusk.1' ] || bad "man1/$l.1 is not a link to vusk(1)"
done
for s in vuskgrep vuskless vuskdiff; do
    [ -x "$inst/bin/$s" ] && [ ! -L "$inst/bin/$s" ] || bad "bin/$s not installed as a program"
    cmp -s "$source/vusk/$s" "$inst/bin/$s" || bad "bin/$s is not the script"
    grep -q "^\.TH ${s^^} 1 " "$inst/share/man/man1/$s.1" 2>/dev/null || bad "man1/$s.1 not installed"
done
for d in README.md NEWS.md LICENSE; do
    cmp -s "$source/$d" "$inst/share/doc/vusk/$d" || bad "share/doc/vusk/$d not installed"
done
mv "$inst" "$work/moved"
mkdir "$work/elsewhere"
ln -s "$work/moved/bin/vuskgrep" "$work/elsewhere/vg"
for cmd in "$work/moved/bin/vuskgrep" "$work/elsewhere/vg"; do
    out=$(cd "$z" && "$cmd" -c beta -- 'a file.vusk' -dash.vusk 2>&1)
    [ "$out" = $'a file.vusk:1\n-dash.vusk:0' ] || bad "$cmd, moved: '$out'"
done
"$work/moved/bin/vuskcat" <"$z/same.vusk" 2>/dev/null | cmp -s - "$z/same" || bad "vuskcat, moved, does not restore"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "companion commands: unvusk, vuskcat, vuskgrep, vuskless and vuskdiff against grep, less and diff, and their install"
