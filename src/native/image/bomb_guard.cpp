// Checks on encoded bytes before OpenCV decodes them: Pillow's
// decompression-bomb limit, and chunk lengths OpenCV would allocate blindly.
#include <nanobind/ndarray.h>

#include <algorithm>

#include "kernels/headers.hpp"
#include "source.hpp"

namespace kestrix::image {

namespace {

using Encoded = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void refuse_decompression_bomb(const Call &call, nb::handle encoded, const Encoded &bytes) {
    nb::object pillow = call.global("Image");
    // Read now, as Pillow does, so callers may change or disable it.
    nb::object limit = pillow.attr("MAX_IMAGE_PIXELS");
    if (limit.is_none()) return;

    // Opening reads only the header, and Pillow raises its own error above
    // twice the limit (and warns above the limit).
    try {
        with_block(pillow.attr("open")(call.global("BytesIO")(encoded)), [](nb::handle) {});
        return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) ||
            e.matches(nb::make_tuple(pillow.attr("DecompressionBombError"), pillow.attr("DecompressionBombWarning"))))
            throw;
        // Not an image Pillow reads; OpenCV may still decode it.
    }

    const auto size = kernels::declared_size(bytes.data(), bytes.shape(0));
    if (!size) return;
    // Pillow's own count, rule and text.
    nb::object pixels =
        nb::int_(std::max<std::uint64_t>(1, size->width)) * nb::int_(std::max<std::uint64_t>(1, size->height));
    nb::object refused_above = limit * nb::int_(2);
    if (!(pixels > refused_above)) return;
    nb::str message = nb::str(
                          "Image size ({} pixels) exceeds limit of {} pixels, could be decompression bomb "
                          "DOS attack.")
                          .format(pixels, refused_above);
    callable::raise_instance(pillow.attr("DecompressionBombError")(message));
}

}  // namespace

bool screen_for_opencv(const Call &call, nb::handle encoded) {
    const auto bytes = nb::cast<Encoded>(encoded);
    refuse_decompression_bomb(call, encoded, bytes);
    return !kernels::png_chunk_past_end(bytes.data(), bytes.shape(0));
}

}  // namespace kestrix::image
