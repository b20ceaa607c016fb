#include "encoded_end.hpp"

#include <cstring>

namespace kestrix::image::kernels {

namespace {

std::uint32_t big_endian_16(const std::uint8_t *p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint64_t big_endian_32(const std::uint8_t *p) {
    return std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 | p[3];
}
std::uint64_t little_endian_32(const std::uint8_t *p) {
    return std::uint64_t{p[3]} << 24 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[1]} << 8 | p[0];
}

// Markers, each with its length, up to EOI. Entropy-coded data after SOS
// runs to the next 0xFF that is neither stuffing (0xFF00) nor a restart
// marker. Bytes between segments are skipped up to the next 0xFF, as
// decoders tolerate them.
std::size_t jpeg_end(const std::uint8_t *data, std::size_t size) {
    std::size_t at = 2;
    while (true) {
        const void *ff = at < size ? std::memchr(data + at, 0xFF, size - at) : nullptr;
        if (ff == nullptr) return 0;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t *>(ff) - data);
        while (at < size && data[at] == 0xFF) ++at;  // fill bytes
        if (at >= size) return 0;
        const std::uint8_t marker = data[at++];
        if (marker == 0xD9) return at;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (size - at < 2) return 0;
        const std::size_t length = big_endian_16(data + at);
        if (length < 2 || size - at < length) return 0;
        at += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data.
        while (true) {
            const void *next = at < size ? std::memchr(data + at, 0xFF, size - at) : nullptr;
            if (next == nullptr) return 0;
            at = static_cast<std::size_t>(static_cast<const std::uint8_t *>(next) - data);
            if (size - at < 2) return 0;
            const std::uint8_t following = data[at + 1];
            if (following == 0x00 || (following >= 0xD0 && following <= 0xD7) || following == 0xFF) {
                at += following == 0xFF ? 1 : 2;
                continue;
            }
            break;
        }
    }
}

// Chunks (length, type, data, CRC) up to and including IEND.
std::size_t png_end(const std::uint8_t *data, std::size_t size) {
    std::size_t at = 8;
    while (size - at >= 12) {
        const std::uint64_t length = big_endian_32(data + at);
        if (length > size - at - 12) return 0;
        const bool last = std::memcmp(data + at + 4, "IEND", 4) == 0;
        at += static_cast<std::size_t>(length) + 12;
        if (last) return at;
    }
    return 0;
}

// Data sub-blocks: a length byte, that many bytes, until a zero length.
bool skip_sub_blocks(const std::uint8_t *data, std::size_t size, std::size_t &at) {
    while (at < size) {
        const std::size_t length = data[at++];
        if (length == 0) return true;
        if (size - at < length) return false;
        at += length;
    }
    return false;
}

// Header, screen descriptor and global colour table, then image
// descriptors and extensions up to the trailer byte (0x3B).
std::size_t gif_end(const std::uint8_t *data, std::size_t size) {
    if (size < 13) return 0;
    std::size_t at = 13;
    if (data[10] & 0x80) at += 3 * (std::size_t{1} << ((data[10] & 7) + 1));
    while (at < size) {
        const std::uint8_t block = data[at];
        if (block == 0x3B) return at + 1;
        if (block == 0x21) {
            at += 2;
        } else if (block == 0x2C) {
            if (size - at < 11) return 0;
            const std::uint8_t flags = data[at + 9];
            at += 10;
            if (flags & 0x80) at += 3 * (std::size_t{1} << ((flags & 7) + 1));
            at += 1;  // LZW minimum code size
        } else {
            return 0;
        }
        if (at > size || !skip_sub_blocks(data, size, at)) return 0;
    }
    return 0;
}

}  // namespace

const char *container_name(Container format) {
    switch (format) {
        case Container::Jpeg: return "JPEG";
        case Container::Png: return "PNG";
        case Container::Gif: return "GIF";
        case Container::Webp: return "WEBP";
        case Container::Unknown: break;
    }
    return "";
}

EncodedEnd encoded_end(const std::uint8_t *data, std::size_t size) {
    static const std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return {Container::Jpeg, jpeg_end(data, size)};
    if (size >= 8 && std::memcmp(data, png_signature, 8) == 0) return {Container::Png, png_end(data, size)};
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        return {Container::Gif, gif_end(data, size)};
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        const std::uint64_t end = 8 + little_endian_32(data + 4);
        return {Container::Webp, end <= size ? static_cast<std::size_t>(end) : 0};
    }
    return {};
}

}  // namespace kestrix::image::kernels
