#include "saturation.hpp"

#include <algorithm>

namespace kestrix::image::kernels {

namespace {

constexpr std::size_t chunk = 1024;  // pixels

// Largest and smallest channel of each pixel, by table, with no branch.
std::uint32_t sum_scalar(const std::uint8_t *p, std::ptrdiff_t step, std::size_t n, const std::uint8_t *table) {
    std::uint32_t sum = 0;
    for (std::size_t x = 0; x < n; ++x, p += step) {
        const unsigned b = p[0], g = p[1], r = p[2];
        sum += table[std::max(std::max(b, g), r) << 8 | std::min(std::min(b, g), r)];
    }
    return sum;
}

// Packed pixels: the largest and smallest of every three adjacent bytes in
// one plain loop, which the compiler vectorises; every third is a pixel's.
std::uint32_t sum_packed(const std::uint8_t *p, std::size_t n, const std::uint8_t *table) {
    std::uint8_t hi[3 * chunk], lo[3 * chunk];
    const std::size_t len = 3 * n - 2;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
        hi[i] = std::max(std::max(a, b), c);
        lo[i] = std::min(std::min(a, b), c);
    }
    std::uint32_t sum = 0;
    for (std::size_t x = 0; x < n; ++x) sum += table[saturation_index(hi[3 * x], lo[3 * x])];
    return sum;
}

}  // namespace

void add_saturation(Moments &m, const Plane<const std::uint8_t> &bgr, const std::uint8_t *table) {
    for (std::size_t y = 0; y < bgr.rows; ++y) {
        const std::uint8_t *p = bgr.row(y);
        // 255 * chunk fits 32 bits many times over; rows add up in 64.
        std::uint64_t sum = 0;
        for (std::size_t start = 0; start < bgr.cols; start += chunk) {
            const std::size_t n = std::min(chunk, bgr.cols - start);
            const std::uint8_t *first = p + static_cast<std::ptrdiff_t>(start) * bgr.col_stride;
            sum += bgr.col_stride == 3 ? sum_packed(first, n, table) : sum_scalar(first, bgr.col_stride, n, table);
        }
        m.sum += static_cast<std::int64_t>(sum);
    }
    m.count += static_cast<std::uint64_t>(bgr.rows) * bgr.cols;
}

}  // namespace kestrix::image::kernels
