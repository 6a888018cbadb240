// The C include of the packed stream: its name made a C identifier, its
// comment made safe, and its text written a buffer at a time.
#include "convert/c_array.h"

#include <cstring>

namespace {

constexpr int32_t kBytesPerLine = 12;

// Every keyword of C89, C99, C11 and C23.
constexpr const char *kKeywords[] = {
    "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else", "enum",
    "extern", "float", "for", "goto", "if", "int", "long", "register", "return", "short", "signed",
    "sizeof", "static", "struct", "switch", "typedef", "union", "unsigned", "void", "volatile",
    "while",
    // C99
    "inline", "restrict", "_Bool", "_Complex", "_Imaginary",
    // C11
    "_Alignas", "_Alignof", "_Atomic", "_Generic", "_Noreturn", "_Static_assert", "_Thread_local",
    // C23
    "alignas", "alignof", "bool", "constexpr", "false", "nullptr", "static_assert", "thread_local",
    "true", "typeof", "typeof_unqual", "_BitInt", "_Decimal128", "_Decimal32", "_Decimal64"};

bool is_keyword(const std::string &name) {
  for (const char *k : kKeywords)
    if (name == k)
      return true;
  return false;
}

// text_bytes grows only after a complete write, so a short write leaves the count as it was.
bool put(cv_c_array *a, const char *text, size_t n) {
  if (std::fwrite(text, 1, n, a->out) != n)
    return false;
  a->text_bytes += n;
  return true;
}

bool put(cv_c_array *a, const std::string &text) { return put(a, text.data(), text.size()); }

} // namespace

std::string cv_c_identifier(const std::string &stem) {
  std::string id;
  for (char c : stem) {
    // The ranges are spelled out, so the locale has no say. Each byte is judged alone: a two-byte
    // UTF-8 letter becomes two underscores.
    bool word =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    id += word ? c : '_';
  }
  // The empty test comes first and guards id[0]. An empty stem gives "_", and "8bit" gives
  // "_8bit".
  if (id.empty() || (id[0] >= '0' && id[0] <= '9'))
    id.insert(0, 1, '_');
  if (is_keyword(id))
    id += '_';
  return id;
}

std::string cv_c_comment(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if ((c == '*' && next == '/') || (c == '/' && next == '*'))
      out += ' ';
  }
  return out;
}

bool cv_c_array_begin(cv_c_array *a, std::FILE *out, const std::string &ident,
                      const std::string &comment) {
  // Every field is set here, so this must run before the other two calls. ident is pasted in as it
  // stands and must already be a C identifier.
  a->out = out;
  a->ident = ident;
  a->bytes = 0;
  a->text_bytes = 0;
  a->column = 0;
  return put(a, "#ifndef " + ident + "_H\n#define " + ident + "_H\n\n/* " + cv_c_comment(comment) +
                    " */\n\nstatic const unsigned char " + ident + "[] = {\n");
}

bool cv_c_array_add(cv_c_array *a, const uint8_t *bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  // "  0x12," opens a line, " 0x12," goes on with it, "\n" ends it.
  char text[4096];
  size_t used = 0;
  for (size_t k = 0; k < n; ++k) {
    // One byte adds at most 7 characters ("  0x12," or " 0x12,\n"), so 8 free places are enough
    // for it.
    if (used + 8 > sizeof text) {
      if (!put(a, text, used))
        return false;
      used = 0;
    }
    text[used++] = ' ';
    if (a->column == 0)
      text[used++] = ' ';
    text[used++] = '0';
    text[used++] = 'x';
    text[used++] = kHex[bytes[k] >> 4];
    text[used++] = kHex[bytes[k] & 0xF];
    text[used++] = ',';
    // column lives in the struct, so a line goes on across calls and the layout doesn't depend on
    // how the stream is cut up.
    if (++a->column == kBytesPerLine) {
      text[used++] = '\n';
      a->column = 0;
    }
  }
  // Reached only if no write in the loop failed; the counts written at the end rest on this total.
  a->bytes += n;
  return put(a, text, used);
}

bool cv_c_array_end(cv_c_array *a, uint32_t rate_hz) {
  std::string text;
  // A stream of 24 bytes has already ended its second line; one of 25 has a line still open.
  if (a->column != 0)
    text += "\n";
  if (a->bytes == 0)
    text += "  0x00 /* no steps: C has no array of none */\n";
  const std::string &id = a->ident;
  text += "};\n\n#define " + id + "_STEPS " + std::to_string(8 * a->bytes) + "\n#define " + id +
          "_BYTES " + std::to_string(a->bytes) + "\n#define " + id + "_RATE_HZ " +
          std::to_string(rate_hz) + "\n\n#endif /* " + id + "_H */\n";
  // Flushing brings out write errors that stdio's buffer would otherwise still hide.
  return put(a, text) && std::fflush(a->out) == 0;
}
