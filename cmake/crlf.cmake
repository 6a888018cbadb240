# Copies a text file with CR LF line ends, as Windows' editors expect, with
# an optional text put before it.
#   cmake -DIN=file -DOUT=file [-DPREFACE=file] -P crlf.cmake
file(READ "${IN}" text)
if(PREFACE)
  file(READ "${PREFACE}" preface)
  string(PREPEND text "${preface}\n")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
