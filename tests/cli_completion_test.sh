#!/usr/bin/env bash
# The bash completion script: the options after "-", their values after
# "=", WAV files and folders elsewhere (.bin files with --decode).
# usage: tests/cli_completion_test.sh docs/krelby.bash-completion
set -u
# shellcheck source=/dev/null
source "$1"
export LC_ALL=C
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch speech.wav 'two words.wav' notes.txt stream.bin
mkdir takes

passed=0
failed=0
check() { # name, got, want
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1 gave '$2', expected '$3'"
  fi
}

# Outside of a real completion compopt is refused: record what is asked.
compopt() {
  local a
  for a; do
    case $a in
      filenames) opt_filenames=1 ;;
      nospace) opt_nospace=1 ;;
    esac
  done
}

# expect REPLIES WORD...: the words as given; completing the last word
# gives REPLIES, sorted, "|" between.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  opt_filenames=0 opt_nospace=0
  _krelby
  check "'${*: -1}'" "$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|')" "$want"
}

# Characters that end a word for readline and for COMP_WORDS, besides
# blanks (bash's COMP_WORDBREAKS, less the quotes).
breaks='=:><;|&('
# Characters that bash's file name completion puts a backslash before.
quoted=' \"'\''@<>=;|&()#$`?*[!:{~'

# Splits a command line as bash does for COMP_WORDS: at blanks, and each
# run of word-break characters a word of its own. A backslash keeps the
# next character in the word.
split_line() {
  local line=$1 word='' i c in_breaks=0
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == '\' ]]; then
      ((in_breaks)) && COMP_WORDS+=("$word") && word='' && in_breaks=0
      word+=${line:i:2}
      ((i++))
    elif [[ $c == ' ' ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word='' in_breaks=0
    elif [[ $breaks == *"$c"* ]]; then
      ((!in_breaks)) && [[ -n $word ]] && COMP_WORDS+=("$word") && word=''
      word+=$c in_breaks=1
    else
      ((in_breaks)) && COMP_WORDS+=("$word") && word='' && in_breaks=0
      word+=$c
    fi
  done
  COMP_WORDS+=("$word") # the word being completed, empty after a blank
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# complete LINE WANT: presses Tab at the end of LINE as bash would: splits
# it, runs the completion, and with one reply puts it in place of the text
# after the last blank or word-break character, quoted as file names are
# when asked for, then a "/" after a folder or a blank unless nospace. WANT
# is the new line, or the replies ("|" between) when there are several.
complete_line() {
  local line=$1 want=$2
  split_line "$line"
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  opt_filenames=0 opt_nospace=0
  _krelby
  if [ "${#COMPREPLY[@]}" -ne 1 ]; then
    check "'$line'" "$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|')" "$want"
    return
  fi
  local reply=${COMPREPLY[0]} text=$line i
  for ((i = ${#line} - 1; i >= 0; i--)); do
    if [[ " $breaks" == *"${line:i:1}"* ]]; then
      text=${line:i+1}
      break
    fi
  done
  local insert=$reply
  if ((opt_filenames)); then
    insert=''
    for ((i = 0; i < ${#reply}; i++)); do
      [[ $quoted == *"${reply:i:1}"* ]] && insert+='\'
      insert+=${reply:i:1}
    done
  fi
  local after=' '
  ((opt_nospace)) && after=''
  ((opt_filenames)) && [ -d "$reply" ] && after='/'
  check "'$line'" "${line:0:${#line}-${#text}}$insert$after" "$want"
}

# Words as given.
expect '--|--amp=|--best|--bits=|--c-array|--channel=|--decode|--encoder=|--end-level=|--files-from=|--gain=|--help|--hz=|--jobs=|--mono|--msb-first|--no-clobber|--no-preview|--null|--output-dir=|--output-name=|--pad=|--plot|--preview=|--quiet|--rate=|--report|--resampler=|--sample-rate=|--start-level=|--tag|--threads=|--verbose|--version|-0|-a|-b|-h|-j|-n|-o|-q|-r|-v' krelby -
expect '--verbose|--version' krelby --ver
expect '--version' krelby --vers
expect 'greedy|optimal' krelby --encoder=
expect 'hold|sinc' krelby --resampler ''
expect 'takes' krelby -o ''
expect 'speech.wav' krelby --best sp
expect 'speech.wav' krelby -- sp
expect 'speech.wav' krelby sp
expect 'two words.wav' krelby tw
expect 'speech.wav|takes|two words.wav' krelby ''
expect 'speech.wav' krelby speech.wav 50 sp
expect '' krelby speech.wav --
expect '' krelby --pad ''
expect '--verbose|--version' krelby --pad 512 --ver

# Lines as typed, split by bash at "=".
complete_line 'krelby --enc' 'krelby --encoder='
complete_line 'krelby --encoder=' 'greedy|optimal'
complete_line 'krelby --encoder=o' 'krelby --encoder=optimal '
complete_line 'krelby --resampler=s' 'krelby --resampler=sinc '
complete_line 'krelby --gain=a' 'krelby --gain=auto '
complete_line 'krelby --end-level=s' 'krelby --end-level=start '
complete_line 'krelby --preview=f' 'krelby --preview=full '
complete_line 'krelby --rate=' ''
complete_line 'krelby --out' '--output-dir=|--output-name='
complete_line 'krelby --output-d' 'krelby --output-dir='
complete_line 'krelby --output-name=no' 'krelby --output-name=notes.txt '
complete_line 'krelby --output-dir=' 'krelby --output-dir=takes/'
complete_line 'krelby --output-dir=takes/ sp' 'krelby --output-dir=takes/ speech.wav '
complete_line 'krelby -o ' 'krelby -o takes/'
complete_line 'krelby --files-from=no' 'krelby --files-from=notes.txt '
complete_line 'krelby --vers' 'krelby --version '
complete_line 'krelby --no-p' 'krelby --no-preview '
complete_line 'krelby --msb' 'krelby --msb-first '
complete_line 'krelby --pa' 'krelby --pad='
complete_line 'krelby -q tw' 'krelby -q two\ words.wav '
complete_line 'krelby ' 'speech.wav|takes|two words.wav'
complete_line 'krelby --encoder=optimal ' 'speech.wav|takes|two words.wav'
complete_line 'krelby --decode --sample-rate=8000 ' 'stream.bin|takes'
complete_line 'krelby --decode --sample-rate=8000 st' 'krelby --decode --sample-rate=8000 stream.bin '
complete_line 'krelby speech.wav 50 sp' 'krelby speech.wav 50 speech.wav '
# Sources in other sound formats, in any case, and nothing else.
mkdir formats
touch formats/song.FLAC formats/loop.aiff formats/take.mp3 formats/notes.txt formats/x.bin
expect 'formats/loop.aiff|formats/song.FLAC|formats/take.mp3' krelby formats/

echo "completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
