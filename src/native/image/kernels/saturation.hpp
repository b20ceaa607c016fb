// Sum of the HSV saturation of 8-bit BGR pixels. Saturation depends only on
// the largest and smallest of the three channels, so a 256x256 table of it,
// made once by the converter itself, gives its exact values pixel by pixel.
#pragma once

#include <cstdint>

#include "plane.hpp"
#include "stats.hpp"

namespace kestrix::image::kernels {

// Index of (max, min) in the table.
inline std::size_t saturation_index(std::uint8_t max, std::uint8_t min) { return std::size_t{max} << 8 | min; }

// Adds the saturation of every pixel of `bgr` (cols pixels of three adjacent
// samples, col_stride bytes apart) to m.sum and m.count.
void add_saturation(Moments &m, const Plane<const std::uint8_t> &bgr, const std::uint8_t *table);

}  // namespace kestrix::image::kernels
