// Hashes of decoded pixels for duplicate finding; no Python here, so it runs
// without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrix::image::kernels {

// How one pixel is laid out: `channels` samples of one type, the last of them
// alpha when `alpha`. With `palette` (256 RGBA entries), the single 8-bit
// sample is an index into it.
enum class Sample { U8, U16LE, U16BE, I32, F32 };

struct PixelFormat {
    Sample sample = Sample::U8;
    unsigned channels = 1;  // 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
    bool alpha = false;
    const std::uint8_t *palette = nullptr;
};

// The eight ways to turn or flip a picture, in the order `ImageHashes::turned`
// keeps them: as it is, a quarter turn clockwise, a half turn, three quarters
// clockwise, then the same after a left-right mirror.
constexpr std::size_t kTurns = 8;

struct ImageHashes {
    std::uint64_t pixels_high = 0, pixels_low = 0;  // 128-bit hash of the pixels
    std::uint64_t perceptual = 0;                   // turned[0]
    // The perceptual hash of the picture after each turn, from the same cells.
    std::uint64_t turned[kTurns] = {};
    // Mean luma, blue and red chroma (0-255, 128 for no chroma) of each
    // quarter of the picture, top left, top right, bottom left, bottom right.
    std::uint8_t colour[12] = {};
};

// Side of the greyscale reduction the perceptual hash is taken from.
constexpr std::size_t kReduction = 32;

// Feeds rows of one image, top to bottom, once; each row goes both into the
// pixel hash (its samples as stored, padding bytes skipped) and into an
// area-average reduction to kReduction x kReduction grey cells, alpha
// flattened onto white. `finish` turns the cells into the perceptual hash:
// one bit per low-frequency cosine coefficient (the 64 lowest after the
// mean), set when the coefficient is above their median, so a change of
// brightness or contrast leaves it as it is.
class ImageHasher {
public:
    // `header` (size, mode, ...) is folded into the pixel hash first.
    ImageHasher(std::size_t width, std::size_t height, const void *header, std::size_t header_bytes, bool pixel_hash,
                bool perceptual_hash);
    ~ImageHasher();
    ImageHasher(const ImageHasher &) = delete;
    ImageHasher &operator=(const ImageHasher &) = delete;

    // Rows [first_row, first_row + rows); a pixel is `pixel_stride` bytes apart
    // from the next, its samples packed at its start.
    void add_rows(const std::uint8_t *pixels, std::size_t rows, std::ptrdiff_t row_stride, std::size_t pixel_stride,
                  std::size_t first_row, const PixelFormat &format);
    // Folds more bytes (a palette) into the pixel hash.
    void add_bytes(const void *data, std::size_t bytes);
    ImageHashes finish();

private:
    struct Span {
        std::uint32_t cell;
        float weight;
    };

    // For each source index, the cells it overlaps and by how much.
    struct Spread {
        std::vector<std::uint32_t> first;  // size n + 1, into spans
        std::vector<Span> spans;
    };
    static Spread spread(std::size_t n);
    void accumulate_row(const std::uint8_t *row, std::size_t stride, const PixelFormat &format, std::size_t y);
    template <class Sum>
    void accumulate_wide(const std::uint8_t *row, std::size_t stride, const PixelFormat &format, Sum &&sum);
    void colour_of(ImageHashes &out) const;

    std::size_t width_, height_;
    bool pixel_hash_, perceptual_hash_;
    struct State;
    std::unique_ptr<State> state_;
    Spread columns_, rows_;
    struct Straddle {
        std::uint32_t column, cell;
        float left, right;
    };
    // For rows at least kReduction wide: cell j holds columns
    // [whole_[j], whole_[j + 1 + kReduction]) whole, and the straddles.
    std::vector<std::uint32_t> whole_;
    std::vector<Straddle> straddles_;
    const std::uint8_t *palette_ = nullptr;
    float palette_grey_[256] = {}, palette_red_[256] = {}, palette_blue_[256] = {};
    std::vector<float> grey_, red_, blue_;
    // Per cell of the row, then of the picture: grey, red and blue sums, the
    // colour ones only for images with colour.
    std::vector<double> row_cells_, row_red_, row_blue_;
    std::vector<double> cells_, red_cells_, blue_cells_;
    bool colour_ = false;  // rows with colour were seen
    double grey_scale_ = 1.0;  // grey sample range to 0-255
    std::vector<std::uint8_t> packed_;
};

}  // namespace kestrix::image::kernels
