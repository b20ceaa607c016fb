#include "saturation.hpp"

#include <algorithm>

namespace kestrix::image::kernels {

void add_saturation(Moments &m, const Plane<const std::uint8_t> &bgr, const std::uint8_t *table) {
    const std::ptrdiff_t step = bgr.col_stride;
    for (std::size_t y = 0; y < bgr.rows; ++y) {
        const std::uint8_t *p = bgr.row(y);
        std::uint64_t sum = 0;
        for (std::size_t x = 0; x < bgr.cols; ++x, p += step) {
            const std::uint8_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            sum += table[saturation_index(hi, lo)];
        }
        m.sum += static_cast<std::int64_t>(sum);
    }
    m.count += static_cast<std::uint64_t>(bgr.rows) * bgr.cols;
}

}  // namespace kestrix::image::kernels
