#include "spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

// Plans are kept per length, behind the library's own lock; transforms run
// on the calling thread only.
#define POCKETFFT_CACHE_SIZE 16
#define POCKETFFT_NO_MULTITHREADING
#include <pocketfft_hdronly.h>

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

// A unit's buffers stay about this size, so they live in cache.
constexpr std::size_t unit_bytes = std::size_t{1} << 18;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

pocketfft::stride_t strides(std::size_t row_bytes, std::size_t item_bytes) {
    return {static_cast<std::ptrdiff_t>(row_bytes), static_cast<std::ptrdiff_t>(item_bytes)};
}

}  // namespace

double spectral_total(std::uint64_t pixels, std::uint64_t sum_sq) {
    __extension__ using u128 = unsigned __int128;
    return static_cast<double>(static_cast<u128>(pixels) * sum_sq);
}

LowBandEnergy::LowBandEnergy(const Plane<const std::uint8_t> &pixels, std::size_t r, std::size_t band_bytes)
    : pixels_(pixels), r_(r), bands_(r + 1) {
    const std::size_t h = pixels.rows, w = pixels.cols;
    // The library transforms rows in vector-wide groups, so blocks hold an even count.
    block_ = std::min(h, std::max<std::size_t>(2, unit_bytes / (16 * w) & ~std::size_t{1}));
    column_block_ = std::clamp<std::size_t>(unit_bytes / (16 * h), 1, bands_);
    segment_ = std::min(h, std::max<std::size_t>(1, band_bytes / (16 * bands_ * block_)) * block_);
    sums_.resize(bands_ * (2 * r_ + 1));
}

void LowBandEnergy::work() {
    const std::size_t h = pixels_.rows, w = pixels_.cols;
    std::vector<double> in(block_ * w);
    std::vector<Complex> out(block_ * (w / 2 + 1)), scratch(column_block_ * h);
    std::unique_lock<std::mutex> lock(mutex_);
    // Made by the first thread to start, not with the object: until then
    // the caller may still hold buffers that are gone by now.
    if (gathered_.empty()) gathered_.resize(bands_ * segment_);
    while (segment_start_ < h && !failed_) {
        const std::size_t length = std::min(segment_, h - segment_start_);
        const bool columns_phase = columns_phase_;
        const std::size_t units = columns_phase ? ceil_div(bands_, column_block_) : ceil_div(length, block_);
        if (next_ == units) {
            // Another thread still runs a unit of this phase.
            changed_.wait(lock);
            continue;
        }
        const std::size_t unit = next_++, start = segment_start_;
        lock.unlock();
        try {
            if (columns_phase) {
                const std::size_t first = unit * column_block_;
                columns(first, std::min(column_block_, bands_ - first), start, length, scratch);
            } else {
                const std::size_t first = unit * block_;
                rows(start, first, std::min(block_, length - first), in, out);
            }
        } catch (...) {
            lock.lock();
            failed_ = true;
            changed_.notify_all();
            throw;
        }
        lock.lock();
        if (++done_ < units) continue;
        next_ = done_ = 0;
        if (columns_phase) segment_start_ += length;
        columns_phase_ = !columns_phase;
        changed_.notify_all();
    }
}

void LowBandEnergy::rows(std::size_t segment_start, std::size_t first, std::size_t count, std::vector<double> &in,
                         std::vector<Complex> &out) {
    const std::size_t w = pixels_.cols, half = w / 2 + 1;
    for (std::size_t i = 0; i < count; ++i) {
        double *dst = in.data() + i * w;
        const std::size_t y = segment_start + first + i;
        if (pixels_.packed_rows()) {
            const std::uint8_t *src = pixels_.row(y);
            for (std::size_t x = 0; x < w; ++x) dst[x] = src[x];
        } else {
            for (std::size_t x = 0; x < w; ++x) dst[x] = pixels_.at(y, x);
        }
    }
    pocketfft::r2c<double>({count, w}, strides(w * sizeof(double), sizeof(double)),
                           strides(half * sizeof(Complex), sizeof(Complex)), 1, pocketfft::FORWARD, in.data(),
                           out.data(), 1.0);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t v = 0; v < bands_; ++v) gathered_[v * segment_ + first + i] = out[i * half + v];
}

// Column FFTs of the segment starting at row segment_start, zero-padded to
// the full length h; the DFT of a whole column is the sum of those of its
// parts, each turned by exp(-2 pi i u y0 / h) for its first row y0.
void LowBandEnergy::columns(std::size_t first, std::size_t count, std::size_t segment_start, std::size_t length,
                            std::vector<Complex> &scratch) {
    const std::size_t h = pixels_.rows;
    for (std::size_t i = 0; i < count; ++i) {
        const Complex *src = gathered_.data() + (first + i) * segment_;
        Complex *dst = scratch.data() + i * h;
        std::copy(src, src + length, dst);
        std::fill(dst + length, dst + h, Complex());
    }
    pocketfft::c2c<double>({count, h}, strides(h * sizeof(Complex), sizeof(Complex)),
                           strides(h * sizeof(Complex), sizeof(Complex)), {1}, pocketfft::FORWARD, scratch.data(),
                           scratch.data(), 1.0);
    const std::ptrdiff_t hs = static_cast<std::ptrdiff_t>(h);
    for (std::ptrdiff_t u = -r(); u <= r(); ++u) {
        const std::size_t index = static_cast<std::size_t>((u + hs) % hs);
        // The angle from an exact integer residue, so long columns lose nothing.
        const std::size_t turns = index * segment_start % h;
        const Complex turn = segment_start ? std::polar(1.0, -two_pi * static_cast<double>(turns) / static_cast<double>(h))
                                           : Complex(1.0);
        for (std::size_t i = 0; i < count; ++i) sum(first + i, u) += turn * scratch[i * h + index];
    }
}

double LowBandEnergy::energy() const {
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
