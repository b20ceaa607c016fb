#include "quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrix::image::kernels {

namespace {

// Column sums are 32-bit so the row loops vectorise; this many rows of
// weighted channels (at most 255 * 255 each) still fit in them.
constexpr std::size_t max_summed_rows = 65536;

constexpr double nothing_visible = std::numeric_limits<double>::quiet_NaN();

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
    for (auto &row : luma_) row.assign(cells_x_, nothing_visible);
}

void QualityScan::end_cell_row(std::size_t weight) {
    std::rotate(luma_, luma_ + 1, luma_ + 3);
    double *luma = luma_[2].data();
    // Opacity in 255ths of a pixel of the full image: a cell's alpha sum
    // covers only the rows read, every row_step_-th. Kept in integers, and
    // in locals, so that the loop's adds do not wait on each other's stores;
    // four histograms in turn, so that neighbouring cells of the same luma
    // do not either.
    const std::uint64_t opacity_per_alpha = weight * row_step_;
    const auto tolerance = static_cast<std::uint64_t>(grey_tolerance_);
    std::uint64_t visible = 0, coloured = 0, last_alpha = 0;
    double per_alpha = 0;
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
        if (a == 0) {
            luma[cell] = nothing_visible;
            continue;
        }
        // Cells of opaque pixels share one alpha sum: divide once.
        if (a != last_alpha) {
            last_alpha = a;
            per_alpha = 1.0 / static_cast<double>(a);
        }
        const double y = (0.299 * static_cast<double>(r) + 0.587 * static_cast<double>(g) +
                          0.114 * static_cast<double>(b)) *
                         per_alpha;
        luma[cell] = y;
        const std::uint64_t opacity = a * opacity_per_alpha;
        histograms_[cell & 3][static_cast<int>(y + 0.5)] += opacity;
        // The averaged channels' spread against the tolerance, without dividing.
        coloured += std::max({r, g, b}) - std::min({r, g, b}) > tolerance * a ? opacity : 0;
        visible += opacity;
    }
    visible_ += visible;
    coloured_ += coloured;
    summed_rows_ = 0;
    // The 4-neighbour Laplacian of the middle row, where a cell and its
    // neighbours are all visible (NaN otherwise, which no comparison holds).
    const double *above = luma_[0].data(), *row = luma_[1].data(), *below = luma_[2].data();
    double sum = 0, squares = 0, count = 0;
    for (std::size_t x = 1; x + 1 < cells_x_; ++x) {
        const double laplacian = 4 * row[x] - row[x - 1] - row[x + 1] - above[x] - below[x];
        const bool seen = laplacian == laplacian;
        sum += seen ? laplacian : 0.0;
        squares += seen ? laplacian * laplacian : 0.0;
        count += seen ? 1.0 : 0.0;
    }
    laplacian_sum_ += sum;
    laplacian_squares_ += squares;
    laplacian_count_ += count;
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
    if (visible_ == 0) return scores;
    std::uint64_t histogram[256] = {};
    for (const auto &part : histograms_)
        for (int value = 0; value < 256; ++value) histogram[value] += part[value];
    scores.shadows = percentile(histogram, visible_, 0.05);
    scores.highlights = percentile(histogram, visible_, 0.95);
    scores.colour_ratio = static_cast<double>(coloured_) / static_cast<double>(visible_);
    if (laplacian_count_ > 0) {
        const double mean = laplacian_sum_ / laplacian_count_;
        scores.sharpness = std::sqrt(std::max(0.0, laplacian_squares_ / laplacian_count_ - mean * mean));
    }
    return scores;
}

}  // namespace kestrix::image::kernels
