// The pixel measurements behind the audit's quality verdicts (dark, bright,
// blurry, greyscale), from one pass over decoded 8-bit pixels. No Python
// here, so the pass runs without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix::image::kernels {

// Every score but `visible` is of the image as shown on white.
struct QualityScores {
    double visible = 0;       // opacity-weighted pixel count; 0 for a fully transparent image
    double shadows = 0;       // 5th percentile of luma, 0..1
    double highlights = 0;    // 95th percentile of luma, 0..1
    double mean = 0;          // mean luma, 0..1
    double contrast = 0;      // standard deviation of luma, 0-255 levels
    double colour_ratio = 0;  // share of the image whose channels differ by more than the tolerance
                              // times the tonal range (at least one level)
    double laplacian = 0;     // standard deviation of the luma Laplacian on the reduced image, 0-255 levels
    double edges = 0;         // 99.9th percentile of the Laplacian's magnitude, 0-1020 levels
    double tonal_range = 0;   // 99.9th less 0.1st percentile of luma, 0..1
    double sharpness = 0;     // edges / (255 * tonal_range); 0 for a picture of one tone
    std::size_t reduced_width = 0, reduced_height = 0;
};

// Measures an image, given in pieces of rows taken top-down, on a copy
// reduced by an integer factor F so that its longer side is at most
// `max_side`. Each reduced cell averages the colours of its pixels shown on
// white (composited while reading, so no flattened copy is made), read on
// every max(2, F / 2)-th of its rows (every row when F is 1): an average
// needs no more, and skipping rows halves the pass or better. Only the
// current row of cells and the two before it are kept, however large the
// image.
class QualityScan {
public:
    QualityScan(std::size_t width, std::size_t height, std::size_t max_side, int grey_tolerance);

    // Rows [first_row, first_row + rows) of packed 4-byte pixels: red, green,
    // blue, then alpha (when `has_alpha`) or padding.
    void add_rgba(const std::uint8_t *pixels, std::size_t rows, std::ptrdiff_t row_stride, std::size_t first_row,
                  bool has_alpha);
    // Rows of 1-byte values, each standing for the RGBA colour at
    // lut[4 * value] (a palette, or the grey ramp of an "L" image).
    void add_indexed(const std::uint8_t *values, std::size_t rows, std::ptrdiff_t row_stride, std::size_t first_row,
                     const std::uint8_t (&lut)[1024]);

    // The scores, once every row has been added.
    QualityScores finish() const;

private:
    // Calls add_row(y, columns, first) for each row read, which adds the
    // row's weighted channels to the column sums (or, for the first row of a
    // row of cells, sets them); those become a row of cells
    // (their sums times `weight`) once the cells' rows are all seen.
    template <class AddRow>
    void add_rows(std::size_t rows, std::size_t first_row, std::size_t weight, AddRow &&add_row);
    void end_cell_row(std::size_t weight);

    std::size_t width_, height_, factor_, row_step_, cells_x_, cells_y_;
    int grey_tolerance_;
    std::vector<std::uint32_t> columns_;  // per column: red, green, blue (alpha-weighted) and alpha sums
    std::size_t cell_row_ = 0, summed_rows_ = 0;
    std::vector<double> luma_[3];  // the last three rows of cells' luma
    // Luma of the cells (in four parts, by cell), and opacities, in 255ths
    // of a full-size pixel.
    std::uint64_t histograms_[4][256] = {};
    std::uint64_t visible_ = 0, pixels_ = 0;
    std::vector<std::uint64_t> spreads_;  // pixels by their cell's channel spread, in quarter levels
    double luma_sum_ = 0, luma_squares_ = 0;
    std::vector<std::uint64_t> edges_;  // histogram of |laplacian|, in quarter levels
    double laplacian_sum_ = 0, laplacian_squares_ = 0, laplacian_count_ = 0;
};

}  // namespace kestrix::image::kernels
