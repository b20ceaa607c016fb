// What an encoded image's header says, read before a decoder is trusted
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrix::image::kernels {

struct DeclaredSize {
    std::uint64_t width, height;
};

// Headers are short; a longer search only costs time on data that is not one.
constexpr std::size_t max_header = std::size_t{1} << 16;

// The size declared by a PAM, PFM or Radiance HDR header (formats OpenCV
// decodes and Pillow does not identify), read from the first max_header
// bytes; nothing for other data, or for a header without both sides.
std::optional<DeclaredSize> declared_size(const std::uint8_t *data, std::size_t size);

// True for PNG data where a chunk before the image data claims more bytes
// than follow it. Such data cannot decode, but a decoder may allocate the
// claimed length (up to 4 GiB) before it finds that out.
bool png_chunk_past_end(const std::uint8_t *data, std::size_t size);

}  // namespace kestrix::image::kernels
