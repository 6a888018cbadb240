// The picture: envelopes per column, steps spread over the columns, the
// SVG document and its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quality/plot.h"
#include "tests/test_util.h"

namespace {

std::unique_ptr<q_plot> make_plot(uint64_t total, int32_t lowest, int32_t highest, bool has_ref,
                                  uint32_t columns = kPlotColumns) {
  auto p = std::make_unique<q_plot>();
  q_plot_init(p.get(), total, 8000, lowest, highest, has_ref, columns);
  return p;
}

// What an XML parser makes of an SVG document.
struct parsed {
  bool ok = false;
  std::string ids;   // "id:element" of every element with an id, sorted, space-separated
  std::string title; // text of the <title> element
};

parsed parse_svg(const std::string &svg) {
  parsed r;
#ifdef KRELBY_PYTHON
  static std::string dir = temp_dir();
  write_file(dir + "/plot.svg", bytes(svg.begin(), svg.end()));
  const char *script = "import sys, xml.dom.minidom as m\n"
                       "d = m.parse(sys.argv[1])\n"
                       "ids = [e.getAttribute('id') + ':' + e.tagName\n"
                       "       for e in d.getElementsByTagName('*') if e.hasAttribute('id')]\n"
                       "t = d.getElementsByTagName('title')[0]\n"
                       "sys.stdout.buffer.write((' '.join(sorted(ids)) + '\\n' +\n"
                       "    ''.join(n.data for n in t.childNodes)).encode('utf-8'))\n";
  write_file(dir + "/parse.py", bytes(script, script + std::strlen(script)));
  std::string cmd = "'" KRELBY_PYTHON "' '" + dir + "/parse.py' '" + dir + "/plot.svg' > '" + dir +
                    "/parsed.txt' 2>/dev/null";
  r.ok = std::system(cmd.c_str()) == 0;
  bytes out = read_file(dir + "/parsed.txt");
  std::string text(out.begin(), out.end());
  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    r.ids = text.substr(0, nl);
    r.title = text.substr(nl + 1);
  }
#else
  (void)svg;
#endif
  return r;
}

#ifndef KRELBY_PYTHON
#define NEEDS_PYTHON() GTEST_SKIP() << "no python3 for the XML parser"
#else
#define NEEDS_PYTHON() (void)0
#endif

// Ten steps in four columns, first steps ceil(c * 10 / 4) = 0, 3, 5, 8:
// each column's envelopes and counts by hand, whether the steps come in one
// call or in pieces that straddle the columns.
TEST(QualityPlot, EnvelopesPerColumn) {
  const int8_t levels[10] = {0, 1, 1, /**/ 0, -1, /**/ -2, -2, -1, /**/ 0, 1};
  const double ref[10] = {0.5, 1.5, 4.0, /**/ 0.0, -1.0, /**/ -5.0, -2.5, -1.0, /**/ 0.0, 0.9};
  struct want {
    int32_t level_min, level_max;
    double ref_min, ref_max;
    uint64_t steps, overload, clipped;
  };
  const want cols[4] = {
      {0, 1, 0.5, 4.0, 3, 1, 2},     // 4.0 is 3 levels off 1; 1.5 and 4.0 above 1
      {-1, 0, -1.0, 0.0, 2, 0, 0},   //
      {-2, -1, -5.0, -1.0, 3, 1, 2}, // -5 is 3 off -2; -5 and -2.5 below -2
      {0, 1, 0.0, 0.9, 2, 0, 0},     //
  };
  const std::vector<std::vector<size_t>> splits = {{10}, {1, 4, 5}, {3, 2, 3, 2}, {7, 0, 3}};
  for (const auto &split : splits) {
    auto p = make_plot(10, -2, 1, true, 4);
    size_t at = 0;
    for (size_t n : split) {
      q_plot_add(p.get(), ref + at, levels + at, n);
      at += n;
    }
    ASSERT_EQ(p->columns, 4u);
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(testing::Message() << "column " << c << ", first piece " << split[0]);
      const q_plot_column &got = p->col[c];
      EXPECT_EQ(got.level_min, cols[c].level_min);
      EXPECT_EQ(got.level_max, cols[c].level_max);
      EXPECT_EQ(got.ref_min, cols[c].ref_min);
      EXPECT_EQ(got.ref_max, cols[c].ref_max);
      EXPECT_EQ(got.steps, cols[c].steps);
      EXPECT_EQ(got.overload, cols[c].overload);
      EXPECT_EQ(got.clipped, cols[c].clipped);
    }
  }
}

// Every column gets its share of the steps: after any number of columns
// the steps in them are within one of the exact share; steps past the
// announced total land in the last column.
TEST(QualityPlot, StepsSpreadEvenlyOverTheColumns) {
  for (uint64_t total : {uint64_t{1}, uint64_t{1119}, uint64_t{1500}, uint64_t{99991}}) {
    auto p = make_plot(total, -64, 63, false);
    std::vector<int8_t> levels(total + 5, 0);
    q_plot_add(p.get(), nullptr, levels.data(), levels.size());
    ASSERT_EQ(p->columns, std::min<uint64_t>(total, kPlotColumns));
    uint64_t sum = 0;
    for (uint32_t c = 0; c < p->columns; ++c) {
      sum += p->col[c].steps;
      double exact = static_cast<double>(total) * (c + 1) / p->columns;
      uint64_t past = c + 1 == p->columns ? 5 : 0;
      ASSERT_LT(std::fabs(static_cast<double>(sum - past) - exact), 1.0)
          << total << " steps, column " << c;
    }
    EXPECT_EQ(sum, total + 5);
  }
}

// A sine and a staircase that follows it: both series, the bounds and the
// marks are there, each a path, and the document is well-formed XML.
TEST(QualityPlot, SvgIsXmlWithBothSeries) {
  NEEDS_PYTHON();
  const size_t n = 50000;
  std::vector<double> ref(n);
  std::vector<int8_t> levels(n);
  int32_t level = 0;
  for (size_t k = 0; k < n; ++k) {
    ref[k] = 80 * std::sin(static_cast<double>(k) * 0.002);
    level = std::clamp(ref[k] >= level ? level + 1 : level - 1, -64, 63);
    levels[k] = static_cast<int8_t>(level);
  }
  for (bool has_ref : {true, false}) {
    auto p = make_plot(n, -64, 63, has_ref);
    q_plot_add(p.get(), ref.data(), levels.data(), n);
    parsed r = parse_svg(q_plot_svg(p.get(), "sine.wav"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.title, "sine.wav");
    if (has_ref)
      EXPECT_EQ(r.ids, "bounds:path clipped:path decoded:path overload:path reference:path "
                       "time-ticks:path zero:path");
    else
      EXPECT_EQ(r.ids, "bounds:path decoded:path time-ticks:path zero:path");
  }
}

TEST(QualityPlot, TitleIsEscaped) {
  NEEDS_PYTHON();
  struct row {
    const char *name;
    const char *title;
    const char *want; // the text as a parser reads it back
  };
  const std::string long_title(3000, 'a'), long_cut = std::string(1000, 'a') + "\u2026";
  const row rows[] = {
      {"markup", "a<b>&\"c'd.wav", "a<b>&\"c'd.wav"},
      {"entity-like", "&amp;&#60;", "&amp;&#60;"},
      {"line breaks", "one\ttwo\nthree\r", "one two three "},
      {"control bytes", "x\x01y\x7F", "x\uFFFDy\uFFFD"},
      {"bad UTF-8", "a\xFF\xC0\xAF\xE2\x82 b", "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD b"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"good UTF-8", "caf\u00E9 \u97F3 \U0001F3B5", "caf\u00E9 \u97F3 \U0001F3B5"},
      {"long", long_title.c_str(), long_cut.c_str()},
      {"none", nullptr, ""},
  };
  auto p = make_plot(16, -4, 3, true);
  for (const row &r : rows) {
    std::string svg = q_plot_svg(p.get(), r.title);
    parsed got = parse_svg(svg);
    ASSERT_TRUE(got.ok) << r.name;
    EXPECT_EQ(got.title, r.want) << r.name;
  }
  std::string svg = q_plot_svg(p.get(), "a<b>&\"c'd");
  EXPECT_NE(svg.find(">a&lt;b&gt;&amp;&quot;c&apos;d</text>"), std::string::npos);
}

// The worst case for size: every column full of levels from bound to bound,
// a reference far outside them, marks everywhere, a long title of markup
// characters; and a length far beyond any file.
TEST(QualityPlot, SizeStaysBoundedWhateverTheLength) {
  NEEDS_PYTHON();
  std::mt19937 rng(5);
  const size_t n = 64 * kPlotColumns;
  std::vector<double> ref(n);
  std::vector<int8_t> levels(n);
  for (size_t k = 0; k < n; ++k) {
    levels[k] = static_cast<int8_t>(rng());
    ref[k] = static_cast<double>(static_cast<int32_t>(rng() % 2001) - 1000) / 3;
  }
  const std::string title(3000, '&');
  for (uint64_t total : {uint64_t{n}, uint64_t{1} << 62}) {
    auto p = make_plot(total, -128, 127, true);
    q_plot_add(p.get(), ref.data(), levels.data(), n);
    std::string svg = q_plot_svg(p.get(), title.c_str());
    EXPECT_LT(svg.size(), 256u * 1024) << total << " steps";
    EXPECT_TRUE(parse_svg(svg).ok) << total << " steps";
  }
}

} // namespace
