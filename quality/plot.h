// A picture of one conversion over the whole file, as an SVG document.
//
// Steps are added as they are made, in order, and fall into a fixed number
// of columns spread evenly over the steps the caller announced, so memory
// and the picture's size stay the same for any length. Each column keeps the
// lowest and highest decoded level of its steps and, where there is one, of
// the reference signal (the source in levels: x_k * g), and counts its steps
// that overload (|x_k * g - level_k| > 2) or clip (x_k * g outside the level
// range). The picture draws each series as one path, the envelope from the
// column minima to the maxima; the level bounds; strips that mark the
// columns with overload and clipping, as tall as their share of steps; a
// title; and time in seconds along the x axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Columns of a plot: one pixel each across the plotting area.
constexpr uint32_t kPlotColumns = 1120;

struct q_plot_column {
  double ref_min, ref_max;      // reference, in levels; ref_min > ref_max while it has none
  int32_t level_min, level_max; // decoded levels; level_min > level_max while it has none
  uint64_t steps;               // steps added to the column
  uint64_t overload;            // of them, those whose reference is more than 2 levels off
  uint64_t clipped;             // of them, those whose reference lies outside the level range
};

// The caller owns it (about 55 KiB: keep it on the heap); q_plot_init fills it.
struct q_plot {
  uint64_t total_steps;    // steps the picture spans, as announced
  double steps_per_second; // output steps per second; not above 0: the x axis counts steps
  int32_t lowest;          // lowest level
  int32_t highest;         // highest level
  bool has_reference;      // draw the reference and its marks
  uint32_t columns;        // columns in use: kPlotColumns, fewer when there are fewer steps
  uint64_t steps_added;    // steps added so far
  uint32_t column;         // the column that takes the next step
  uint64_t next_column_at; // first step of the column after that one
  bool open;               // the length was not known: columns double their steps as they fill
  q_plot_column col[kPlotColumns];
};

// Sets up an empty plot of total_steps steps. columns (held to 1 ..
// kPlotColumns, and to total_steps when that is smaller) is there for small
// pictures; the default is the full width.
void q_plot_init(q_plot *p, uint64_t total_steps, double steps_per_second, int32_t lowest,
                 int32_t highest, bool has_reference, uint32_t columns = kPlotColumns);

// Sets up an empty plot whose length is not known beforehand (a pipe):
// each column starts at one step; whenever all are full, neighbours merge
// and each column takes twice the steps. The picture then spans the steps
// actually added.
void q_plot_init_open(q_plot *p, double steps_per_second, int32_t lowest, int32_t highest,
                      bool has_reference);

// Adds the next n steps: their decoded levels and, when the plot has a
// reference, the reference of each in levels (ref_levels may then still be
// null for steps that have none; it is ignored without one). Steps past the
// announced total go to the last column.
void q_plot_add(q_plot *p, const double *ref_levels, const int8_t *levels, size_t n);

// The picture as an SVG document (UTF-8, 1200 x 400), with title (UTF-8
// text, may be null) escaped for XML and cut to at most 1000 bytes.
std::string q_plot_svg(const q_plot *p, const char *title);
