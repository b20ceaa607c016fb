// pillow_checks: the Pillow-based checks of one image's bytes (validity,
// transparency, coloured lines) from one opened and decoded image, each
// answered through its operation's own steps.
#include "pillow_checks.hpp"

#include <optional>

#include "image/pillow_steps.hpp"
#include "image/source.hpp"

namespace kestrix::audit {

namespace {

namespace nb = nanobind;
using callable::Call;
using callable::Default;
using callable::Definition;
using callable::Rule;

// Runs `step`; returns the exception it raised, or a null object when it
// raised none. Only an Exception is an answer: an interrupt propagates.
template <class Step>
nb::object failure_of(Step &&step) {
    try {
        step();
        return {};
    } catch (...) {
        callable::set_error_from_current_exception();
        nb::python_error error;
        if (!error.matches(PyExc_Exception)) throw error;
        return nb::borrow(error.value());
    }
}

// What is_valid_image raises when opening or loading raised `failed`.
nb::object validity_failure(const Call &call, nb::handle failed, nb::handle data) {
    if (!PyErr_GivenExceptionMatches(failed.ptr(), PyExc_OSError)) return nb::borrow(failed);
    nb::object error;
    if (nb::object raised = failure_of([&] { error = image::invalid_image_error(call, failed, data); })) return raised;
    return error;
}

// The answers go in the order of the arguments that ask for them.
enum Check { kValid, kTransparency, kLines, kChecks };

nb::object pillow_checks(Call &call) {
    nb::handle data = call.arg(0);
    // A str would be a path or a URL to the operations, a BytesIO a stream
    // read in place: only bytes-like data is the same image to all of them.
    if (!PyObject_CheckBuffer(data.ptr())) callable::raise(PyExc_TypeError, "data must be a bytes-like object");
    bool wanted[kChecks];
    for (int check = 0; check < kChecks; ++check) wanted[check] = callable::truth(call.arg(1 + check));
    nb::handle threshold = call.arg(4);
    const image::LineLimits limits = image::LineLimits::from_args(call, 5);
    // Further checks of the audit read the same opened image: `visit(image,
    // failure)` runs once the answers are in, before the image is closed.
    nb::handle visit = call.arg(11);
    const bool visit_pixels = callable::truth(call.arg(12));

    nb::object answers[kChecks] = {nb::none(), nb::none(), nb::none()};
    auto answer = [&](Check check, auto &&step) {
        if (nb::object failed = failure_of([&] { answers[check] = step(); })) answers[check] = failed;
    };
    auto result = [&] { return nb::make_tuple(answers[kValid], answers[kTransparency], answers[kLines]); };

    nb::object img;
    if (nb::object failed =
            failure_of([&] { img = call.global("Image").attr("open")(call.global("BytesIO")(data)); })) {
        if (wanted[kValid]) answers[kValid] = validity_failure(call, failed, data);
        if (wanted[kTransparency]) answers[kTransparency] = failed;
        if (wanted[kLines]) answers[kLines] = failed;
        if (!visit.is_none()) visit(nb::none(), failed);
        return result();
    }
    image::with_block(img, [&](nb::handle opened) {
        // The transparency check reads the header before anything is decoded;
        // decoding can still change what it would read.
        std::optional<image::TransparencyHeader> header;
        if (wanted[kTransparency])
            answer(kTransparency, [&] {
                header.emplace(opened);
                return nb::none();
            });
        const bool decode =
            wanted[kValid] || wanted[kLines] || visit_pixels || (header && header->needs_pixels());
        nb::object load_failed;
        if (decode) load_failed = failure_of([&] { opened.attr("load")(); });

        // Decoding the same bytes again would fail the same way, so a check
        // that needs the pixels gets the failure of this one decode.
        if (wanted[kValid]) answers[kValid] = load_failed ? validity_failure(call, load_failed, data) : nb::bool_(true);
        if (header) {
            if (load_failed && header->needs_pixels())
                answers[kTransparency] = load_failed;
            else
                answer(kTransparency, [&] { return nb::bool_(header->answer(opened, threshold)); });
        }
        if (wanted[kLines]) {
            if (load_failed)
                answers[kLines] = load_failed;
            else
                answer(kLines, [&] {
                    return image::colored_lines_result(call, image::count_line_pixels(opened, limits.thresholds),
                                                       limits);
                });
        }
        if (!visit.is_none()) visit(opened, load_failed ? load_failed : nb::none());
    });
    return result();
}

const char *const pillow_checks_doc =
    "Answer is_valid_image, has_multiple_transparency and has_colored_lines for\n"
    "one image's bytes from a single opened and decoded image.\n"
    "\n"
    "Each of `valid`, `transparency`, `lines` asks for that check; the rest are\n"
    "the operations' own parameters. Returns a 3-tuple in that order: for each\n"
    "check asked for, what the operation returns on the same bytes, or the\n"
    "exception instance it raises; None for a check not asked for.\n"
    "\n"
    "`visit`, unless None, is called as visit(image, failure) before the image\n"
    "is closed: the opened image (decoded too when any check or `visit_pixels`\n"
    "asked for pixels) and None, or None and the exception that opening raised,\n"
    "or the image and the exception that decoding raised.\n";

}  // namespace

const Definition &pillow_checks_definition() {
    static const Definition definition{
        "pillow_checks",
        "pillow_checks",
        {
            {"data", Rule::Any},
            {"valid", Rule::Bool},
            {"transparency", Rule::Bool},
            {"lines", Rule::Bool},
            {"threshold", Rule::Int},
            {"bg_threshold", Rule::Int},
            {"color_gap", Rule::Int},
            {"max_fill_ratio", Rule::Float},
            {"min_colored_ratio", Rule::Float},
            {"min_dual_color_ratio", Rule::Float},
            {"max_density_for_single_color", Rule::Float},
            {"visit", Rule::Any},
            {"visit_pixels", Rule::Bool},
        },
        nullptr,
        nullptr,
        nullptr,
        pillow_checks_doc,
        pillow_checks,
    };
    return definition;
}

}  // namespace kestrix::audit
