// Names as every line shows them: as they are, or in the shell's quoting
// where a byte could forge or hide a line.
#include "lib/quote.h"

#include <cstdint>
#include <cstring>

namespace {

// Bytes of the well-formed UTF-8 character that starts at s[i] (2 to 4),
// or 0 when the bytes there are not one: a stray or missing continuation
// byte, an overlong form, a surrogate, or a value past U+10FFFF.
size_t utf8_length(const char *s, size_t n, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  uint32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07u;
  } else {
    return 0;
  }
  if (n - i < len)
    return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    value = value << 6 | (byte(i + k) & 0x3Fu);
  }
  const bool overlong = (len == 3 && value < 0x800) || (len == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  return overlong || surrogate || value > 0x10FFFF ? 0 : len;
}

// The bytes at s[i] that print as they are (*plain) or are escaped: a
// control byte or DEL, a C1 control (C2 80 to C2 9F) and each byte that is
// not part of a UTF-8 character are escaped. Returns how many bytes.
size_t next_unit(const char *s, size_t n, size_t i, bool *plain) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *plain = c >= 0x20 && c != 0x7F;
    return 1;
  }
  size_t len = utf8_length(s, n, i);
  *plain = len != 0 && !(c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F);
  return len == 0 ? 1 : len;
}

bool needs_quoting(const char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    bool plain;
    i += next_unit(s, n, i, &plain);
    if (!plain)
      return true;
  }
  return false;
}

// One escaped byte as the shell's $'...' writes it.
void escape_byte(unsigned char c, char out[5]) {
  static const char kNamed[] = "abtnvfr"; // 7 to 13
  if (c >= 7 && c <= 13) {
    out[0] = '\\';
    out[1] = kNamed[c - 7];
    out[2] = '\0';
    return;
  }
  out[0] = '\\';
  out[1] = static_cast<char>('0' + (c >> 6));
  out[2] = static_cast<char>('0' + ((c >> 3) & 7));
  out[3] = static_cast<char>('0' + (c & 7));
  out[4] = '\0';
}

// The quoted form of a name that needs it, in pieces handed to put(text,
// bytes): single quotes around it, runs of escaped bytes closed out of
// them as $'...', each single quote as '\''.
template <typename Put> void put_quoted(const char *s, size_t n, Put put) {
  put("'", 1);
  bool escaping = false; // inside a $'...' run
  for (size_t i = 0; i < n;) {
    bool plain;
    size_t len = next_unit(s, n, i, &plain);
    if (!plain) {
      if (!escaping)
        put("'$'", 3);
      escaping = true;
      for (size_t k = 0; k < len; ++k) {
        char e[5];
        escape_byte(static_cast<unsigned char>(s[i + k]), e);
        put(e, std::strlen(e));
      }
    } else if (s[i] == '\'') {
      // Closes either kind of quote, and opens the plain kind again.
      put("'\\''", 4);
      escaping = false;
    } else {
      if (escaping)
        put("''", 2);
      escaping = false;
      put(s + i, len);
    }
    i += len;
  }
  put("'", 1);
}

} // namespace

bool name_needs_quoting(const char *name, size_t n) { return needs_quoting(name, n); }

void quote_name_in_pieces(const char *name, size_t n, void (*put)(void *ctx, const char *text, size_t bytes),
                          void *ctx) {
  put_quoted(name, n, [&](const char *text, size_t len) { put(ctx, text, len); });
}

std::string quoted_name(const std::string &name) {
  if (!needs_quoting(name.data(), name.size()))
    return name;
  std::string out;
  put_quoted(name.data(), name.size(), [&](const char *text, size_t n) { out.append(text, n); });
  return out;
}

