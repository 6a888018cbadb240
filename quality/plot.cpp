// The picture of a conversion: the steps gathered into columns (the
// reference's and the levels' extremes, the overload and clip counts), and
// the SVG page drawn from them.
#include "quality/plot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

// The page, in pixels. The plotting area is one pixel per column; below it
// lie the two mark strips, the time axis and the legend.
constexpr double kWidth = 1200, kHeight = 400;
constexpr double kLeft = 64, kPlotWidth = kPlotColumns, kRight = kLeft + kPlotWidth;
constexpr double kTop = 44, kBottom = 296;
constexpr double kOverloadTop = 304, kClipTop = 318, kStripHeight = 10;
constexpr double kTickTop = kClipTop + kStripHeight, kTickLabelY = 345, kAxisTitleY = 362;
constexpr double kLegendY = 388;
constexpr size_t kMaxTitleBytes = 1000;

constexpr const char *kReferenceColour = "#1f6fd1";
constexpr const char *kDecodedColour = "#f08c1a";
constexpr const char *kOverloadColour = "#d62728";
constexpr const char *kClipColour = "#7b3294";

// Appends v with the given decimals, whatever the locale; a value that is
// not finite comes out as 0.
void num(std::string *out, double v, int decimals = 1) {
  if (!std::isfinite(v))
    v = 0;
  char buf[64];
#if defined(__cpp_lib_to_chars)
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc())
    return;
  char *end = r.ptr;
#else
  // A library without floating-point to_chars (the browser build's): the
  // same digits from printf, whose decimal point is '.' in the C locale that
  // krelby never leaves.
  int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (len < 0 || static_cast<size_t>(len) >= sizeof buf)
    return;
  char *end = buf + len;
#endif
  // "-0.0" reads as "0.0".
  const char *from = buf;
  if (buf[0] == '-' && std::all_of(buf + 1, end, [](char c) { return c == '0' || c == '.'; }))
    ++from;
  out->append(from, static_cast<size_t>(end - from));
}

void num_attr(std::string *out, const char *name, double v, int decimals = 1) {
  *out += ' ';
  *out += name;
  *out += "=\"";
  num(out, v, decimals);
  *out += '"';
}

void append_code_point(std::string *out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point of the UTF-8 sequence at s (n bytes left), and its length
// in *len; a byte that starts no well-formed sequence gives U+FFFD, length 1.
uint32_t next_code_point(const unsigned char *s, size_t n, size_t *len) {
  constexpr uint32_t kBad = 0xFFFD;
  *len = 1;
  unsigned char b = s[0];
  if (b < 0x80)
    return b;
  size_t need;
  uint32_t c, least;
  if ((b & 0xE0) == 0xC0) {
    need = 1, c = b & 0x1Fu, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2, c = b & 0x0Fu, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3, c = b & 0x07u, least = 0x10000;
  } else {
    return kBad;
  }
  if (need >= n)
    return kBad;
  for (size_t i = 1; i <= need; ++i) {
    if ((s[i] & 0xC0) != 0x80)
      return kBad;
    c = c << 6 | (s[i] & 0x3Fu);
  }
  // Overlong forms, surrogates and values past Unicode are not characters.
  if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
    return kBad;
  *len = need + 1;
  return c;
}

// Appends text as XML character data: the five markup characters as
// entities, tabs and line breaks as spaces, and anything XML cannot carry
// (other control characters, malformed UTF-8, U+FFFE and U+FFFF) as U+FFFD.
// Text past max_bytes is cut at a character boundary and ends in an ellipsis.
void append_escaped(std::string *out, const char *text, size_t max_bytes) {
  if (text == nullptr)
    return;
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  size_t n = std::char_traits<char>::length(text);
  size_t at = 0;
  while (at < n) {
    size_t len;
    uint32_t c = next_code_point(s + at, n - at, &len);
    if (at + len > max_bytes) {
      append_code_point(out, 0x2026);
      return;
    }
    at += len;
    switch (c) {
    case '&': *out += "&amp;"; break;
    case '<': *out += "&lt;"; break;
    case '>': *out += "&gt;"; break;
    case '"': *out += "&quot;"; break;
    case '\'': *out += "&apos;"; break;
    case '\t':
    case '\n':
    case '\r': *out += ' '; break;
    default:
      if (c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF)
        c = 0xFFFD;
      append_code_point(out, c);
    }
  }
}

// First step of column c: ceil(c * total / columns), without overflow.
uint64_t first_step_of(const q_plot *p, uint64_t c) {
  uint64_t whole = p->total_steps / p->columns, rest = p->total_steps % p->columns;
  return c * whole + (c * rest + p->columns - 1) / p->columns;
}

// Where values in levels land on the page.
struct y_scale {
  double low, high; // levels at the bottom and the top of the plotting area
};

y_scale scale_of(const q_plot *p) {
  double span = static_cast<double>(p->highest) - p->lowest;
  double pad = std::max(1.0, span * 0.08);
  y_scale s = {p->lowest - pad, p->highest + pad};
  // Room for a reference that leaves the range, up to half the range more.
  if (p->has_reference) {
    double ref_min = s.low, ref_max = s.high;
    for (uint32_t c = 0; c < p->columns; ++c) {
      const q_plot_column &col = p->col[c];
      if (col.ref_min > col.ref_max)
        continue;
      ref_min = std::min(ref_min, col.ref_min);
      ref_max = std::max(ref_max, col.ref_max);
    }
    s.low = std::max(ref_min, s.low - span / 2);
    s.high = std::min(ref_max, s.high + span / 2);
  }
  return s;
}

double y_of(const y_scale &s, double level) {
  level = std::clamp(level, s.low, s.high);
  return kTop + (s.high - level) / (s.high - s.low) * (kBottom - kTop);
}

double column_x(const q_plot *p, uint32_t c) { return kLeft + (c + 0.5) * kPlotWidth / p->columns; }

// One envelope as a path: along the column maxima, back along the minima,
// one closed piece per run of columns that have values.
template <typename Low, typename High>
std::string envelope(const q_plot *p, const y_scale &s, Low low, High high) {
  std::string d;
  uint32_t c = 0;
  while (c < p->columns) {
    if (low(c) > high(c)) {
      ++c;
      continue;
    }
    uint32_t end = c;
    while (end < p->columns && low(end) <= high(end))
      ++end;
    for (uint32_t k = c; k < end; ++k) {
      d += k == c ? 'M' : 'L';
      num(&d, column_x(p, k));
      d += ',';
      num(&d, y_of(s, high(k)));
    }
    for (uint32_t k = end; k-- > c;) {
      d += 'L';
      num(&d, column_x(p, k));
      d += ',';
      num(&d, y_of(s, low(k)));
    }
    d += 'Z';
    c = end;
  }
  return d;
}

// Bars in a strip, one per column with a count, as tall as the count's
// share of the column's steps (at least one pixel).
template <typename Count> std::string strip(const q_plot *p, double top, Count count) {
  std::string d;
  for (uint32_t c = 0; c < p->columns; ++c) {
    const q_plot_column &col = p->col[c];
    uint64_t k = count(col);
    if (k == 0 || col.steps == 0)
      continue;
    double h =
        std::max(1.0, kStripHeight * static_cast<double>(k) / static_cast<double>(col.steps));
    d += 'M';
    num(&d, column_x(p, c));
    d += ',';
    num(&d, top + kStripHeight);
    d += 'v';
    num(&d, -h);
  }
  return d;
}

void path(std::string *out, const char *id, const std::string &d, const char *style) {
  if (d.empty())
    return;
  *out += "<path id=\"";
  *out += id;
  *out += "\" ";
  *out += style;
  *out += " d=\"";
  *out += d;
  *out += "\"/>\n";
}

void text(std::string *out, double x, double y, const char *anchor, const char *body) {
  *out += "<text";
  num_attr(out, "x", x);
  num_attr(out, "y", y);
  if (anchor) {
    *out += " text-anchor=\"";
    *out += anchor;
    *out += '"';
  }
  *out += '>';
  *out += body;
  *out += "</text>\n";
}

// A tick spacing of 1, 2 or 5 times a power of ten, at least raw.
double nice_tick(double raw) {
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * mag >= raw * (1 - 1e-9))
      return m * mag;
  return 10 * mag;
}

// Time along the x axis: ticks through the strips, labels under them.
void time_axis(std::string *out, const q_plot *p) {
  bool seconds = p->steps_per_second > 0 && std::isfinite(p->steps_per_second);
  double steps = static_cast<double>(p->total_steps);
  double length = seconds ? steps / p->steps_per_second : steps;
  double tick = length > 0 ? nice_tick(length / 8) : 1;
  if (!seconds)
    tick = std::max(1.0, std::round(tick));
  int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(tick) + 1e-9)));
  std::string d, labels;
  for (int k = 0; k <= 20; ++k) {
    double t = k * tick;
    if (t > length * (1 + 1e-9) && k > 0)
      break;
    double x = length > 0 ? kLeft + t / length * kPlotWidth : kLeft;
    d += 'M';
    num(&d, x);
    d += ',';
    num(&d, kBottom);
    d += 'V';
    num(&d, kTickTop + 5);
    std::string label;
    num(&label, t, decimals);
    text(&labels, x, kTickLabelY, "middle", label.c_str());
  }
  path(out, "time-ticks", d, "fill=\"none\" stroke=\"#000\" stroke-opacity=\"0.18\"");
  *out += "<g font-size=\"11\" fill=\"#333\">\n" + labels + "</g>\n";
  text(out, kLeft + kPlotWidth / 2, kAxisTitleY, "middle", seconds ? "time (s)" : "step");
}

// A legend entry: a swatch (a filled box, or a dashed line) and its text.
double legend_item(std::string *out, double x, const char *colour, bool line, const char *label) {
  if (line) {
    *out += "<path stroke=\"";
    *out += colour;
    *out += "\" stroke-dasharray=\"5,3\" d=\"M";
    num(out, x);
    *out += ',';
    num(out, kLegendY - 4);
    *out += "h16\"/>\n";
  } else {
    *out += "<rect";
    num_attr(out, "x", x);
    num_attr(out, "y", kLegendY - 9);
    *out += " width=\"16\" height=\"10\" fill=\"";
    *out += colour;
    *out += "\"/>\n";
  }
  text(out, x + 22, kLegendY, nullptr, label);
  return x + 22 + 6.2 * static_cast<double>(std::char_traits<char>::length(label)) + 24;
}

// The reference of m steps into a column. A reference that is not a
// number compares false everywhere, so it changes neither the envelope nor
// the counts; the counts are added without branches.
void add_reference(q_plot_column *col, const double *ref, const int8_t *levels, size_t m,
                   double lowest, double highest) {
  double lo = col->ref_min, hi = col->ref_max;
  uint64_t overload = 0, clipped = 0;
  for (size_t k = 0; k < m; ++k) {
    double r = ref[k];
    lo = std::min(lo, r);
    hi = std::max(hi, r);
    overload += std::fabs(r - levels[k]) > 2;
    clipped += (r < lowest) | (r > highest);
  }
  col->ref_min = lo;
  col->ref_max = hi;
  col->overload += overload;
  col->clipped += clipped;
}

// Every column full in a plot of unknown length: neighbours merge into the
// first half, and the picture's span doubles.
void merge_columns(q_plot *p) {
  const uint32_t half = p->columns / 2;
  for (uint32_t c = 0; c < half; ++c) {
    const q_plot_column &a = p->col[2 * c], &b = p->col[2 * c + 1];
    q_plot_column m;
    m.ref_min = std::min(a.ref_min, b.ref_min);
    m.ref_max = std::max(a.ref_max, b.ref_max);
    m.level_min = std::min(a.level_min, b.level_min);
    m.level_max = std::max(a.level_max, b.level_max);
    m.steps = a.steps + b.steps;
    m.overload = a.overload + b.overload;
    m.clipped = a.clipped + b.clipped;
    p->col[c] = m;
  }
  for (uint32_t c = half; c < p->columns; ++c) {
    q_plot_column &col = p->col[c];
    col.ref_min = std::numeric_limits<double>::infinity();
    col.ref_max = -std::numeric_limits<double>::infinity();
    col.level_min = std::numeric_limits<int32_t>::max();
    col.level_max = std::numeric_limits<int32_t>::min();
    col.steps = col.overload = col.clipped = 0;
  }
  p->total_steps *= 2;
  p->column = half;
  p->next_column_at = first_step_of(p, p->column + 1);
}

// The page's start: the XML declaration, the SVG element, the title and a
// white background.
void svg_head(std::string *out, const char *title) {
  *out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"";
  num_attr(out, "width", kWidth, 0);
  num_attr(out, "height", kHeight, 0);
  *out += " viewBox=\"0 0 1200 400\" font-family=\"DejaVu Sans, Verdana, sans-serif\" "
          "font-size=\"12\">\n<title>";
  append_escaped(out, title, kMaxTitleBytes);
  *out += "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
}

// The level axis: bounds dashed, zero faint, each labelled.
void level_axis(std::string *out, const q_plot *p, const y_scale &s) {
  std::string d;
  for (double level : {static_cast<double>(p->highest), static_cast<double>(p->lowest)}) {
    d += 'M';
    num(&d, kLeft);
    d += ',';
    num(&d, y_of(s, level));
    d += 'H';
    num(&d, kRight);
  }
  std::string zero = "M";
  num(&zero, kLeft);
  zero += ',';
  num(&zero, y_of(s, 0));
  zero += 'H';
  num(&zero, kRight);
  path(out, "zero", zero, "stroke=\"#000\" stroke-opacity=\"0.15\"");
  path(out, "bounds", d, "fill=\"none\" stroke=\"#555\" stroke-dasharray=\"5,3\"");
  *out += "<g font-size=\"11\" fill=\"#333\">\n";
  for (int32_t level : {p->highest, int32_t{0}, p->lowest}) {
    std::string label;
    num(&label, level, 0);
    text(out, kLeft - 6, y_of(s, level) + 4, "end", label.c_str());
  }
  *out += "</g>\n<text transform=\"translate(16,";
  num(out, (kTop + kBottom) / 2);
  *out += ") rotate(-90)\" text-anchor=\"middle\">level</text>\n";
}

// The reference under the decoded levels, each an envelope: where the
// levels fall behind, the reference shows around them.
void envelopes(std::string *out, const q_plot *p, const y_scale &s) {
  std::string style;
  if (p->has_reference) {
    std::string reference = envelope(
        p, s, [p](uint32_t c) { return p->col[c].ref_min; },
        [p](uint32_t c) { return p->col[c].ref_max; });
    style = std::string("fill=\"") + kReferenceColour + "\" fill-opacity=\"0.45\" stroke=\"" +
            kReferenceColour + "\" stroke-width=\"1.5\" stroke-linejoin=\"round\"";
    path(out, "reference", reference, style.c_str());
  }
  std::string decoded = envelope(
      p, s, [p](uint32_t c) { return static_cast<double>(p->col[c].level_min); },
      [p](uint32_t c) { return static_cast<double>(p->col[c].level_max); });
  style = std::string("fill=\"") + kDecodedColour + "\" fill-opacity=\"0.8\" stroke=\"" +
          kDecodedColour + "\" stroke-width=\"1\" stroke-linejoin=\"round\"";
  path(out, "decoded", decoded, style.c_str());
}

// The two mark strips below the levels, for a plot with a reference: the
// columns where it overloads and where it clips, labelled and framed.
void mark_strips(std::string *out, const q_plot *p) {
  std::string width;
  num(&width, kPlotWidth / p->columns, 2);
  std::string style = std::string("fill=\"none\" stroke=\"") + kOverloadColour +
                      "\" stroke-width=\"" + width + "\"";
  path(out, "overload", strip(p, kOverloadTop, [](const q_plot_column &c) { return c.overload; }),
       style.c_str());
  style =
      std::string("fill=\"none\" stroke=\"") + kClipColour + "\" stroke-width=\"" + width + "\"";
  path(out, "clipped", strip(p, kClipTop, [](const q_plot_column &c) { return c.clipped; }),
       style.c_str());
  *out += "<g font-size=\"10\" fill=\"#333\">\n";
  text(out, kLeft - 6, kOverloadTop + 9, "end", "overload");
  text(out, kLeft - 6, kClipTop + 9, "end", "clipped");
  *out += "</g>\n";
  // Strip frames, so that an empty strip reads as none rather than missing.
  *out += "<path fill=\"none\" stroke=\"#000\" stroke-opacity=\"0.12\" d=\"";
  for (double top : {kOverloadTop, kClipTop}) {
    *out += 'M';
    num(out, kLeft);
    *out += ',';
    num(out, top);
    *out += 'H';
    num(out, kRight);
    *out += 'v';
    num(out, kStripHeight);
    *out += 'H';
    num(out, kLeft);
    *out += 'Z';
  }
  *out += "\"/>\n";
}

// Frame, time axis, title, legend, and the page's end.
void svg_tail(std::string *out, const q_plot *p, const char *title) {
  *out += "<rect fill=\"none\" stroke=\"#000\" stroke-opacity=\"0.35\"";
  num_attr(out, "x", kLeft);
  num_attr(out, "y", kTop);
  num_attr(out, "width", kPlotWidth);
  num_attr(out, "height", kBottom - kTop);
  *out += "/>\n";
  time_axis(out, p);
  *out += "<text x=\"12\" y=\"26\" font-size=\"15\">";
  append_escaped(out, title, kMaxTitleBytes);
  *out += "</text>\n<g font-size=\"11\" fill=\"#333\">\n";
  double x = kLeft;
  if (p->has_reference)
    x = legend_item(out, x, kReferenceColour, false, "reference (in levels)");
  x = legend_item(out, x, kDecodedColour, false, "decoded levels");
  x = legend_item(out, x, "#555", true, "level bounds");
  if (p->has_reference) {
    x = legend_item(out, x, kOverloadColour, false, "overload: reference over 2 levels off");
    legend_item(out, x, kClipColour, false, "clipped: reference outside the bounds");
  }
  *out += "</g>\n</svg>\n";
}

} // namespace

void q_plot_init(q_plot *p, uint64_t total_steps, double steps_per_second, int32_t lowest,
                 int32_t highest, bool has_reference, uint32_t columns) {
  p->total_steps = total_steps;
  p->steps_per_second = steps_per_second;
  p->lowest = std::min(lowest, highest);
  p->highest = std::max(lowest, highest);
  p->has_reference = has_reference;
  columns = std::clamp<uint32_t>(columns, 1, kPlotColumns);
  if (total_steps < columns)
    columns = static_cast<uint32_t>(std::max<uint64_t>(total_steps, 1));
  p->columns = columns;
  p->steps_added = 0;
  p->column = 0;
  for (q_plot_column &col : p->col) {
    col.ref_min = std::numeric_limits<double>::infinity();
    col.ref_max = -std::numeric_limits<double>::infinity();
    col.level_min = std::numeric_limits<int32_t>::max();
    col.level_max = std::numeric_limits<int32_t>::min();
    col.steps = col.overload = col.clipped = 0;
  }
  p->next_column_at = first_step_of(p, 1);
  p->open = false;
}

void q_plot_init_open(q_plot *p, double steps_per_second, int32_t lowest, int32_t highest,
                      bool has_reference) {
  q_plot_init(p, kPlotColumns, steps_per_second, lowest, highest, has_reference);
  p->open = true;
}

void q_plot_add(q_plot *p, const double *ref_levels, const int8_t *levels, size_t n) {
  if (!p->has_reference)
    ref_levels = nullptr;
  const double lowest = p->lowest, highest = p->highest;
  size_t i = 0;
  while (i < n) {
    if (p->open && p->steps_added == p->total_steps)
      merge_columns(p);
    bool last = p->column + 1 >= p->columns;
    if (!last && p->steps_added >= p->next_column_at) {
      ++p->column;
      p->next_column_at = first_step_of(p, p->column + 1);
      continue;
    }
    size_t m = n - i;
    if (!last || p->open) // an open plot's last column ends where the columns next merge
      m = static_cast<size_t>(std::min<uint64_t>(m, p->next_column_at - p->steps_added));
    q_plot_column &col = p->col[p->column];
    int32_t lmin = col.level_min, lmax = col.level_max;
    for (size_t k = i; k < i + m; ++k) {
      lmin = std::min<int32_t>(lmin, levels[k]);
      lmax = std::max<int32_t>(lmax, levels[k]);
    }
    col.level_min = lmin;
    col.level_max = lmax;
    if (ref_levels)
      add_reference(&col, ref_levels + i, levels + i, m, lowest, highest);
    col.steps += m;
    p->steps_added += m;
    i += m;
  }
}

std::string q_plot_svg(const q_plot *p, const char *title) {
  if (p->open) {
    // The columns in use spread over the width, the axis to the last step.
    std::unique_ptr<q_plot> shown(new q_plot(*p));
    uint64_t per = p->total_steps / p->columns;
    shown->open = false;
    shown->total_steps = p->steps_added;
    shown->columns = static_cast<uint32_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(p->columns, (p->steps_added + per - 1) / per)));
    return q_plot_svg(shown.get(), title);
  }
  const y_scale s = scale_of(p);
  std::string out;
  out.reserve(160 * 1024);
  svg_head(&out, title);
  level_axis(&out, p, s);
  envelopes(&out, p, s);
  if (p->has_reference)
    mark_strips(&out, p);
  svg_tail(&out, p, title);
  return out;
}
