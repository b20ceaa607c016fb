#include "source.hpp"

namespace kestrix::image {

namespace {

// Image.open, looked up now: before its argument is evaluated, as the
// callee of `Image.open(...)` is in Python.
nb::object pillow_open(const Call &call) { return call.global("Image").attr("open"); }

}  // namespace

bool is_url(nb::handle value) {
    if (!callable::is_str(value)) return false;
    return callable::truth(value.attr("startswith")(nb::make_tuple("http://", "https://")));
}

nb::object download(const Call &call, nb::handle url) { return call.global("ImageTool").attr("get_img_url_io")(url); }

void require_file(const Call &call, nb::handle path) {
    nb::object os = call.global("os");
    if (callable::truth(os.attr("path").attr("isfile")(path))) return;
    nb::object message = nb::str("图片文件不存在: ") + nb::borrow<nb::str>(path);
    callable::raise(PyExc_FileNotFoundError, message);
}

void read_file(const Call &call, nb::object &image_data) {
    // Rebound inside the block: the bytes stand even if closing the file fails.
    with_block(call.global("open")(image_data, "rb"), [&](nb::handle file) { image_data = file.attr("read")(); });
}

void resolve_bytes_in_place(const Call &call, nb::object &image_data) {
    if (!callable::is_str(image_data)) return;
    if (is_url(image_data)) {
        image_data = download(call, image_data).attr("getvalue")();
        return;
    }
    require_file(call, image_data);
    read_file(call, image_data);
}

nb::object resolve_bytes(const Call &call, nb::handle image_data) {
    nb::object resolved = nb::borrow(image_data);
    resolve_bytes_in_place(call, resolved);
    return resolved;
}

nb::object open_image(const Call &call, nb::handle image_data) {
    // Each global is looked up only when its step is reached, so a missing
    // one is reported only by an input that needs it.
    if (callable::is_str(image_data)) {
        if (is_url(image_data)) {
            nb::object open = pillow_open(call);
            return open(download(call, image_data));
        }
        require_file(call, image_data);
        return pillow_open(call)(image_data);
    }
    const int is_stream = PyObject_IsInstance(image_data.ptr(), call.global("BytesIO").ptr());
    if (is_stream < 0) throw nb::python_error();
    if (is_stream) return pillow_open(call)(image_data);
    nb::object open = pillow_open(call);
    return open(call.global("BytesIO")(image_data));
}

}  // namespace kestrix::image
