// Energy of the unnormalised 2-D DFT of an 8-bit image, split into the low
// band (row and column frequencies both in [-r, r-1]) and the rest, without
// building the full spectrum: real FFTs of row blocks keep column
// frequencies 0..r, then FFTs along those r+1 columns, one segment of rows
// at a time, zero-padded to the full column length. The work comes in units
// that any number of threads take in turn.
#pragma once

#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plane.hpp"

namespace kestrix::image::kernels {

using Complex = std::complex<double>;

// Sum of |F|^2 over the whole spectrum, by Parseval: h*w * sum of squared pixels.
double spectral_total(std::uint64_t pixels, std::uint64_t sum_sq);

class LowBandEnergy {
public:
    // r >= 1. The gathered columns of a segment take at most about
    // `band_bytes`; each further segment costs one more round of column FFTs.
    LowBandEnergy(const Plane<const std::uint8_t> &pixels, std::size_t r, std::size_t band_bytes);

    // Takes units until none is left, waiting where a unit needs another
    // thread's to finish first. Safe to call from several threads at once.
    void work();
    // Energy inside the band, once work() has returned on every thread.
    double energy() const;

private:
    void rows(std::size_t segment_start, std::size_t first, std::size_t count, std::vector<double> &in,
              std::vector<Complex> &out);
    void columns(std::size_t first, std::size_t count, std::size_t segment_start, std::size_t length,
                 std::vector<Complex> &scratch);
    Complex &sum(std::size_t v, std::ptrdiff_t u) { return sums_[v * (2 * r_ + 1) + static_cast<std::size_t>(u + r())]; }
    const Complex &sum(std::size_t v, std::ptrdiff_t u) const {
        return sums_[v * (2 * r_ + 1) + static_cast<std::size_t>(u + r())];
    }
    std::ptrdiff_t r() const { return static_cast<std::ptrdiff_t>(r_); }

    Plane<const std::uint8_t> pixels_;
    std::size_t r_, bands_, block_, column_block_, segment_;
    std::vector<Complex> gathered_;  // bands_ x segment_: row spectra, transposed
    std::vector<Complex> sums_;      // bands_ x (2r + 1): column frequencies 0..r, row frequencies -r..r

    // Progress through the units, under mutex_: the row blocks of a segment,
    // then its column groups, then the next segment.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t segment_start_ = 0, next_ = 0, done_ = 0;
    bool columns_phase_ = false, failed_ = false;
};

// Share of the energy outside the low band; 0 for an all-black image.
double high_freq_ratio(double total, double low);

}  // namespace kestrix::image::kernels
