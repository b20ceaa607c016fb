#include "image_hashes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kestrix::image::kernels {

struct ImageHasher::State {
    XXH3_state_t xxh;
};

namespace {

constexpr std::size_t kBits = 64;
// Frequencies up to this index (per axis) hold the 64 lowest ones after the mean.
constexpr std::size_t kFrequencies = 11;
constexpr double kPi = 3.14159265358979323846;

std::size_t sample_bytes(Sample sample) {
    switch (sample) {
        case Sample::U8: return 1;
        case Sample::U16LE:
        case Sample::U16BE: return 2;
        case Sample::I32:
        case Sample::F32: return 4;
    }
    return 1;
}

template <class T>
T load(const std::uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

float sample_at(const std::uint8_t *p, Sample sample) {
    switch (sample) {
        case Sample::U8: return p[0];
        case Sample::U16LE: return static_cast<float>(p[0] | (p[1] << 8));
        case Sample::U16BE: return static_cast<float>((p[0] << 8) | p[1]);
        case Sample::I32: return static_cast<float>(load<std::int32_t>(p));
        case Sample::F32: {
            const float value = load<float>(p);
            return std::isfinite(value) ? value : 0.0f;
        }
    }
    return 0.0f;
}

// Rec. 601 luma, the weights Pillow's own conversion to "L" uses.
inline float luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// Onto white: what a JPEG export of a transparent image shows.
inline float flattened(float grey, float alpha) { return 255.0f - (255.0f - grey) * (alpha * (1.0f / 255.0f)); }

template <std::size_t Stride, unsigned Channels, bool Alpha>
void grey_u8(const std::uint8_t *__restrict p, std::size_t width, float *__restrict out) {
    for (std::size_t x = 0; x < width; ++x, p += Stride) {
        float grey = Channels >= 3 ? luma(p[0], p[1], p[2]) : float(p[0]);
        if constexpr (Alpha) grey = flattened(grey, p[Channels - 1]);
        out[x] = grey;
    }
}

// Grey values of one row. Alpha is only defined for 8-bit samples, the only
// ones Pillow pairs with an alpha band.
void grey_row(const std::uint8_t *p, std::size_t width, std::size_t stride, const PixelFormat &f, float *out) {
    if (f.palette != nullptr) {
        for (std::size_t x = 0; x < width; ++x, p += stride) {
            const std::uint8_t *c = f.palette + 4 * std::size_t(p[0]);
            out[x] = flattened(luma(c[0], c[1], c[2]), c[3]);
        }
        return;
    }
    if (f.sample == Sample::U8) {
        // The layouts Pillow hands over, with the stride known to the compiler.
        if (f.channels == 1 && stride == 1) return grey_u8<1, 1, false>(p, width, out);
        if (f.channels == 2 && stride == 2) return grey_u8<2, 2, true>(p, width, out);
        if (f.channels == 3 && stride == 4) return grey_u8<4, 3, false>(p, width, out);
        if (f.channels == 4 && stride == 4 && f.alpha) return grey_u8<4, 4, true>(p, width, out);
        for (std::size_t x = 0; x < width; ++x, p += stride) {
            float grey = f.channels >= 3 ? luma(p[0], p[1], p[2]) : float(p[0]);
            if (f.alpha) grey = flattened(grey, p[f.channels - 1]);
            out[x] = grey;
        }
        return;
    }
    // Wider samples: one grey band (Pillow's "I;16", "I" and "F").
    for (std::size_t x = 0; x < width; ++x, p += stride) out[x] = sample_at(p, f.sample);
}

bool little_endian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// RGB pixels without the padding byte after each: four pixels as three
// words, by shifts (byte-wise copies through memory stall on store
// forwarding).
void pack_rgb(const std::uint8_t *__restrict p, std::size_t width, std::uint8_t *__restrict out) {
    std::size_t x = 0;
    if (little_endian())
        for (; x + 4 <= width; x += 4, p += 16, out += 12) {
            const std::uint32_t a = load<std::uint32_t>(p), b = load<std::uint32_t>(p + 4),
                                c = load<std::uint32_t>(p + 8), d = load<std::uint32_t>(p + 12);
            const std::uint32_t w0 = (a & 0xffffff) | (b << 24), w1 = ((b >> 8) & 0xffff) | (c << 16),
                                w2 = ((c >> 16) & 0xff) | (d << 8);
            std::memcpy(out, &w0, 4);
            std::memcpy(out + 4, &w1, 4);
            std::memcpy(out + 8, &w2, 4);
        }
    for (; x < width; ++x, p += 4, out += 3) std::memcpy(out, p, 3);
}

// Sums of a run of pixels: grey (as the hash sees it), red and blue, all
// flattened onto white.
struct RunSums {
    double grey, red, blue;
};

bool has_colour(const PixelFormat &f) { return f.palette != nullptr || (f.sample == Sample::U8 && f.channels >= 3); }

// Red and blue of one row of a colour image, alpha flattened onto white.
void colour_row(const std::uint8_t *p, std::size_t width, std::size_t stride, const PixelFormat &f, float *red,
                float *blue) {
    for (std::size_t x = 0; x < width; ++x, p += stride) {
        const std::uint8_t *c = f.palette != nullptr ? f.palette + 4 * std::size_t(p[0]) : p;
        const float alpha = f.palette != nullptr ? c[3] : f.alpha ? c[f.channels - 1] : 255.0f;
        red[x] = flattened(c[0], alpha);
        blue[x] = flattened(c[2], alpha);
    }
}

template <std::size_t Stride, unsigned Channels, bool Alpha>
RunSums grey_sum_u8(const std::uint8_t *__restrict row, std::size_t begin, std::size_t end) {
    RunSums total{0.0, 0.0, 0.0};
    // 32768 products of two bytes still fit in 32 bits.
    for (std::size_t chunk = begin; chunk < end; chunk += 32768) {
        const std::size_t stop = std::min(end, chunk + 32768);
        std::uint32_t c0 = 0, c1 = 0, c2 = 0, a = 0;
        if constexpr (Stride == 4) {
            // Whole pixels as words: shifts and masks vectorise where
            // strided byte loads do not.
            for (std::size_t x = chunk; x < stop; ++x) {
                const std::uint32_t w = load<std::uint32_t>(row + 4 * x);
                const std::uint32_t weight = Alpha ? w >> 24 : 1;
                c0 += (w & 0xff) * weight;
                c1 += ((w >> 8) & 0xff) * weight;
                c2 += ((w >> 16) & 0xff) * weight;
                if constexpr (Alpha) a += weight;
            }
        } else {
            for (std::size_t x = chunk; x < stop; ++x) {
                const std::uint8_t *p = row + x * Stride;
                const std::uint32_t weight = Alpha ? p[Channels - 1] : 1;
                c0 += p[0] * weight;
                if constexpr (Alpha) a += weight;
            }
        }
        const double grey = Channels >= 3 ? 0.299 * c0 + 0.587 * c1 + 0.114 * c2 : double(c0);
        const double red = Channels >= 3 ? double(c0) : grey, blue = Channels >= 3 ? double(c2) : grey;
        if constexpr (Alpha) {
            const double white = 255.0 * double(stop - chunk), covered = 255.0 * a;
            total.grey += white - (covered - grey) / 255.0;
            total.red += white - (covered - red) / 255.0;
            total.blue += white - (covered - blue) / 255.0;
        } else {
            total.grey += grey;
            total.red += red;
            total.blue += blue;
        }
    }
    return total;
}

}  // namespace

ImageHasher::ImageHasher(std::size_t width, std::size_t height, const void *header, std::size_t header_bytes,
                         bool pixel_hash, bool perceptual_hash)
    : width_(width),
      height_(height),
      pixel_hash_(pixel_hash),
      perceptual_hash_(perceptual_hash && width > 0 && height > 0),
      state_(new State) {
    XXH3_128bits_reset(&state_->xxh);
    if (header_bytes > 0) XXH3_128bits_update(&state_->xxh, header, header_bytes);
    if (perceptual_hash_) {
        columns_ = spread(width);
        rows_ = spread(height);
        if (width >= kReduction) {
            // Wide rows: each column lies in one cell or straddles two.
            whole_.assign(2 * kReduction + 1, 0);
            for (std::size_t j = 0; j < kReduction; ++j) {
                whole_[j] = static_cast<std::uint32_t>((j * width + kReduction - 1) / kReduction);
                whole_[j + 1 + kReduction] = static_cast<std::uint32_t>((j + 1) * width / kReduction);
            }
            for (std::size_t x = 0; x < width; ++x)
                if (columns_.first[x + 1] - columns_.first[x] == 2) {
                    const Span *s = columns_.spans.data() + columns_.first[x];
                    straddles_.push_back({static_cast<std::uint32_t>(x), s[0].cell, s[0].weight, s[1].weight});
                }
        }
        grey_.resize(width);
        row_cells_.resize(kReduction);
        cells_.assign(kReduction * kReduction, 0.0);
    }
}

ImageHasher::~ImageHasher() = default;

// Source index i covers [i, i + 1) and cell j covers [j, j + 1) * n / kReduction;
// in units of 1 / kReduction of a source index both ends are integers, so
// the overlaps are exact.
ImageHasher::Spread ImageHasher::spread(std::size_t n) {
    Spread s;
    s.first.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        s.first.push_back(static_cast<std::uint32_t>(s.spans.size()));
        const std::size_t begin = i * kReduction, end = (i + 1) * kReduction;
        for (std::size_t cell = begin / n; cell < kReduction && cell * n < end; ++cell) {
            const std::size_t lo = std::max(begin, cell * n), hi = std::min(end, (cell + 1) * n);
            if (hi > lo) s.spans.push_back({static_cast<std::uint32_t>(cell), static_cast<float>(hi - lo)});
        }
    }
    s.first.push_back(static_cast<std::uint32_t>(s.spans.size()));
    return s;
}

template <class Sum>
void ImageHasher::accumulate_wide(const std::uint8_t *row, std::size_t stride, const PixelFormat &format, Sum &&sum) {
    for (std::size_t j = 0; j < kReduction; ++j) {
        const RunSums run = sum(whole_[j], whole_[j + 1 + kReduction]);
        row_cells_[j] = run.grey * double(kReduction);
        if (colour_) {
            row_red_[j] = run.red * double(kReduction);
            row_blue_[j] = run.blue * double(kReduction);
        }
    }
    for (const Straddle &s : straddles_) {
        const std::uint8_t *p = row + std::size_t(s.column) * stride;
        float grey;
        grey_row(p, 1, stride, format, &grey);
        row_cells_[s.cell] += double(grey) * s.left;
        row_cells_[s.cell + 1] += double(grey) * s.right;
        if (colour_) {
            float red, blue;
            colour_row(p, 1, stride, format, &red, &blue);
            row_red_[s.cell] += double(red) * s.left;
            row_red_[s.cell + 1] += double(red) * s.right;
            row_blue_[s.cell] += double(blue) * s.left;
            row_blue_[s.cell + 1] += double(blue) * s.right;
        }
    }
}

void ImageHasher::accumulate_row(const std::uint8_t *row, std::size_t stride, const PixelFormat &f, std::size_t y) {
    if (!colour_ && has_colour(f)) {
        colour_ = true;
        row_red_.assign(kReduction, 0.0);
        row_blue_.assign(kReduction, 0.0);
        red_cells_.assign(kReduction * kReduction, 0.0);
        blue_cells_.assign(kReduction * kReduction, 0.0);
    }
    grey_scale_ = f.sample == Sample::U16LE || f.sample == Sample::U16BE ? 1.0 / 257.0 : 1.0;
    std::fill(row_cells_.begin(), row_cells_.end(), 0.0);
    if (!whole_.empty() && f.palette != nullptr && stride == 1) {
        if (palette_ != f.palette) {
            palette_ = f.palette;
            for (std::size_t i = 0; i < 256; ++i) {
                const std::uint8_t index = static_cast<std::uint8_t>(i);
                grey_row(&index, 1, 1, f, &palette_grey_[i]);
                colour_row(&index, 1, 1, f, &palette_red_[i], &palette_blue_[i]);
            }
        }
        accumulate_wide(row, stride, f, [&](std::size_t b, std::size_t e) {
            RunSums total{0.0, 0.0, 0.0};
            for (std::size_t x = b; x < e; ++x) {
                total.grey += palette_grey_[row[x]];
                total.red += palette_red_[row[x]];
                total.blue += palette_blue_[row[x]];
            }
            return total;
        });
    } else if (!whole_.empty() && f.palette == nullptr && f.sample == Sample::U8 &&
               ((f.channels == 1 && stride == 1) || (f.channels == 2 && stride == 2 && f.alpha) ||
                (f.channels == 3 && stride == 4) || (f.channels == 4 && stride == 4 && f.alpha))) {
        // Columns wholly inside a cell are summed as a run; the few that
        // straddle two cells are weighed.
        switch (f.channels) {
            case 1:
                accumulate_wide(row, stride, f,
                                [&](std::size_t b, std::size_t e) { return grey_sum_u8<1, 1, false>(row, b, e); });
                break;
            case 2:
                accumulate_wide(row, stride, f,
                                [&](std::size_t b, std::size_t e) { return grey_sum_u8<2, 2, true>(row, b, e); });
                break;
            case 3:
                accumulate_wide(row, stride, f,
                                [&](std::size_t b, std::size_t e) { return grey_sum_u8<4, 3, false>(row, b, e); });
                break;
            default:
                accumulate_wide(row, stride, f,
                                [&](std::size_t b, std::size_t e) { return grey_sum_u8<4, 4, true>(row, b, e); });
        }
    } else {
        grey_row(row, width_, stride, f, grey_.data());
        const Span *spans = columns_.spans.data();
        const std::uint32_t *first = columns_.first.data();
        for (std::size_t x = 0; x < width_; ++x)
            for (std::uint32_t k = first[x]; k < first[x + 1]; ++k)
                row_cells_[spans[k].cell] += static_cast<double>(grey_[x]) * spans[k].weight;
        if (colour_) {
            red_.resize(width_);
            blue_.resize(width_);
            colour_row(row, width_, stride, f, red_.data(), blue_.data());
            std::fill(row_red_.begin(), row_red_.end(), 0.0);
            std::fill(row_blue_.begin(), row_blue_.end(), 0.0);
            for (std::size_t x = 0; x < width_; ++x)
                for (std::uint32_t k = first[x]; k < first[x + 1]; ++k) {
                    row_red_[spans[k].cell] += static_cast<double>(red_[x]) * spans[k].weight;
                    row_blue_[spans[k].cell] += static_cast<double>(blue_[x]) * spans[k].weight;
                }
        }
    }
    for (std::uint32_t k = rows_.first[y]; k < rows_.first[y + 1]; ++k) {
        const Span &s = rows_.spans[k];
        const std::size_t at = std::size_t(s.cell) * kReduction;
        double *cells = cells_.data() + at;
        for (std::size_t j = 0; j < kReduction; ++j) cells[j] += row_cells_[j] * s.weight;
        if (colour_) {
            double *red = red_cells_.data() + at, *blue = blue_cells_.data() + at;
            for (std::size_t j = 0; j < kReduction; ++j) {
                red[j] += row_red_[j] * s.weight;
                blue[j] += row_blue_[j] * s.weight;
            }
        }
    }
}

void ImageHasher::add_rows(const std::uint8_t *pixels, std::size_t rows, std::ptrdiff_t row_stride,
                           std::size_t pixel_stride, std::size_t first_row, const PixelFormat &format) {
    const std::size_t pixel_bytes = sample_bytes(format.sample) * format.channels;
    const std::size_t row_bytes = pixel_bytes * width_;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t *row = pixels + static_cast<std::ptrdiff_t>(r) * row_stride;
        if (pixel_hash_) {
            if (pixel_stride == pixel_bytes) {
                XXH3_128bits_update(&state_->xxh, row, row_bytes);
            } else {
                packed_.resize(row_bytes);
                std::uint8_t *out = packed_.data();
                if (pixel_stride == 4 && pixel_bytes == 3) {
                    pack_rgb(row, width_, out);
                } else {
                    const std::uint8_t *p = row;
                    for (std::size_t x = 0; x < width_; ++x, p += pixel_stride, out += pixel_bytes)
                        std::memcpy(out, p, pixel_bytes);
                }
                XXH3_128bits_update(&state_->xxh, packed_.data(), row_bytes);
            }
        }
        if (perceptual_hash_ && first_row + r < height_) {
            accumulate_row(row, pixel_stride, format, first_row + r);
        }
    }
}

void ImageHasher::add_bytes(const void *data, std::size_t bytes) {
    if (pixel_hash_ && bytes > 0) XXH3_128bits_update(&state_->xxh, data, bytes);
}

void ImageHasher::colour_of(ImageHashes &out) const {
    // Each cell holds its pixels' sum times width * height / cells.
    const std::size_t half = kReduction / 2;
    const double per_quarter = double(width_) * double(height_) * double(half * half);
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    for (std::size_t q = 0; q < 4; ++q) {
        double grey = 0.0, red = 0.0, blue = 0.0;
        for (std::size_t i = (q / 2) * half; i < (q / 2 + 1) * half; ++i)
            for (std::size_t j = (q % 2) * half; j < (q % 2 + 1) * half; ++j) {
                grey += cells_[i * kReduction + j];
                if (colour_) {
                    red += red_cells_[i * kReduction + j];
                    blue += blue_cells_[i * kReduction + j];
                }
            }
        const double y = grey / per_quarter * grey_scale_;
        out.colour[3 * q] = byte(y);
        // The chroma of JPEG's YCbCr, from the same luma the hash sees.
        out.colour[3 * q + 1] = colour_ ? byte(128.0 + 0.564 * (blue / per_quarter - y)) : 128;
        out.colour[3 * q + 2] = colour_ ? byte(128.0 + 0.713 * (red / per_quarter - y)) : 128;
    }
}

ImageHashes ImageHasher::finish() {
    ImageHashes out;
    if (pixel_hash_) {
        const XXH128_hash_t h = XXH3_128bits_digest(&state_->xxh);
        out.pixels_high = h.high64;
        out.pixels_low = h.low64;
    }
    if (!perceptual_hash_) return out;
    colour_of(out);

    // Only the lowest frequencies are needed: a 2-D DCT-II as two small
    // products with the first kFrequencies rows of the cosine matrix.
    double basis[kFrequencies][kReduction];
    for (std::size_t u = 0; u < kFrequencies; ++u)
        for (std::size_t i = 0; i < kReduction; ++i)
            basis[u][i] = std::cos(kPi * (2.0 * double(i) + 1.0) * double(u) / (2.0 * kReduction));
    double half[kFrequencies][kReduction] = {};  // basis . cells
    for (std::size_t u = 0; u < kFrequencies; ++u)
        for (std::size_t i = 0; i < kReduction; ++i)
            for (std::size_t j = 0; j < kReduction; ++j) half[u][j] += basis[u][i] * cells_[i * kReduction + j];
    // Coefficient (u, v): u counts vertical, v horizontal frequency. Every
    // one up to kFrequencies - 1 both ways, since a turn swaps them.
    double all[kFrequencies][kFrequencies];
    for (std::size_t u = 0; u < kFrequencies; ++u)
        for (std::size_t v = 0; v < kFrequencies; ++v) {
            double c = 0.0;
            for (std::size_t j = 0; j < kReduction; ++j) c += half[u][j] * basis[v][j];
            all[u][v] = c;
        }
    // The 64 coefficients after the mean, lowest total frequency first.
    std::size_t us[kBits], vs[kBits];
    std::size_t n = 0;
    for (std::size_t sum = 1; n < kBits; ++sum)
        for (std::size_t u = 0; u <= sum && n < kBits; ++u) {
            const std::size_t v = sum - u;
            if (u >= kFrequencies || v >= kFrequencies) continue;
            us[n] = u;
            vs[n++] = v;
        }
    // A plain image has no shape: its coefficients are rounding noise, so
    // every plain image gets the hash 0 rather than a random one.
    double largest = 0.0, total = 0.0;
    for (std::size_t k = 0; k < kBits; ++k) largest = std::max(largest, std::fabs(all[us[k]][vs[k]]));
    for (double c : cells_) total += std::fabs(c);
    if (largest <= 1e-5 * total) return out;
    // A mirror flips the sign of the odd horizontal frequencies, a flip of
    // the odd vertical ones, and a quarter turn is a transposition (u and v
    // swapped) then a mirror: each turn's coefficients are these, re-signed.
    for (std::size_t turn = 0; turn < kTurns; ++turn) {
        const bool transposed = turn % 2 == 1;
        double coefficients[kBits];
        for (std::size_t k = 0; k < kBits; ++k) {
            const std::size_t u = us[k], v = vs[k];
            bool negate;
            switch (turn) {
                case 1: negate = v % 2; break;        // a quarter turn clockwise
                case 2: negate = (u + v) % 2; break;  // a half turn
                case 3: negate = u % 2; break;        // three quarters clockwise
                case 4: negate = v % 2; break;        // mirrored left to right
                case 5: negate = (u + v) % 2; break;  // mirrored, then a quarter turn
                case 6: negate = u % 2; break;        // mirrored, then a half turn (upside down)
                case 7: negate = false; break;        // mirrored, then three quarters (transposed)
                default: negate = false;
            }
            const double c = transposed ? all[v][u] : all[u][v];
            coefficients[k] = negate ? -c : c;
        }
        double sorted[kBits];
        std::copy(coefficients, coefficients + kBits, sorted);
        std::sort(sorted, sorted + kBits);
        const double median = (sorted[kBits / 2 - 1] + sorted[kBits / 2]) / 2.0;
        for (std::size_t k = 0; k < kBits; ++k)
            if (coefficients[k] > median) out.turned[turn] |= std::uint64_t(1) << (kBits - 1 - k);
    }
    out.perceptual = out.turned[0];
    return out;
}

}  // namespace kestrix::image::kernels
