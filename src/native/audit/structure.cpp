// encoded_end and declared_size: what an encoded image's structure says,
// read without decoding it.
#include "callable/errors.hpp"
#include "image/kernels/encoded_end.hpp"
#include "image/kernels/headers.hpp"
#include "pillow_checks.hpp"

namespace kestrix::audit {

namespace {

namespace nb = nanobind;
using callable::Call;
using callable::Definition;
using callable::Rule;

// The bytes of a bytes-like object, released when it goes out of scope.
class Bytes {
public:
    // A non-buffer object raises TypeError here. A buffer that cannot export plain contiguous
    // bytes raises the error its exporter set.
    explicit Bytes(nb::handle obj) {
        if (!PyObject_CheckBuffer(obj.ptr())) callable::raise(PyExc_TypeError, "data must be a bytes-like object");
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~Bytes() { PyBuffer_Release(&view_); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    // The view is released only after a successful export, because a failed constructor throws
    // before the destructor could run.
    Py_buffer view_;
};

nb::object encoded_end(Call &call) {
    const Bytes bytes(call.arg(0));
    image::kernels::EncodedEnd found;
    {
        // The scan reads only the exported bytes, so it runs without the GIL.
        nb::gil_scoped_release release;
        found = image::kernels::encoded_end(bytes.data(), bytes.size());
    }
    // Data of no recognised format gives None rather than a tuple.
    if (found.format == image::kernels::Container::Unknown) return nb::none();
    // An end of 0 is reported as None. The format is still named, meaning the data was recognised
    // but its end was not found.
    nb::object end = found.end ? nb::object(nb::int_(found.end)) : nb::none();
    return nb::make_tuple(image::kernels::container_name(found.format), end);
}

nb::object declared_size(Call &call) {
    const Bytes bytes(call.arg(0));
    // The header parse keeps the GIL and gives None whenever no size is declared.
    const auto size = image::kernels::declared_size(bytes.data(), bytes.size());
    if (!size) return nb::none();
    return nb::make_tuple(size->width, size->height);
}

}  // namespace

// The definition is built once and takes a single data argument.
const Definition &encoded_end_definition() {
    static const Definition definition{
        "encoded_end",
        "encoded_end",
        {{"data", Rule::Any}},
        nullptr,
        nullptr,
        nullptr,
        "Where a JPEG, PNG, GIF or WEBP ends by its own structure (EOI marker, IEND\n"
        "chunk, trailer byte, RIFF size): (format, offset just past the end), with\n"
        "None for the offset when the data stops before the end or cannot be\n"
        "followed; None for data of another format.\n",
        encoded_end,
    };
    return definition;
}

// The definition is built once and takes a single data argument.
const Definition &declared_size_definition() {
    static const Definition definition{
        "declared_size",
        "declared_size",
        {{"data", Rule::Any}},
        nullptr,
        nullptr,
        nullptr,
        "The (width, height) a PAM, PFM or Radiance HDR header declares (formats\n"
        "OpenCV decodes and Pillow does not identify); None for other data.\n",
        declared_size,
    };
    return definition;
}

}  // namespace kestrix::audit
