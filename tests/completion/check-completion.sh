#!/usr/bin/env bash
# The bash completion of every tool, loaded in a real bash: the function
# that "complete -p TOOL" names, run with COMP_WORDS and COMP_CWORD set as
# bash sets them, offers what it should; for "--" it offers exactly the long
# options that the tool's --help names (and --help and --version where the
# tool takes them), and for --set the fields that updater-image info lists.
#   check-completion.sh BUILD_DIR [EMULATOR]   (EMULATOR: for a cross build)
set -uo pipefail
build=$1 emulator=${2:-}
status=0
work=$(mktemp -d "${TMPDIR:-/tmp}/completion.XXXXXX")
trap 'rm -rf "$work"' EXIT

# offered TOOL WORD...: what TOOL's completion offers for the command line
# "TOOL WORD..." when the last word is being completed, one a line, sorted.
offered() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    function=$(complete -p "$2" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
    [ -n "$function" ] || { echo "no completion function registered for $2" >&2; exit 1; }
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    for word in "${COMPREPLY[@]}"; do printf "%s\n" "$word"; done' \
    bash "$build/completion/$1" "$@" | LC_ALL=C sort
}

# expect "EXPECTED ..." TOOL WORD...: the offer is exactly these words
# (separated by "|" when a word holds a space; "" for none).
expect() {
  local expected=$1; shift
  local want got
  want=$(tr '|' '\n' <<< "$expected" | sed '/^$/d' | LC_ALL=C sort)
  got=$(offered "$@")
  if [ "$got" = "$want" ]; then
    echo "ok: $* <TAB> offers ${expected:-nothing}"
  else
    echo "FAIL: $* <TAB> offers [$(tr '\n' '|' <<< "$got")], not [$(tr '\n' '|' <<< "$want")]"
    status=1
  fi
}

# A tool as built: the host's in host/, the device's in device/.
program() {  # program TOOL
  case $1 in updater-image|updater-send) echo "$build/host/$1" ;; *) echo "$build/device/$1" ;; esac
}

# The long options a tool's --help names, with --help and --version.
helpOptions() {  # helpOptions TOOL [--no-help-options]
  { $emulator "$(program "$1")" --help | grep -o -- '--[a-z][a-z-]*'
    [ "${2:-}" = --no-help-options ] || printf '%s\n' --help --version; } | LC_ALL=C sort -u | tr '\n' '|'
}

for tool in updater-image updater-send updater-status updater-provision system-ready; do
  [ -f "$build/completion/$tool" ] || { echo "FAIL: $build/completion/$tool was not made"; status=1; }
done
[ $status -eq 0 ] || exit 1

mkdir -p "$work/keys" "$work/folder"
touch "$work/fw.img" "$work/fw2.img" "$work/my image.img" "$work/keys/FirmwareSender.key" "$work/keys/Updater.key"

# Options, their values, and a command's words.
expect "--quiet" updater-send --q
expect "--socket|--status-time" updater-send --s
expect "--force" updater-send --fo
expect "" updater-send --port ""
expect "FirmwareSender|Updater" updater-send --key-dir "$work/keys" --identity ""
expect "FirmwareSender" updater-send --key-dir = "$work/keys" --identity F
expect "" updater-send --key-dir "$work/folder" --identity ""
expect "$work/keys" updater-send --key-dir "$work/k"
expect "$work/fw.img|$work/fw2.img" updater-send --quiet "$work/fw"
expect "$work/my image.img" updater-send "$work/my"
expect "$work/fw.img|$work/fw2.img" updater-send --socket = "$work/fw"
expect "--help|--version|build|info" updater-image ""
expect "build" updater-image b
expect "$work/fw.img|$work/fw2.img" updater-image info "$work/fw"
expect "" updater-image info "$work/fw.img" ""
expect "--malformed" updater-image build --mal
expect "--output" updater-image build --seed 3 --o
expect "a|b" updater-image build --variant ""
expect "1|10|11|12" updater-image build --release 1
expect "settings=" updater-image build --set sett
expect "sizeWord1=|sizeWord2=" updater-image build --set = sizeW
expect "$work/fw.img|$work/fw2.img" updater-image build --payload "$work/fw"
expect "--json" updater-status --j
expect "$work/fw.img|$work/fw2.img" updater-status --cmdline "$work/fw"
expect "--services-socket" updater-provision --services
expect "$work/keys" updater-provision --keys "$work/k"
expect "$work/fw.img|$work/fw2.img" updater-provision --table "$work/fw"
expect "--help|--version|down|up" system-ready ""
expect "up" system-ready u
expect "" system-ready up ""

# Every option the tool's help names, and nothing else.
expect "$(helpOptions updater-send)" updater-send --
expect "$(helpOptions updater-status)" updater-status --
expect "$(helpOptions updater-provision)" updater-provision --
expect "$(helpOptions system-ready)" system-ready --
expect "--help|--version" updater-image --
expect "$(helpOptions updater-image --no-help-options)" updater-image build --

# The header's fields, as info lists them.
$emulator "$build/host/updater-image" build -o "$work/listed.img" > /dev/null || { echo "FAIL: no image to list"; exit 1; }
fields=$($emulator "$build/host/updater-image" info "$work/listed.img" |
  awk '/^header fields:/ { on = 1; next } /^image:/ { on = 0 } on && /^  / { printf "%s=|", $1 }')
[ -n "$fields" ] || { echo "FAIL: updater-image info listed no fields"; status=1; }
expect "$fields" updater-image build --set ""
exit $status
