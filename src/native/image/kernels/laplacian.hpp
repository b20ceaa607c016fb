// Moments of the 3x3 Laplacian (0 1 0 / 1 -4 1 / 0 1 0) of an 8-bit image,
// with the border mirrored without repeating the edge sample (d c b | a b c d).
// The values are integers in [-1020, 1020], so the moments are exact.
#pragma once

#include <cstdint>

#include "plane.hpp"
#include "stats.hpp"

namespace kestrix::image::kernels {

// Adds the Laplacian of rows first..last-1 of `image` (packed rows) to `m`;
// the rows around them are read from `image`, so blocks add up to the whole.
void add_laplacian_moments(Moments &m, const Plane<const std::uint8_t> &image, std::size_t first, std::size_t last);

}  // namespace kestrix::image::kernels
