// image_hashes: the pixel hash and the perceptual hash of one decoded Pillow
// image, read where Pillow keeps its pixels when the mode allows it.
#include "image_hashes.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/kernels/image_hashes.hpp"
#include "image/pillow_pixels.hpp"

namespace kestrix::audit {

namespace {

namespace nb = nanobind;
using callable::Call;
using callable::Definition;
using callable::Rule;
using image::PillowPixels;
using image::PixelRows;
using image::kernels::ImageHasher;
using image::kernels::PixelFormat;
using image::kernels::Sample;

// Size and mode go into the pixel hash first: the same bytes as another
// shape or mode are other pixels.
std::string header_of(const std::string &mode, std::size_t width, std::size_t height) {
    std::string header = mode;
    // The NUL ends the mode, so a mode that is a prefix of another cannot run into the size bytes;
    // width then height follow as 8 bytes each, lowest first, whatever the host's byte order
    // (width 3 gives 03 00 00 00 00 00 00 00).
    header.push_back('\0');
    for (std::uint64_t value : {std::uint64_t(width), std::uint64_t(height)})
        for (int byte = 0; byte < 8; ++byte) header.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
    return header;
}

// The palette as 256 RGBA entries, with a "transparency" entry applied as
// Pillow applies it when converting to RGBA.
std::string palette_of(nb::handle img) {
    // Starts as a grey ramp, entry i being (i, i, i, 255), so indices past the end of a short
    // palette still get a colour.
    std::string lut(1024, '\0');
    for (int i = 0; i < 256; ++i) {
        lut[4 * i] = lut[4 * i + 1] = lut[4 * i + 2] = static_cast<char>(i);
        lut[4 * i + 3] = static_cast<char>(255);
    }
    nb::object palette = img.attr("getpalette")("RGBA");
    if (!palette.is_none()) {
        std::size_t i = 0;
        for (nb::handle value : palette) {
            // Values beyond the 1024 that fit 256 RGBA entries are dropped.
            if (i >= lut.size()) break;
            lut[i++] = static_cast<char>(nb::cast<int>(value) & 0xff);
        }
    }
    nb::object transparency = img.attr("info").attr("get")("transparency");
    // An integer transparency clears the alpha of that one index, and indices outside 0..255 are
    // ignored; a bytes value gives the alpha of the first entries, at most 256 of them.
    if (PyLong_Check(transparency.ptr())) {
        const long index = PyLong_AsLong(transparency.ptr());
        // PyLong_AsLong returns -1 with an error set on overflow, which is raised again in Python
        // rather than read as index -1.
        if (index == -1 && PyErr_Occurred()) throw nb::python_error();
        if (index >= 0 && index < 256) lut[4 * index + 3] = 0;
    } else if (PyBytes_Check(transparency.ptr())) {
        const Py_ssize_t n = PyBytes_GET_SIZE(transparency.ptr());
        const char *alpha = PyBytes_AS_STRING(transparency.ptr());
        for (Py_ssize_t i = 0; i < n && i < 256; ++i) lut[4 * i + 3] = alpha[i];
    }
    return lut;
}

void add_pixels(ImageHasher &hasher, PillowPixels &pixels, const PixelFormat &format) {
    // Visits rows 0..height and hands each batch to the kernel with `first`, the index of its
    // first row; the callback returns false for every batch.
    pixels.visit(0, pixels.height(), false, [&](const PixelRows &rows, std::size_t first) {
        hasher.add_rows(rows.pixels, rows.height, rows.row_stride, rows.pixel_stride, first, format);
        return false;
    });
}

// Modes whose raw bytes the kernel reads as they are.
bool raw_format(const std::string &mode, PixelFormat &format) {
    if (mode == "LA")
        format = {Sample::U8, 2, true, nullptr};
    else if (mode == "I;16" || mode == "I;16L")
        format = {Sample::U16LE, 1, false, nullptr};
    else if (mode == "I;16B")
        format = {Sample::U16BE, 1, false, nullptr};
    else if (mode == "I")
        format = {Sample::I32, 1, false, nullptr};
    else if (mode == "F")
        format = {Sample::F32, 1, false, nullptr};
    else
        return false;
    return true;
}

nb::str hex64(std::uint64_t value) {
    char text[17];
    // Sixteen digits and the NUL fit `text`, and leading zeros are kept, so every hash has the
    // same length.
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return nb::str(text);
}

nb::str hex128(const image::kernels::ImageHashes &hashes) {
    char text[33];
    // High word first, so the 32 digits read as one 128-bit number.
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, hashes.pixels_high, hashes.pixels_low);
    return nb::str(text);
}

// Both hashes of the image: the pixel one in `pixels`, the perceptual one,
// the turned ones and the colour in `picture` (one struct when one pass
// makes both).
void hash_image(nb::handle img, image::kernels::ImageHashes &pixels_out, image::kernels::ImageHashes &picture) {
    const std::string mode = nb::str(img.attr("mode")).c_str();
    nb::object size = img.attr("size");
    const std::size_t width = nb::cast<std::size_t>(size[0]), height = nb::cast<std::size_t>(size[1]);
    const std::string header = header_of(mode, width, height);
    // The flags are on in both places here, while the pixel-only hasher below passes (true, false)
    // and the perceptual-only one (false, true), so this one pass feeds both hashes.
    ImageHasher hasher(width, height, header.data(), header.size(), true, true);

    PixelFormat format;
    // These modes are read where Pillow keeps them; P goes through the palette built just below.
    if (mode == "L" || mode == "RGB" || mode == "RGBA" || mode == "P") {
        std::string palette;
        if (mode == "P") {
            // `palette` is declared outside this branch so that it outlives add_pixels, which
            // reads it through format.palette.
            palette = palette_of(img);
            format.palette = reinterpret_cast<const std::uint8_t *>(palette.data());
        } else {
            format.channels = mode == "L" ? 1 : mode == "RGB" ? 3 : 4;
            format.alpha = mode == "RGBA";
        }
        PillowPixels pixels(nb::borrow(img), mode.c_str());
        // For L, RGB and RGBA `palette` stays empty, so the add_bytes that follows adds nothing.
        add_pixels(hasher, pixels, format);
        // The same indices under another palette are another picture.
        hasher.add_bytes(palette.data(), palette.size());
    } else {
        nb::object data = img.attr("tobytes")();
        if (!PyBytes_Check(data.ptr())) callable::raise(PyExc_TypeError, "unexpected pixel data from Pillow");
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data.ptr()));
        const std::size_t length = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
        if (raw_format(mode, format)) {
            // Bytes per pixel come from the length over the pixel count; an empty image divides by
            // 1 instead of 0. A 4 x 3 "I;16" image with 24 bytes gives 2, while 25 bytes gives 2
            // too and fails the check below.
            const std::size_t pixel_bytes = length / (width * height > 0 ? width * height : 1);
            if (width * height > 0 && pixel_bytes * width * height != length)
                callable::raise(PyExc_RuntimeError, "unexpected pixel data from Pillow");
            // The GIL is released only while the kernel reads the bytes object, which `data` keeps
            // alive; rows lie packed, so the row stride is pixel_bytes * width.
            nb::gil_scoped_release release;
            hasher.add_rows(bytes, height, static_cast<std::ptrdiff_t>(pixel_bytes * width), pixel_bytes, 0, format);
        } else {
            // Any other mode: its own bytes for the pixel hash, a conversion
            // the kernel reads for the perceptual one.
            ImageHasher exact(width, height, header.data(), header.size(), true, false);
            {
                nb::gil_scoped_release release;
                // The pixel hash takes the raw bytes as one run, not row by row.
                exact.add_bytes(bytes, length);
            }
            nb::object bands = img.attr("getbands")();
            // PySequence_Contains returns -1 on error, and only 1 counts, so an error reads as no
            // alpha.
            const bool alpha = PySequence_Contains(bands.ptr(), nb::str("A").ptr()) == 1 ||
                               PySequence_Contains(bands.ptr(), nb::str("a").ptr()) == 1 ||
                               callable::truth(img.attr("info").attr("__contains__")("transparency"));
            // Mode "1" becomes L, and any other mode becomes RGBA when it has alpha or a
            // transparency entry, RGB otherwise.
            const char *target = mode == "1" ? "L" : alpha ? "RGBA" : "RGB";
            ImageHasher perceptual(width, height, nullptr, 0, false, true);
            // Pillow converts premultiplied "La" only to "LA".
            nb::object from = mode == "La" ? img.attr("convert")("LA") : nb::borrow(img);
            PillowPixels pixels(from.attr("convert")(target), target);
            // target[1] is the NUL only for "L", which is the one single-channel target.
            format = {Sample::U8, target[1] == '\0' ? 1u : alpha ? 4u : 3u, alpha, nullptr};
            add_pixels(perceptual, pixels, format);
            // Two hashers give two results, and the return skips the tail that copies one result
            // into both.
            pixels_out = exact.finish();
            picture = perceptual.finish();
            return;
        }
    }
    // One hasher made both hashes, so both outputs get the same struct.
    picture = hasher.finish();
    pixels_out = picture;
}

nb::object image_hashes(Call &call) {
    image::kernels::ImageHashes pixels, picture;
    hash_image(call.arg(0), pixels, picture);
    // Of the struct, only the 128-bit pixel hash and the 64-bit perceptual hash are returned.
    return nb::make_tuple(hex128(pixels), hex64(picture.perceptual));
}

nb::object picture_hashes(Call &call) {
    image::kernels::ImageHashes pixels, picture;
    hash_image(call.arg(0), pixels, picture);
    char colour[25];
    // Twelve colour bytes at two digits each make 24 digits plus the NUL; each snprintf's NUL is
    // overwritten by the next pair.
    for (std::size_t i = 0; i < 12; ++i) std::snprintf(colour + 2 * i, 3, "%02x", picture.colour[i]);
    nb::object turned = nb::none();
    if (callable::truth(call.arg(1))) {
        nb::list hexes;
        // Entry 0 of `turned` is left out, so the tuple holds kTurns - 1 hashes.
        for (std::size_t turn = 1; turn < image::kernels::kTurns; ++turn) hexes.append(hex64(picture.turned[turn]));
        turned = nb::tuple(hexes);
    }
    // `turned` stays None unless `turns` is true.
    return nb::make_tuple(hex128(pixels), hex64(picture.perceptual), nb::str(colour), turned);
}

const char *const image_hashes_doc =
    "The pixel hash and the perceptual hash of a loaded Pillow image.\n"
    "\n"
    "Returns (pixels, perceptual) as hex strings: a 128-bit hash of the decoded\n"
    "pixels with the size and mode, and a 64-bit hash of the picture's shape\n"
    "(low-frequency cosine coefficients of a 32 x 32 grey reduction, alpha\n"
    "flattened onto white) whose Hamming distance measures how alike two\n"
    "pictures look.\n";

const char *const picture_hashes_doc =
    "What the duplicates check keeps of a loaded Pillow image, from one pass.\n"
    "\n"
    "Returns (pixels, perceptual, colour, turned): the two hashes of\n"
    "image_hashes; the colour signature, 24 hex digits: mean luma, blue and red\n"
    "chroma (128: none) of each quarter, top left, top right, bottom left,\n"
    "bottom right; and with `turns`, the perceptual hashes of the picture turned\n"
    "a quarter clockwise, a half, three quarters, mirrored left to right, then\n"
    "mirrored and turned by each of the three (None without).\n";

}  // namespace

const Definition &image_hashes_definition() {
    // A function-local static, built once on first use and shared by every later call.
    static const Definition definition{
        "image_hashes",
        "image_hashes",
        {
            {"image", Rule::Any},
        },
        nullptr,
        nullptr,
        nullptr,
        image_hashes_doc,
        image_hashes,
    };
    return definition;
}

const Definition &picture_hashes_definition() {
    // Same layout as image_hashes's definition, with `turns` a bool that defaults to False.
    static const Definition definition{
        "picture_hashes",
        "picture_hashes",
        {
            {"image", Rule::Any},
            {"turns", Rule::Bool, nullptr, callable::Default::object(Py_False)},
        },
        nullptr,
        nullptr,
        nullptr,
        picture_hashes_doc,
        picture_hashes,
    };
    return definition;
}

}  // namespace kestrix::audit
