// Energy of the unnormalised 2-D DFT of an 8-bit image, split into the low
// band (row and column frequencies both in [-r, r-1]) and the rest, without
// building the full spectrum. The FFTs themselves are done by the caller:
// real FFTs of row blocks, then FFTs along the gathered low-band columns of
// one segment of rows at a time, zero-padded to the full column length.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plane.hpp"

namespace kestrix::image::kernels {

using Complex = std::complex<double>;

// Sum of |F|^2 over the whole spectrum, by Parseval: h*w * sum of squared pixels.
double spectral_total(std::uint64_t pixels, std::uint64_t sum_sq);

// Copies 8-bit rows into packed doubles (rows.rows x rows.cols), the input of
// the row FFTs.
void widen_rows(const Plane<const std::uint8_t> &rows, double *out);

// Row spectra of rows first_row.. (real FFT outputs, frequencies 0..bands-1
// in the columns) stored transposed: columns.at(v, first_row + i) = spectra.at(i, v).
void gather_low_columns(const Plane<const Complex> &spectra, std::size_t bands, const Plane<Complex> &columns,
                        std::size_t first_row);

// The low band of half-width r, column frequencies 0..r and row frequencies
// -r..r, summed over segments of rows. A segment starting at row y0 adds its
// zero-padded column FFTs turned by exp(-2 pi i u y0 / h): the DFT of the
// whole column is the sum of those of its parts.
class LowBand {
public:
    LowBand(std::size_t r, std::size_t h);
    // spectra.at(i, u): padded column FFT (length h) of the segment starting
    // at row first_row, at column frequency first_column + i.
    void add(const Plane<const Complex> &spectra, std::size_t first_column, std::size_t first_row);
    // Energy inside the band. Column frequencies -1..-r follow from the
    // conjugate symmetry of a real image.
    double energy() const;

private:
    Complex &sum(std::size_t v, std::ptrdiff_t u) {
        return sums_[v * (2 * r_ + 1) + static_cast<std::size_t>(u + r())];
    }
    const Complex &sum(std::size_t v, std::ptrdiff_t u) const {
        return sums_[v * (2 * r_ + 1) + static_cast<std::size_t>(u + r())];
    }
    std::ptrdiff_t r() const { return static_cast<std::ptrdiff_t>(r_); }

    std::size_t r_, h_;
    std::vector<Complex> sums_;
};

// Share of the energy outside the low band; 0 for an all-black image.
double high_freq_ratio(double total, double low);

}  // namespace kestrix::image::kernels
