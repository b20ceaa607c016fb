/*
 * Adds the sum, sum of squares and count of the mirrored-border Laplacian of a band of rows to a
 * Moments, so callers may split an image into row blocks. Each row takes its two edge columns
 * through the mirroring helpers, then its inner columns in runs whose 32-bit sums go into 64-bit
 * row totals.
 */
#include "laplacian.hpp"

#include <algorithm>

namespace kestrix::image::kernels {

namespace {

// The mirror of index -1 or n (n > 1) is 1 or n - 2; a single sample mirrors itself.
std::size_t before(std::size_t i, std::size_t n) { return i > 0 ? i - 1 : (n > 1 ? 1 : 0); }
// For n = 5, after(4, 5) is 3; for n = 1 both helpers return 0, so a one-row image reads its own
// row above and below.
std::size_t after(std::size_t i, std::size_t n) { return i + 1 < n ? i + 1 : (n > 1 ? n - 2 : 0); }

// 1020^2 * 4096 < 2^32: a run this long sums squares in 32 bits.
constexpr std::size_t run = 4096;

}  // namespace

void add_laplacian_moments(Moments &m, const Plane<const std::uint8_t> &image, std::size_t first, std::size_t last) {
    const std::size_t w = image.cols;
    for (std::size_t y = first; y < last; ++y) {
        const std::uint8_t *up = image.row(before(y, image.rows)), *c = image.row(y),
                           *down = image.row(after(y, image.rows));
        auto value = [&](std::size_t x) {
            return int{up[x]} + int{down[x]} + int{c[before(x, w)]} + int{c[after(x, w)]} - 4 * int{c[x]};
        };
        std::int64_t sum = 0;
        std::uint64_t sum_sq = 0;
        // With w of 1 only column 0 exists, so the w > 1 test keeps it from being counted twice.
        const int v0 = value(0);
        sum += v0;
        sum_sq += static_cast<std::uint64_t>(v0 * v0);
        if (w > 1) {
            const int v1 = value(w - 1);
            sum += v1;
            sum_sq += static_cast<std::uint64_t>(v1 * v1);
        }
        // Inner columns have both neighbours: a plain loop the compiler vectorises.
        for (std::size_t start = 1; start + 1 < w; start += run) {
            // Stopping at w - 1 keeps c[x + 1] inside the row.
            const std::size_t end = std::min(w - 1, start + run);
            std::int32_t run_sum = 0;
            std::uint32_t run_sq = 0;
            for (std::size_t x = start; x < end; ++x) {
                const std::int32_t v = std::int32_t{up[x]} + std::int32_t{down[x]} + std::int32_t{c[x - 1]} +
                                       std::int32_t{c[x + 1]} - 4 * std::int32_t{c[x]};
                run_sum += v;
                run_sq += static_cast<std::uint32_t>(v * v);
            }
            sum += run_sum;
            sum_sq += run_sq;
        }
        m.sum += sum;
        m.sum_sq += sum_sq;
    }
    // Every column of each row counts, edge columns included, matching the sums above.
    m.count += static_cast<std::uint64_t>(last - first) * w;
}

}  // namespace kestrix::image::kernels
