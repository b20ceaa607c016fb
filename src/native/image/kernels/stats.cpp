/*
 * Accumulates the count, sum and sum of squares of 8-bit or 16-bit image planes into a Moments,
 * counts the nonzero bytes of a plane, and turns a Moments into its mean and population standard
 * deviation. Packed rows go through loops with narrow per-run accumulators that are flushed into
 * the running totals before they can overflow. Strided rows are read pixel by pixel. Several
 * planes can be added into one Moments before mean or population_std reads it.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrix::image::kernels {

namespace {

// 255^2 * 32768 < 2^31: a run this long sums squares in 32-bit signed
// lanes, and 16-bit samples let the compiler use a multiply-add of pairs.
constexpr std::size_t u8_run = 32768;

void add_packed(Moments &m, const std::uint8_t *p, std::size_t n) {
    // A run's plain sum is at most 255 * 32768 = 8,355,840, far inside 32 bits, so only the
    // squares set the run length.
    for (std::size_t start = 0; start < n; start += u8_run) {
        const std::size_t end = std::min(n, start + u8_run);
        std::int32_t sum = 0, sum_sq = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::int16_t v = p[i];
            sum += v;
            sum_sq += std::int32_t{v} * v;
        }
        m.sum += sum;
        // The squared sum is never negative, so reading it as unsigned before widening keeps its
        // value.
        m.sum_sq += static_cast<std::uint32_t>(sum_sq);
    }
}

// Counts in byte lanes, emptied before they can wrap.
constexpr std::size_t count_run = 255;

// Each run holds at most 255 bytes, so the byte-wide counter reaches at most 255 and never wraps.
// For example, 600 bytes are counted as runs of 255, 255 and 90.
std::size_t count_packed(const std::uint8_t *p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t start = 0; start < n; start += count_run) {
        const std::size_t end = std::min(n, start + count_run);
        std::uint8_t run = 0;
        for (std::size_t i = start; i < end; ++i) run += p[i] != 0;
        count += run;
    }
    return count;
}

}  // namespace

void add_moments(Moments &m, const Plane<const std::uint8_t> &plane) {
    for (std::size_t y = 0; y < plane.rows; ++y) {
        if (plane.packed_rows()) {
            add_packed(m, plane.row(y), plane.cols);
        } else {
            // One channel of interleaved pixels: step a byte pointer.
            const auto *p = reinterpret_cast<const char *>(plane.row(y));
            // Per-row 64-bit totals, since strided rows get no run splitting.
            std::uint64_t sum = 0, sum_sq = 0;
            for (std::size_t x = 0; x < plane.cols; ++x, p += plane.col_stride) {
                const std::uint64_t v = static_cast<std::uint8_t>(*p);
                sum += v;
                sum_sq += v * v;
            }
            m.sum += static_cast<std::int64_t>(sum);
            m.sum_sq += sum_sq;
        }
    }
    // The count is added once per plane, whatever its row layout, so an empty plane leaves the
    // Moments unchanged.
    m.count += static_cast<std::uint64_t>(plane.rows) * plane.cols;
}

void add_moments(Moments &m, const Plane<const std::int16_t> &plane) {
    for (std::size_t y = 0; y < plane.rows; ++y) {
        std::int64_t sum = 0;
        std::uint64_t sum_sq = 0;
        if (plane.packed_rows()) {
            const std::int16_t *p = plane.row(y);
            for (std::size_t x = 0; x < plane.cols; ++x) {
                // The largest square, (-32768)^2 = 2^30, fits easily, and it is never negative, so
                // the unsigned cast keeps it.
                const std::int64_t v = p[x];
                sum += v;
                sum_sq += static_cast<std::uint64_t>(v * v);
            }
        } else {
            for (std::size_t x = 0; x < plane.cols; ++x) {
                const std::int64_t v = plane.at(y, x);
                sum += v;
                sum_sq += static_cast<std::uint64_t>(v * v);
            }
        }
        m.sum += sum;
        m.sum_sq += sum_sq;
    }
    m.count += static_cast<std::uint64_t>(plane.rows) * plane.cols;
}

std::uint64_t count_nonzero(const Plane<const std::uint8_t> &plane) {
    std::uint64_t count = 0;
    for (std::size_t y = 0; y < plane.rows; ++y) {
        std::size_t row_count = 0;
        if (plane.packed_rows()) {
            row_count = count_packed(plane.row(y), plane.cols);
        } else {
            for (std::size_t x = 0; x < plane.cols; ++x) row_count += plane.at(y, x) != 0;
        }
        count += row_count;
    }
    return count;
}

double mean(const Moments &m) {
    // An empty Moments yields NaN instead of dividing by zero.
    if (m.count == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(m.sum) / static_cast<double>(m.count);
}

double population_std(const Moments &m) {
    if (m.count == 0) return std::numeric_limits<double>::quiet_NaN();
    // N * sum(x^2) - sum(x)^2 = N^2 * variance, exact in 128 bits; it is
    // never negative (Cauchy-Schwarz), so no cancellation can creep in.
    __extension__ using i128 = __int128;
    const i128 n = static_cast<i128>(m.count);
    // Example: for the values 1 and 3, n = 2, sum = 4 and sum_sq = 10, so spread = 20 - 16 = 4 and
    // the result is sqrt(4 / 4) = 1.
    const i128 spread = n * static_cast<i128>(m.sum_sq) - static_cast<i128>(m.sum) * m.sum;
    const double n_d = static_cast<double>(m.count);
    return std::sqrt(static_cast<double>(spread) / (n_d * n_d));
}

}  // namespace kestrix::image::kernels
