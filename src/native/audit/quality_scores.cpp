// quality_scores: the measurements behind the quality verdicts, in one pass
// over a decoded image's pixels where Pillow keeps them.
#include <algorithm>
#include <cstring>

#include "callable/errors.hpp"
#include "image/kernels/quality.hpp"
#include "image/pillow_pixels.hpp"
#include "pillow_checks.hpp"

namespace kestrix::audit {

namespace {

namespace nb = nanobind;
using callable::Call;
using callable::Default;
using callable::Definition;
using callable::Rule;
using image::PillowPixels;
using image::PixelRows;
using image::kernels::QualityScan;
using image::kernels::QualityScores;

// The RGBA colour of every value of a one-byte image, as convert("RGBA")
// gives it through a 256-pixel image of the same mode, palette and info (so
// a palette's or a grey level's transparency counts as alpha).
void value_colours(nb::handle img, std::uint8_t (&lut)[1024]) {
    // Value v of the probe becomes pixel v of a 256-by-1 crop. After conversion to RGBA,
    // lut[4v..4v+3] holds that value's red, green, blue and alpha.
    unsigned char values[256];
    for (int i = 0; i < 256; ++i) values[i] = static_cast<unsigned char>(i);
    nb::object probe = img.attr("crop")(nb::make_tuple(0, 0, 256, 1));
    probe.attr("putdata")(nb::bytes(values, sizeof values));
    nb::object colours = probe.attr("convert")("RGBA").attr("tobytes")();
    // The conversion must yield exactly 4 bytes for each of the 256 values, 1024 in all. Any other
    // result raises RuntimeError.
    if (!PyBytes_Check(colours.ptr()) || PyBytes_GET_SIZE(colours.ptr()) != sizeof lut)
        callable::raise(PyExc_RuntimeError, "unexpected palette colours from Pillow");
    std::memcpy(lut, PyBytes_AS_STRING(colours.ptr()), sizeof lut);
}

// The mode is matched by exact name. L and P pixels are read as one byte each and mapped through
// the colour table, while RGB and RGBA pixels are read directly, with alpha used only for RGBA.
nb::object quality_scores(Call &call) {
    nb::handle img = call.arg(0);
    const long long max_side = callable::saturate(call.arg(1));
    const long long tolerance = callable::saturate(call.arg(2));
    // A side of 0 or less could not hold the reduced copy, so it raises ValueError.
    if (max_side < 1) callable::raise(PyExc_ValueError, "max_side must be at least 1");
    const nb::str mode_name = nb::str(img.attr("mode"));
    const char *mode = nullptr;
    for (const char *readable : {"RGB", "RGBA", "L", "P"})
        if (mode_name.equal(nb::str(readable))) mode = readable;
    if (mode == nullptr) callable::raise(PyExc_ValueError, "quality_scores reads an RGB, RGBA, L or P image");

    std::uint8_t lut[1024];
    const bool indexed = std::strcmp(mode, "L") == 0 || std::strcmp(mode, "P") == 0;
    if (indexed) value_colours(img, lut);
    PillowPixels pixels(nb::borrow(img), mode);
    QualityScan scan(pixels.width(), pixels.height(), static_cast<std::size_t>(max_side),
                     static_cast<int>(std::clamp(tolerance, 0LL, 255LL)));
    const bool alpha = std::strcmp(mode, "RGBA") == 0;
    // Rows are fed to the scan block by block while the GIL is held, since the pixels stay with
    // the Pillow image.
    pixels.visit(0, pixels.height(), false, [&](const PixelRows &rows, std::size_t first) {
        if (indexed)
            scan.add_indexed(rows.pixels, rows.height, rows.row_stride, first, lut);
        else
            scan.add_rgba(rows.pixels, rows.height, rows.row_stride, first, alpha);
        return false;
    });
    QualityScores scores;
    {
        // finish works on the scan's own accumulated data, so it runs without the GIL.
        nb::gil_scoped_release release;
        scores = scan.finish();
    }
    nb::dict result;
    result["visible"] = scores.visible;
    result["shadows"] = scores.shadows;
    result["highlights"] = scores.highlights;
    result["mean"] = scores.mean;
    result["contrast"] = scores.contrast;
    result["colour_ratio"] = scores.colour_ratio;
    result["laplacian"] = scores.laplacian;
    result["edges"] = scores.edges;
    result["tonal_range"] = scores.tonal_range;
    result["sharpness"] = scores.sharpness;
    // The dimensions of the reduced copy come back as a (width, height) tuple.
    result["reduced_size"] = nb::make_tuple(scores.reduced_width, scores.reduced_height);
    return std::move(result);
}

const char *const quality_scores_doc =
    "The measurements behind the quality verdicts of a loaded RGB, RGBA, L or P\n"
    "image shown on white, from one pass over its pixels (palette and grey\n"
    "values through their RGBA colours) into a copy reduced by an integer\n"
    "factor to at most `max_side` pixels on its longer side.\n"
    "\n"
    "Returns a dict: visible (opacity-weighted count of pixels),\n"
    "shadows and highlights (5th and 95th percentile of luma, 0..1),\n"
    "mean (of luma, 0..1), contrast (standard deviation\n"
    "of luma, 0-255), colour_ratio (share whose channels differ by more than\n"
    "`grey_tolerance`), laplacian (standard deviation of the 4-neighbour luma\n"
    "Laplacian, 0-255), edges (99.9th percentile of its magnitude, 0-1020),\n"
    "tonal_range (99.9th less 0.1st percentile of luma, 0..1), sharpness\n"
    "(edges over the tonal range in levels) and reduced_size.\n";

}  // namespace

// The definition is built once, on the first call. All three arguments are positional or named,
// and none has a default.
const Definition &quality_scores_definition() {
    static const Definition definition{
        "quality_scores",
        "quality_scores",
        {
            {"image", Rule::Any},
            {"max_side", Rule::Int},
            {"grey_tolerance", Rule::Int},
        },
        nullptr,
        nullptr,
        nullptr,
        quality_scores_doc,
        quality_scores,
    };
    return definition;
}

}  // namespace kestrix::audit
