#include "spectrum.hpp"

#include <algorithm>
#include <cmath>

namespace kestrix::image::kernels {

namespace {

// Neumaier summation: the terms differ hugely in size (the DC term dwarfs the
// rest), and the sum is subtracted from the total afterwards.
class Accumulator {
public:
    void add(double v) {
        const double t = sum_ + v;
        if (std::abs(sum_) >= std::abs(v))
            compensation_ += (sum_ - t) + v;
        else
            compensation_ += (v - t) + sum_;
        sum_ = t;
    }
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0, compensation_ = 0.0;
};

constexpr double two_pi = 6.283185307179586476925286766559;

}  // namespace

double spectral_total(std::uint64_t pixels, std::uint64_t sum_sq) {
    __extension__ using u128 = unsigned __int128;
    return static_cast<double>(static_cast<u128>(pixels) * sum_sq);
}

void widen_rows(const Plane<const std::uint8_t> &rows, double *out) {
    for (std::size_t y = 0; y < rows.rows; ++y) {
        double *dst = out + y * rows.cols;
        if (rows.packed_rows()) {
            const std::uint8_t *src = rows.row(y);
            for (std::size_t x = 0; x < rows.cols; ++x) dst[x] = src[x];
        } else {
            for (std::size_t x = 0; x < rows.cols; ++x) dst[x] = rows.at(y, x);
        }
    }
}

void gather_low_columns(const Plane<const Complex> &spectra, std::size_t bands, const Plane<Complex> &columns,
                        std::size_t first_row) {
    for (std::size_t i = 0; i < spectra.rows; ++i)
        for (std::size_t v = 0; v < bands; ++v) columns.at(v, first_row + i) = spectra.at(i, v);
}

LowBand::LowBand(std::size_t r, std::size_t h) : r_(r), h_(h), sums_((r + 1) * (2 * r + 1)) {}

void LowBand::add(const Plane<const Complex> &spectra, std::size_t first_column, std::size_t first_row) {
    const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(h_);
    for (std::ptrdiff_t u = -r(); u <= r(); ++u) {
        const std::size_t index = static_cast<std::size_t>((u + h) % h);
        // The angle from an exact integer residue, so long columns lose nothing.
        const std::size_t turns = index * first_row % h_;
        const Complex turn =
            first_row ? std::polar(1.0, -two_pi * static_cast<double>(turns) / static_cast<double>(h_)) : Complex(1.0);
        for (std::size_t i = 0; i < spectra.rows; ++i) sum(first_column + i, u) += turn * spectra.at(i, index);
    }
}

double LowBand::energy() const {
    Accumulator acc;
    for (std::size_t v = 0; v <= r_; ++v) {
        // v = 0 is its own mirror; for 0 < v < r both v and -v are in the
        // band, and |F(u, -v)| = |F(-u, v)|, so -v contributes rows
        // -(r-1)..r of column v; v = r is outside the band, its mirror inside.
        if (v < r_)
            for (std::ptrdiff_t u = -r(); u < r(); ++u) acc.add(std::norm(sum(v, u)));
        if (v > 0)
            for (std::ptrdiff_t u = -r() + 1; u <= r(); ++u) acc.add(std::norm(sum(v, u)));
    }
    return acc.value();
}

double high_freq_ratio(double total, double low) {
    if (!(total > 0.0)) return 0.0;
    // Rounding can take low a hair past the total; the energy outside is never negative.
    return std::max(total - low, 0.0) / total;
}

}  // namespace kestrix::image::kernels
