// Where an encoded image ends by its own structure, so that bytes after it
// (a polyglot's HTML, a script, another file) can be told apart. The walk
// follows lengths and markers only; no pixel is decoded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::image::kernels {

enum class Container { Unknown, Jpeg, Png, Gif, Webp };

struct EncodedEnd {
    Container format = Container::Unknown;
    // Offset just past the end marker (JPEG EOI, PNG IEND chunk, GIF
    // trailer, the RIFF size of a WEBP); 0 when the data stops before it or
    // its structure cannot be followed.
    std::size_t end = 0;
};

const char *container_name(Container format);

EncodedEnd encoded_end(const std::uint8_t *data, std::size_t size);

}  // namespace kestrix::image::kernels
