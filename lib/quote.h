// Names as every line shows them, the command line's and the library's
// reason lines alike.
#pragma once

#include <cstddef>
#include <string>

// A name as every line prints it: as it is, unless it holds a byte that
// could forge or hide a line (0x01-0x1F, 0x7F), a C1 control (U+0080 to
// U+009F) or bytes that are not UTF-8; such a name is printed whole in the
// shell's quoting, as `ls --quoting-style=shell-escape` prints it: inside
// single quotes, each run of those bytes as $'...' (\n \t \r \a \b \f \v,
// else three octal digits), a single quote as '\'', for example
// 'x'$'\n''y.wav'. The printed form holds no control byte, and pasted into
// a shell it names the file.
std::string quoted_name(const std::string &name);

// Whether a name of n bytes needs that quoting.
bool name_needs_quoting(const char *name, size_t n);

// The quoted form of such a name, in pieces handed to put(ctx, text,
// bytes), without taking any memory.
void quote_name_in_pieces(const char *name, size_t n,
                          void (*put)(void *ctx, const char *text, size_t bytes), void *ctx);
