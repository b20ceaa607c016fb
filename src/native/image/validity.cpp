// is_valid_image
#include "pillow_steps.hpp"
#include "source.hpp"

namespace kestrix::image {

namespace {

// Either returns True or raises; there is no False path.
nb::object is_valid_image(Call &call) {
    // Rebound once the download or the file read succeeds, so the size
    // reported on failure is that of the bytes when there are any.
    nb::object image_data = nb::borrow(call.arg(0));
    try {
        // Bytes pass through unchanged. FileNotFoundError from a missing path is an OSError
        // subclass, so it ends up as InvalidImageError below.
        resolve_bytes_in_place(call, image_data);
        nb::object open = call.global("Image").attr("open");
        // The input is always wrapped in a new BytesIO. A BytesIO or int argument makes that
        // constructor raise TypeError, which is not an OSError and so propagates unchanged.
        nb::object img = open(call.global("BytesIO")(image_data));
        // Image.open reads only the header, so load is what catches corrupt or truncated pixel
        // data.
        with_block(img, [](nb::handle opened) { opened.attr("load")(); });
        return nb::bool_(true);
    } catch (nb::python_error &err) {
        // Only OSError and its subclasses, including Pillow's UnidentifiedImageError, are
        // converted; any other error is rethrown as is.
        if (!err.matches(PyExc_OSError)) throw;
        callable::Handling handling(err.value());
        // If resolving failed, image_data is still the path string, so image_size is the path's
        // length, for example 5 for "a.png".
        callable::raise_instance(invalid_image_error(call, err.value(), image_data));
    }
}

const char *const is_valid_image_doc =
    "判断图片是否有效（未损坏）。\n"
    "\n"
    "Args:\n"
    "    image_data: 图片的二进制数据、本地文件路径或 http/https URL（URL 会先下载）。\n"
    "    **kwargs: 调用方的上下文信息（如 task_id），校验失败时原样附在异常的 extra_data 上。\n"
    "\n"
    "Returns:\n"
    "    bool: 图片能被完整解码时返回 True（从不返回 False）。\n"
    "\n"
    "Raises:\n"
    "    InvalidImageError: 图片无法识别、数据损坏或截断、文件不存在或无法读取；消息为 \"图片无效: \" 加原因，\n"
    "        并带有 image_size、original_error 和 extra_data。\n"
    "    ServiceError: URL 下载多次重试后仍失败。\n"
    "    TypeError: image_data 的类型不可用（如 BytesIO、int）。\n"
    "\n"
    "Example:\n"
    "    try:\n"
    "        ImageTool.is_valid_image(data, task_id=\"abc123\")\n"
    "    except InvalidImageError as e:\n"
    "        print(e.extra_data[\"task_id\"])\n";

}  // namespace

nb::object invalid_image_error(const Call &call, nb::handle err, nb::handle image_data) {
    // The class, then the message, then the size: the order in which
    // `raise InvalidImageError(message, image_size=len(...), ...)` evaluates.
    nb::object error_class = call.global("InvalidImageError");
    nb::object message = nb::str("图片无效: ") + nb::str(err);
    // PyObject_Length returns -1 with an error set when the object has no length.
    const Py_ssize_t image_size = PyObject_Length(image_data.ptr());
    if (image_size < 0) throw nb::python_error();
    // The caller's extra keyword arguments are attached as extra_data without change.
    return error_class(message, nb::arg("image_size") = image_size, nb::arg("original_error") = err,
                       nb::arg("extra_data") = call.kwargs());
}

const Definition &is_valid_image_definition() {
    // The "kwargs" slot collects any extra keyword arguments, which are later passed on as
    // extra_data.
    static const Definition definition{
        "is_valid_image",
        "ImageTool.is_valid_image",
        {
            {"image_data", Rule::Any, "Union[bytes, str]"},
        },
        "kwargs",
        "Any",
        "bool",
        is_valid_image_doc,
        is_valid_image,
    };
    return definition;
}

}  // namespace kestrix::image
