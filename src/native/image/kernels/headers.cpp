/*
 * Reads the width and height that a PAM, PFM or Radiance HDR header declares, and checks a PNG's
 * chunk lengths against the bytes present, all without decoding pixels. Header is a string_view
 * cursor over at most max_header bytes. Each format reader takes its own copy, consumes tokens
 * left to right, and passes the two optional sides to both(), which gives a size only when both
 * sides were read. png_chunk_past_end walks chunk headers from the signature until it reaches
 * image data or a length that overruns the buffer.
 */
#include "headers.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestrix::image::kernels {

namespace {

// Far beyond any pixel limit, and the product of two stays inside 64 bits.
constexpr std::uint64_t saturated = std::uint64_t{1} << 31;

// The six white-space characters of the C locale, tested directly so the result does not depend on
// the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

class Header {
public:
    // Views the caller's bytes without copying, so they must outlive the Header. Because of the
    // cut at max_header, a field past that point reads as missing.
    Header(const std::uint8_t *data, std::size_t size)
        : text_(reinterpret_cast<const char *>(data), std::min(size, max_header)) {}

    bool starts_with(std::string_view prefix) const { return text_.substr(0, prefix.size()) == prefix; }
    // `prefix` followed by white space, as the PNM family begins.
    bool starts_with_magic(std::string_view prefix) const {
        // Requiring white space after the prefix keeps text such as "P7x" or "PFa" from matching.
        return starts_with(prefix) && text_.size() > prefix.size() && is_space(text_[prefix.size()]);
    }
    bool consume(std::string_view prefix) {
        if (!starts_with(prefix)) return false;
        text_.remove_prefix(prefix.size());
        return true;
    }
    void skip_spaces() {
        while (!text_.empty() && is_space(text_.front())) text_.remove_prefix(1);
    }
    void skip_blanks() {
        while (!text_.empty() && (text_.front() == ' ' || text_.front() == '\t')) text_.remove_prefix(1);
    }
    void skip_line() {
        const auto end = text_.find('\n');
        // A last line without '\n' is consumed whole, so the loop in pam_size always ends.
        text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    }
    bool skip_past(std::string_view marker) {
        const auto at = text_.find(marker);
        if (at == std::string_view::npos) return false;
        text_.remove_prefix(at + marker.size());
        return true;
    }
    bool at_end() const { return text_.empty(); }

    std::string_view word() {
        std::size_t n = 0;
        while (n < text_.size() && !is_space(text_[n])) ++n;
        const auto w = text_.substr(0, n);
        text_.remove_prefix(n);
        return w;
    }
    // A decimal number, optionally with '+'; a negative one is no size.
    std::optional<std::uint64_t> number() {
        consume("+");
        std::size_t n = 0;
        std::uint64_t value = 0;
        // Each step is clamped to saturated (2^31), so value * 10 never overflows: "99999999999"
        // reads as 2147483648. A '+' with no digits after it is still consumed.
        for (; n < text_.size() && text_[n] >= '0' && text_[n] <= '9'; ++n)
            value = std::min(saturated, value * 10 + static_cast<std::uint64_t>(text_[n] - '0'));
        if (n == 0) return std::nullopt;
        text_.remove_prefix(n);
        return value;
    }

private:
    std::string_view text_;
};

std::optional<DeclaredSize> both(std::optional<std::uint64_t> width, std::optional<std::uint64_t> height) {
    if (!width || !height) return std::nullopt;
    return DeclaredSize{*width, *height};
}

// "P7", then lines "WIDTH n", "HEIGHT n" and others, up to "ENDHDR".
std::optional<DeclaredSize> pam_size(Header h) {
    std::optional<std::uint64_t> width, height;
    h.consume("P7");
    // A repeated key keeps its last value, and a WIDTH with no number resets width to nothing.
    // Comment lines and unknown keys are dropped by skip_line.
    while (!h.at_end()) {
        h.skip_spaces();
        const auto key = h.word();
        if (key == "ENDHDR") break;
        h.skip_blanks();
        if (key == "WIDTH") width = h.number();
        if (key == "HEIGHT") height = h.number();
        h.skip_line();
    }
    return both(width, height);
}

// "PF" or "Pf", then width, height and scale separated by white space.
std::optional<DeclaredSize> pfm_size(Header h) {
    // Skips the magic. The scale after the height is never read.
    h.word();
    h.skip_spaces();
    const auto width = h.number();
    h.skip_spaces();
    return both(width, h.number());
}

// Header lines up to an empty one, then "-Y height +X width".
std::optional<DeclaredSize> radiance_size(Header h) {
    // Only the "-Y height +X width" orientation is accepted; any other resolution line gives no
    // size.
    if (!h.skip_past("\n\n") || !h.consume("-Y")) return std::nullopt;
    h.skip_spaces();
    const auto height = h.number();
    h.skip_spaces();
    if (!h.consume("+X")) return std::nullopt;
    h.skip_spaces();
    // Arguments are width then height, the reverse of their order in the text.
    return both(h.number(), height);
}

}  // namespace

std::optional<DeclaredSize> declared_size(const std::uint8_t *data, std::size_t size) {
    const Header h(data, size);
    // Prefixes are tried in this order; other PNM magics give nothing.
    if (h.starts_with_magic("P7")) return pam_size(h);
    if (h.starts_with_magic("PF") || h.starts_with_magic("Pf")) return pfm_size(h);
    if (h.starts_with("#?RADIANCE") || h.starts_with("#?RGBE")) return radiance_size(h);
    return std::nullopt;
}

bool png_chunk_past_end(const std::uint8_t *data, std::size_t size) {
    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < sizeof signature || std::memcmp(data, signature, sizeof signature) != 0) return false;
    std::size_t at = sizeof signature;
    // Each chunk: length (big-endian), type, data, CRC.
    while (size - at >= 8) {
        const std::uint64_t length = std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
                                     std::uint64_t{data[at + 2]} << 8 | data[at + 3];
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) return false;
        // The 12 is the length, type and CRC fields. For example, IHDR at offset 8 with length 13
        // needs 25 bytes: size 33 passes, and size 32 returns true. Length is at most 2^32 - 1 in
        // 64 bits, so the sum cannot overflow.
        if (length + 12 > size - at) return true;
        at += static_cast<std::size_t>(length) + 12;
    }
    return false;
}

}  // namespace kestrix::image::kernels
