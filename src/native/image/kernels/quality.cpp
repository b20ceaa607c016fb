#include "quality.hpp"

#include <algorithm>
#include <cmath>

namespace kestrix::image::kernels {

namespace {

// Column sums are 32-bit so the row loops vectorise; this many rows of
// weighted channels (at most 255 * 255 each) still fit in them.
constexpr std::size_t max_summed_rows = 65536;

constexpr double edge_bins_per_level = 4.0;
constexpr double edge_bins = 4 * 255 * edge_bins_per_level + 1;
constexpr double spread_bins_per_level = 4.0;
constexpr double spread_bins = 255 * spread_bins_per_level + 1;

// The luma below which `share` of the opacity lies, 0..1.
double percentile(const std::uint64_t (&histogram)[256], std::uint64_t total, double share) {
    std::uint64_t below = 0;
    for (int value = 0; value < 256; ++value) {
        below += histogram[value];
        if (static_cast<double>(below) >= static_cast<double>(total) * share) return value / 255.0;
    }
    return 1.0;
}

}  // namespace

QualityScan::QualityScan(std::size_t width, std::size_t height, std::size_t max_side, int grey_tolerance)
    : width_(width), height_(height), grey_tolerance_(grey_tolerance) {
    const std::size_t longer = std::max(width, height);
    max_side = std::max<std::size_t>(max_side, 1);
    factor_ = longer > max_side ? (longer + max_side - 1) / max_side : 1;
    row_step_ = factor_ == 1 ? 1 : std::max<std::size_t>(2, factor_ / 2);
    cells_x_ = (width + factor_ - 1) / factor_;
    cells_y_ = (height + factor_ - 1) / factor_;
    columns_.assign(4 * width, 0);
    for (auto &row : luma_) row.assign(cells_x_, 0.0);
    edges_.assign(static_cast<std::size_t>(edge_bins), 0);
    spreads_.assign(static_cast<std::size_t>(spread_bins), 0);
}

void QualityScan::end_cell_row(std::size_t weight) {
    std::rotate(luma_, luma_ + 1, luma_ + 3);
    double *luma = luma_[2].data();
    // Each cell is measured as shown on white, as the perceptual hash flattens
    // transparency: a channel's sum over the cell's n pixels read becomes
    // sum(c * alpha) + 255 * sum(255 - alpha), in 255ths. Every cell then
    // counts by its pixels (times the rows skipped, for the full image),
    // whatever their opacity; the opacity is kept only to tell an image with
    // nothing visible. Kept in integers, and in locals, so that the loop's
    // adds do not wait on each other's stores; four histograms in turn, so
    // that neighbouring cells of the same luma do not either.
    const auto rows = static_cast<std::uint64_t>(summed_rows_);
    const auto step = static_cast<std::uint64_t>(row_step_);
    std::uint64_t visible = 0, pixels = 0;
    double luma_sum = 0, luma_squares = 0;
    const std::uint32_t *column = columns_.data();
    std::size_t x0 = 0;
    for (std::size_t cell = 0; cell < cells_x_; ++cell, x0 += factor_) {
        const std::size_t x1 = std::min(width_, x0 + factor_);
        std::uint64_t r = 0, g = 0, b = 0, a = 0;
        for (std::size_t x = x0; x < x1; ++x, column += 4) {
            r += column[0];
            g += column[1];
            b += column[2];
            a += column[3];
        }
        const std::uint64_t n = (x1 - x0) * rows;
        const std::uint64_t full = 255 * n;  // the alpha sum of n opaque pixels
        const std::uint64_t alpha = std::min(a * weight, full);
        const double white = 255.0 * static_cast<double>(full - alpha);
        const double y =
            ((0.299 * static_cast<double>(r) + 0.587 * static_cast<double>(g) + 0.114 * static_cast<double>(b)) *
                 static_cast<double>(weight) +
             white) /
            static_cast<double>(full);
        luma[cell] = y;
        const std::uint64_t count = n * step;
        histograms_[cell & 3][static_cast<int>(y + 0.5)] += count;
        luma_sum += y * static_cast<double>(count);
        luma_squares += y * y * static_cast<double>(count);
        // The channels' spread is that of the weighted sums (white adds the
        // same to each), in quarter levels; judged against the tolerance at
        // the end, once the picture's range of tones is known.
        const double spread =
            static_cast<double>((std::max({r, g, b}) - std::min({r, g, b})) * weight) / static_cast<double>(full);
        spreads_[static_cast<std::size_t>(std::min(spread * spread_bins_per_level, spread_bins - 1.0))] += count;
        visible += alpha * step;
        pixels += count;
    }
    visible_ += visible;
    pixels_ += pixels;
    luma_sum_ += luma_sum;
    luma_squares_ += luma_squares;
    summed_rows_ = 0;
    // The 4-neighbour Laplacian of the middle row.
    const double *above = luma_[0].data(), *row = luma_[1].data(), *below = luma_[2].data();
    if (++cell_row_ < 3) return;
    double sum = 0, squares = 0;
    for (std::size_t x = 1; x + 1 < cells_x_; ++x) {
        const double laplacian = 4 * row[x] - row[x - 1] - row[x + 1] - above[x] - below[x];
        sum += laplacian;
        squares += laplacian * laplacian;
        // |laplacian| is at most 4 * 255, in bins of a quarter level.
        ++edges_[static_cast<std::size_t>(std::min(std::fabs(laplacian) * edge_bins_per_level, edge_bins - 1.0))];
    }
    laplacian_sum_ += sum;
    laplacian_squares_ += squares;
    laplacian_count_ += cells_x_ > 2 ? static_cast<double>(cells_x_ - 2) : 0.0;
}

template <class AddRow>
void QualityScan::add_rows(std::size_t rows, std::size_t first_row, std::size_t weight, AddRow &&add_row) {
    for (std::size_t y = 0; y < rows; ++y) {
        const std::size_t image_row = first_row + y;
        if (image_row % factor_ % row_step_ == 0) {
            // The first row read of a cell row replaces the sums; clearing
            // them after each cell row would cost another pass.
            add_row(y, columns_.data(), summed_rows_ == 0);
            ++summed_rows_;
        }
        // A cell row is complete at its last image row; a very tall cell is
        // cut short before its 32-bit sums could overflow.
        if ((image_row + 1) % factor_ == 0 || image_row + 1 == height_ || summed_rows_ == max_summed_rows)
            end_cell_row(weight);
    }
}

void QualityScan::add_rgba(const std::uint8_t *pixels, std::size_t rows, std::ptrdiff_t row_stride,
                           std::size_t first_row, bool has_alpha) {
    const std::size_t n = width_;
    auto row_at = [&](std::size_t y) { return pixels + static_cast<std::ptrdiff_t>(y) * row_stride; };
    if (has_alpha) {
        add_rows(rows, first_row, 1, [&](std::size_t y, std::uint32_t *columns, bool first) {
            const std::uint8_t *p = row_at(y);
            if (first) std::fill(columns, columns + 4 * n, 0);
            for (std::size_t x = 0; x < n; ++x) {
                const std::uint32_t a = p[4 * x + 3];
                columns[4 * x] += p[4 * x] * a;
                columns[4 * x + 1] += p[4 * x + 1] * a;
                columns[4 * x + 2] += p[4 * x + 2] * a;
                columns[4 * x + 3] += a;
            }
        });
        return;
    }
    // Opaque pixels weigh 255 each, applied when a cell row ends; the
    // fourth byte is padding, counted as a weight of 1.
    add_rows(rows, first_row, 255, [&](std::size_t y, std::uint32_t *columns, bool first) {
        const std::uint8_t *p = row_at(y);
        if (first) {
            for (std::size_t i = 0; i < 4 * n; i += 4) {
                columns[i] = p[i];
                columns[i + 1] = p[i + 1];
                columns[i + 2] = p[i + 2];
                columns[i + 3] = 1;
            }
            return;
        }
        for (std::size_t i = 0; i < 4 * n; i += 4) {
            columns[i] += p[i];
            columns[i + 1] += p[i + 1];
            columns[i + 2] += p[i + 2];
            columns[i + 3] += 1;
        }
    });
}

void QualityScan::add_indexed(const std::uint8_t *values, std::size_t rows, std::ptrdiff_t row_stride,
                              std::size_t first_row, const std::uint8_t (&lut)[1024]) {
    // Each value's weighted colour, computed once.
    std::uint32_t weighted[256][4];
    for (int v = 0; v < 256; ++v) {
        const unsigned a = lut[4 * v + 3];
        for (int c = 0; c < 3; ++c) weighted[v][c] = lut[4 * v + c] * a;
        weighted[v][3] = a;
    }
    const std::size_t n = width_;
    add_rows(rows, first_row, 1, [&](std::size_t y, std::uint32_t *columns, bool first) {
        const std::uint8_t *p = values + static_cast<std::ptrdiff_t>(y) * row_stride;
        if (first) std::fill(columns, columns + 4 * n, 0);
        for (std::size_t x = 0; x < n; ++x) {
            const std::uint32_t *w = weighted[p[x]];
            for (int c = 0; c < 4; ++c) columns[4 * x + c] += w[c];
        }
    });
}

QualityScores QualityScan::finish() const {
    QualityScores scores;
    scores.reduced_width = cells_x_;
    scores.reduced_height = cells_y_;
    scores.visible = static_cast<double>(visible_) / 255.0;
    if (visible_ == 0 || pixels_ == 0) return scores;
    std::uint64_t histogram[256] = {};
    for (const auto &part : histograms_)
        for (int value = 0; value < 256; ++value) histogram[value] += part[value];
    scores.shadows = percentile(histogram, pixels_, 0.05);
    scores.highlights = percentile(histogram, pixels_, 0.95);
    // Nearly the whole range of tones, not swayed by a stray pixel.
    scores.tonal_range = percentile(histogram, pixels_, 0.999) - percentile(histogram, pixels_, 0.001);
    const double total = static_cast<double>(pixels_);
    scores.mean = luma_sum_ / total / 255.0;
    scores.contrast = std::sqrt(std::max(0.0, luma_squares_ / total - (luma_sum_ / total) * (luma_sum_ / total)));
    // Colour counts against the picture's own range of tones, as sharpness
    // does: darkening or fogging a picture narrows its colours and its tones
    // alike, and does not make it grey. At least a level, so that rounding
    // in a grey picture of few tones is not colour.
    const double tolerance = std::max(1.0, grey_tolerance_ * scores.tonal_range);
    std::uint64_t coloured = 0;
    for (std::size_t bin = 0; bin < spreads_.size(); ++bin)
        coloured += static_cast<double>(bin) / spread_bins_per_level > tolerance ? spreads_[bin] : 0;
    scores.colour_ratio = static_cast<double>(coloured) / total;
    if (laplacian_count_ > 0) {
        const double mean = laplacian_sum_ / laplacian_count_;
        scores.laplacian = std::sqrt(std::max(0.0, laplacian_squares_ / laplacian_count_ - mean * mean));
        // The strongest edges: the 99.9th percentile of |laplacian|.
        const double wanted = 0.999 * laplacian_count_;
        double below = 0;
        std::size_t bin = 0;
        while (bin + 1 < edges_.size() && (below += static_cast<double>(edges_[bin])) < wanted) ++bin;
        scores.edges = (static_cast<double>(bin) + 0.5) / edge_bins_per_level;
    }
    // The strongest edges against the range of tones they could span, so
    // that darkening or washing out a picture (which narrows both alike)
    // leaves it as sharp as it was. A picture of one tone has no edges.
    if (scores.tonal_range > 0) scores.sharpness = scores.edges / (255.0 * scores.tonal_range);
    return scores;
}

}  // namespace kestrix::image::kernels
