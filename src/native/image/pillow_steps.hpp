// The steps of the Pillow-based operations, for callers that open and decode
// an image once and answer several of them from it. Each operation is built
// from the same steps, so the shared answers cannot drift from its own.
#pragma once

#include "kernels/colored_lines.hpp"
#include "ops.hpp"

namespace kestrix::image {

// has_multiple_transparency in two steps: what it reads from the opened
// image's header, before any pixel is decoded, and the answer from there.
class TransparencyHeader {
public:
    explicit TransparencyHeader(nb::handle img);

    // Whether the answer reads pixel data, and so fails where decoding does.
    bool needs_pixels() const { return kind_ != Kind::Other; }

    bool answer(nb::handle img, nb::handle threshold) const;

private:
    enum class Kind { Other, Palette, Alpha };
    Kind kind_ = Kind::Other;
    nb::object transparent_;  // the palette's transparency entry
};

// has_colored_lines' arguments after the first, converted as it converts them.
struct LineLimits {
    ::kestrix::kernels::LineThresholds thresholds;
    double max_fill_ratio, min_colored_ratio, min_dual_color_ratio, max_density_for_single_color;

    // From the call's arguments `first` to `first + 5`.
    static LineLimits from_args(const Call &call, std::size_t first);
};

struct LineCounts {
    ::kestrix::kernels::LinePixelCounts pixels;
    double total_pixels = 0;
};

// Loads the opened image and counts its pixels as convert("RGB") gives them.
LineCounts count_line_pixels(nb::handle img, ::kestrix::kernels::LineThresholds thresholds);

// has_colored_lines' result from the counts.
nb::object colored_lines_result(const Call &call, const LineCounts &counts, const LineLimits &limits);

// The InvalidImageError that is_valid_image raises for the OSError `err`
// met on `image_data`.
nb::object invalid_image_error(const Call &call, nb::handle err, nb::handle image_data);

}  // namespace kestrix::image
