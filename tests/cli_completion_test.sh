#!/usr/bin/env bash
# The bash completion script: the options after "-", file names elsewhere.
# usage: tests/cli_completion_test.sh docs/krelby.bash-completion
set -u
# shellcheck source=/dev/null
source "$1"
export LC_ALL=C
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch speech.wav 'two words.wav' notes.txt
mkdir takes

passed=0
failed=0
# expect REPLIES WORD...: completing the last word gives REPLIES, sorted, "|" between.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _krelby
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|')
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: '${*: -1}' gave '$got', expected '$want'"
  fi
}

expect '--|--amp=|--best|--bits=|--decode|--encoder=|--end-level=|--files-from=|--gain=|--help|--jobs=|--null|--output-dir=|--plot|--quiet|--rate=|--report|--resampler=|--sample-rate=|--start-level=|--threads=|--version|-0|-a|-b|-h|-j|-o|-q|-r' krelby -
expect '--version' krelby --ver
expect 'greedy|optimal' krelby --encoder=
expect 'hold|sinc' krelby --resampler ''
expect 'takes' krelby -o ''
expect 'speech.wav' krelby --best sp
expect 'speech.wav' krelby -- sp
expect 'speech.wav' krelby sp
expect 'two words.wav' krelby tw
expect 'notes.txt|speech.wav|takes|two words.wav' krelby ''
expect 'speech.wav' krelby speech.wav 50 sp
expect '' krelby speech.wav --
echo "completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
