// is_plain_gray: seven measurements of a decoded image and a verdict on the
// first one past its threshold. OpenCV does the grey conversion, the edge
// maps and CLAHE; the sums over their outputs, the Laplacian and saturation
// are native passes; the spectrum is never built whole.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "helper_thread.hpp"
#include "kernels/laplacian.hpp"
#include "kernels/saturation.hpp"
#include "kernels/spectrum.hpp"
#include "kernels/stats.hpp"
#include "ops.hpp"
#include "source.hpp"

namespace kestrix::image {

namespace {

using kernels::Moments;
using kernels::Plane;

// Working blocks (saturation rows) stay about this size, so they
// live in cache and their memory is reused instead of faulted in afresh.
constexpr std::size_t block_bytes = std::size_t{1} << 19;

std::size_t rows_per_block(std::size_t row_bytes) { return std::max<std::size_t>(1, block_bytes / row_bytes); }

// An exported buffer, released (with the GIL held) when it goes out of scope.
class BufferView {
public:
    BufferView(nb::handle obj, bool writable) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) != 0)
            throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    const Py_buffer &operator*() const { return view_; }

private:
    Py_buffer view_;
};

bool has_format(const Py_buffer &view, const char *code) {
    const char *format = view.format ? view.format : "B";
    const char native_order = PY_LITTLE_ENDIAN ? '<' : '>';
    if (*format == '@' || *format == '=' || *format == native_order) ++format;
    return std::strcmp(format, code) == 0;
}

// Plane `channel` of an array of shape (rows, cols) or (rows, cols, channels),
// after checking that it is what the step must have produced.
template <class T>
Plane<T> plane_of(const BufferView &buffer, const char *what, const char *code, std::size_t rows, std::size_t cols,
                  int channels = 0, int channel = 0, bool wider = false) {
    const Py_buffer &v = *buffer;
    const int ndim = channels ? 3 : 2;
    const auto want_rows = static_cast<Py_ssize_t>(rows), want_cols = static_cast<Py_ssize_t>(cols);
    const bool ok = v.ndim == ndim && v.itemsize == static_cast<Py_ssize_t>(sizeof(T)) && has_format(v, code) &&
                    v.shape[0] == want_rows && (wider ? v.shape[1] >= want_cols : v.shape[1] == want_cols) &&
                    (!channels || v.shape[2] == channels);
    if (!ok) {
        nb::str message = nb::str("{} is not the expected {}-D array of format '{}' with {}x{} values")
                              .format(what, ndim, code, rows, cols);
        callable::raise(PyExc_ValueError, message);
    }
    auto *data = static_cast<char *>(v.buf) + channel * (channels ? v.strides[2] : 0);
    return {reinterpret_cast<T *>(data), rows, cols, v.strides[0], v.strides[1]};
}

Moments moments_of(const Plane<const std::uint8_t> &plane) {
    Moments m;
    nb::gil_scoped_release release;
    kernels::add_moments(m, plane);
    return m;
}

double nonzero_ratio(nb::handle edges, const char *what, std::size_t h, std::size_t w) {
    BufferView view(edges, false);
    const auto plane = plane_of<const std::uint8_t>(view, what, "B", h, w);
    std::uint64_t count;
    {
        nb::gil_scoped_release release;
        count = kernels::count_nonzero(plane);
    }
    return static_cast<double>(count) / static_cast<double>(h * w);
}

nb::object empty(nb::handle np, nb::handle shape, const char *dtype) {
    return np.attr("empty")(shape, nb::arg("dtype") = np.attr(dtype));
}

// Saturation of every (max, min) pair of channels, as cvtColor(COLOR_BGR2HSV)
// gives it; made once per process. Concurrent first calls may each make one:
// one is kept, the others dropped.
const std::uint8_t *saturation_table(nb::handle cv2, nb::handle np) {
    static std::atomic<const std::uint8_t *> kept{nullptr};
    if (const std::uint8_t *table = kept.load(std::memory_order_acquire)) return table;
    nb::object pairs = empty(np, nb::make_tuple(256, 256, 3), "uint8");
    {
        BufferView view(pairs, true);
        const auto bgr = plane_of<std::uint8_t>(view, "the colour table", "B", 256, 256, 3);
        for (std::size_t hi = 0; hi < 256; ++hi)
            for (std::size_t lo = 0; lo < 256; ++lo) {
                std::uint8_t *p = &bgr.at(hi, lo);
                p[0] = static_cast<std::uint8_t>(hi);
                p[1] = p[2] = static_cast<std::uint8_t>(std::min(hi, lo));
            }
    }
    nb::object hsv = cv2.attr("cvtColor")(pairs, cv2.attr("COLOR_BGR2HSV"));
    BufferView view(hsv, false);
    const auto s = plane_of<const std::uint8_t>(view, "cv2.cvtColor(..., COLOR_BGR2HSV)", "B", 256, 256, 3, 1);
    auto table = std::make_unique<std::uint8_t[]>(256 * 256);
    for (std::size_t hi = 0; hi < 256; ++hi)
        for (std::size_t lo = 0; lo < 256; ++lo) table[kernels::saturation_index(hi, lo)] = s.at(hi, lo);
    const std::uint8_t *expected = nullptr;
    if (kept.compare_exchange_strong(expected, table.get(), std::memory_order_acq_rel)) return table.release();
    return expected;
}

// Saturation of the decoded image, in row blocks that both threads of a call
// take from one counter, so neither waits for a fixed half.
class SaturationPass {
public:
    SaturationPass(const Plane<const std::uint8_t> &bgr, const std::uint8_t *table)
        : bgr_(bgr), table_(table), block_(rows_per_block(3 * bgr.cols)) {}

    void run() {
        Moments m;
        {
            nb::gil_scoped_release release;
            for (std::size_t y0; (y0 = next_.fetch_add(block_)) < bgr_.rows;) {
                Plane<const std::uint8_t> part = bgr_;
                part.data = bgr_.row(y0);
                part.rows = std::min(block_, bgr_.rows - y0);
                kernels::add_saturation(m, part, table_);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        total_.sum += m.sum;
        total_.count += m.count;
    }
    double mean() const { return kernels::mean(total_); }

private:
    Plane<const std::uint8_t> bgr_;
    const std::uint8_t *table_;
    std::size_t block_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    Moments total_;
};

double laplacian_std(const Plane<const std::uint8_t> &gray) {
    Moments m;
    nb::gil_scoped_release release;
    kernels::add_laplacian_moments(m, gray, 0, gray.rows);
    return kernels::population_std(m);
}

struct Measurements {
    double std, edge_ratio, saturation, local_contrast, high_freq_ratio, enhanced_edge_ratio, enhanced_std;
};

// OpenCV's passes (grey conversion, two Canny passes, CLAHE) run on the
// caller's thread; the sums over their outputs, the Laplacian and the
// spectrum run beside them on a helper thread when a core is free, or on the
// caller's thread otherwise. Both threads share the saturation pass, and
// whatever is left of the spectrum once CLAHE is done. Memory is as in a
// plain sequence: the decoded image goes once saturation is summed, the
// first edge map's buffer takes the enhanced image, and the grey image's
// buffer the second edge map once the helper is done with it.
Measurements measure(const Call &call, nb::object img) {
    nb::object np = call.global("np"), cv2 = call.global("cv2");
    // Converted before the shape check, so that an array OpenCV cannot
    // convert fails with OpenCV's own text, as the caller would see it.
    nb::object gray = cv2.attr("cvtColor")(img, cv2.attr("COLOR_BGR2GRAY"));
    std::optional<BufferView> img_view(std::in_place, img, false);
    std::size_t h, w;
    {
        const Py_buffer &v = **img_view;
        if (v.ndim != 3 || v.shape[2] != 3 || v.itemsize != 1 || !has_format(v, "B") || v.shape[0] < 1 ||
            v.shape[1] < 1 || v.strides[2] != 1)
            callable::raise(PyExc_ValueError, "cv2.imdecode did not return an 8-bit 3-channel image");
        h = static_cast<std::size_t>(v.shape[0]);
        w = static_cast<std::size_t>(v.shape[1]);
    }
    std::optional<BufferView> gray_view(std::in_place, gray, false);
    const auto gray_plane = plane_of<const std::uint8_t>(*gray_view, "cv2.cvtColor(..., COLOR_BGR2GRAY)", "B", h, w);
    if (!gray_plane.packed_rows()) callable::raise(PyExc_ValueError, "cv2.cvtColor returned a strided grey image");
    SaturationPass saturation(plane_of<const std::uint8_t>(*img_view, "cv2.imdecode", "B", h, w, 3),
                              saturation_table(cv2, np));
    const std::size_t r = std::min(h, w) / 20;
    std::optional<kernels::LowBandEnergy> spectrum;
    // The gathered low-band columns take up to a quarter of the grey
    // image's size. (Transforming a tall image down its columns first would
    // need fewer segments, but its strided reads cost more than they save.)
    if (r > 0) spectrum.emplace(gray_plane, r, std::max(h * w / 4, block_bytes));
    auto low_band = [&] {
        if (!spectrum) return;
        nb::gil_scoped_release release;
        spectrum->work();
    };
    std::optional<BufferView> enhanced_view;
    Plane<const std::uint8_t> enhanced_plane{};
    Measurements m;
    Moments gray_moments, enhanced_moments;

    // Declared after every buffer its jobs read, so it is joined before they go.
    HelperThread helper;
    const std::size_t saturation_job = helper.post([&] { saturation.run(); });
    const std::size_t gray_job = helper.post([&] {
        gray_moments = moments_of(gray_plane);
        m.local_contrast = laplacian_std(gray_plane);
        low_band();
    });
    if (helper.threaded()) saturation.run();
    helper.wait(saturation_job);
    m.saturation = saturation.mean();
    img_view.reset();
    img.reset();

    nb::object canny = cv2.attr("Canny");
    nb::object edges = canny(gray, 10, 50);
    m.edge_ratio = nonzero_ratio(edges, "cv2.Canny", h, w);

    nb::object clahe =
        cv2.attr("createCLAHE")(nb::arg("clipLimit") = 4.0, nb::arg("tileGridSize") = nb::make_tuple(8, 8));
    nb::object enhanced = clahe.attr("apply")(gray, nb::arg("dst") = edges);
    enhanced_view.emplace(enhanced, false);
    enhanced_plane = plane_of<const std::uint8_t>(*enhanced_view, "CLAHE.apply", "B", h, w);
    const std::size_t enhanced_job = helper.post([&] { enhanced_moments = moments_of(enhanced_plane); });

    if (helper.threaded()) low_band();
    helper.wait(gray_job);
    m.std = kernels::population_std(gray_moments);
    const double low = spectrum ? spectrum->energy() : 0.0;
    m.high_freq_ratio = kernels::high_freq_ratio(kernels::spectral_total(gray_moments.count, gray_moments.sum_sq), low);
    gray_view.reset();
    edges = canny(enhanced, 10, 50, nb::arg("edges") = gray);
    gray.reset();
    m.enhanced_edge_ratio = nonzero_ratio(edges, "cv2.Canny", h, w);
    helper.wait(enhanced_job);
    m.enhanced_std = kernels::population_std(enhanced_moments);
    return m;
}

struct Test {
    const char *key;
    int digits;          // of the value in the metrics dict
    const char *format;  // of the value in the message
    const char *prefix, *suffix;
};

// Dict order is test order.
constexpr Test tests[] = {
    {"std", 1, ".1f", "标准差=", "，有明显明暗变化"},
    {"edge_ratio", 4, ".4f", "边缘密度=", "，有图案或纹理"},
    {"saturation", 2, ".1f", "饱和度=", "，有明显色彩"},
    {"local_contrast", 2, ".2f", "局部对比度=", "，有微弱纹理"},
    {"high_freq_ratio", 6, ".6f", "高频能量占比=", "，有图案"},
    {"enhanced_edge_ratio", 4, ".4f", "CLAHE增强边缘密度=", "，有隐藏图案"},
    {"enhanced_std", 1, ".1f", "CLAHE增强标准差=", "，有隐藏纹理"},
};

nb::object verdict(const Call &call, const Measurements &m) {
    const double values[] = {
        m.std, m.edge_ratio, m.saturation, m.local_contrast, m.high_freq_ratio, m.enhanced_edge_ratio, m.enhanced_std};
    const double thresholds[] = {
        PyFloat_AsDouble(call.arg(1).ptr()), PyFloat_AsDouble(call.arg(2).ptr()), 20, 3, 0.001, 0.05, 60};

    nb::object round = call.global("round");
    nb::dict metrics;
    for (std::size_t i = 0; i < std::size(tests); ++i)
        metrics[tests[i].key] = round(nb::float_(values[i]), tests[i].digits);

    for (std::size_t i = 0; i < std::size(tests); ++i) {
        if (!(values[i] > thresholds[i])) continue;
        nb::object number =
            callable::checked(PyObject_Format(nb::float_(values[i]).ptr(), nb::str(tests[i].format).ptr()));
        return nb::make_tuple(false, metrics, nb::str(tests[i].prefix) + number + nb::str(tests[i].suffix));
    }
    return nb::make_tuple(true, metrics, "纯色图");
}

nb::dict fallback_metrics() {
    nb::dict metrics;
    metrics["std"] = 0;
    metrics["edge_ratio"] = 100;
    metrics["saturation"] = 0;
    return metrics;
}

nb::object judge(const Call &call) {
    nb::object data = resolve_bytes(call, call.arg(0));
    nb::object np = call.global("np");
    nb::object img_array = np.attr("frombuffer")(data, nb::arg("dtype") = np.attr("uint8"));
    nb::object cv2 = call.global("cv2");
    nb::object img = nb::none();
    if (screen_for_opencv(call, img_array)) img = cv2.attr("imdecode")(img_array, cv2.attr("IMREAD_COLOR"));
    if (img.is_none()) return nb::make_tuple(false, fallback_metrics(), "图片为空");
    return verdict(call, measure(call, std::move(img)));
}

// judge() with C++ failures turned into the Python exceptions they stand for,
// so the caller's handler sees every failure the same way.
nb::object judge_raising_python(const Call &call) {
    try {
        return judge(call);
    } catch (nb::python_error &) {
        throw;
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    throw nb::python_error();
}

nb::object is_plain_gray(Call &call) {
    nb::dict kwargs = call.kwargs();
    nb::object logger = kwargs.contains("logger") ? nb::object(kwargs["logger"]) : nb::none();
    try {
        return judge_raising_python(call);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        callable::Handling handling(e.value());
        nb::str text = nb::str(e.value());
        if (callable::truth(logger)) logger.attr("error")(nb::str("图片检测错误: ") + text);
        return nb::make_tuple(false, fallback_metrics(), text);
    }
}

const char *const is_plain_gray_doc =
    "检测图片是否为纯色图（无图案、无纹理、无明显色彩）。\n"
    "\n"
    "Args:\n"
    "    image_data: 图片的二进制数据、本地文件路径或 http/https URL（URL 会先下载）。\n"
    "    gray_thresh: 灰度标准差阈值，超过即认为有明显明暗变化，默认 30.0。\n"
    "    edge_thresh: Canny 边缘密度阈值，超过即认为有图案或纹理，默认 0.01。\n"
    "    **kwargs: 只读取 logger（需有 error 方法），检测出错时记录 \"图片检测错误: \" 加错误信息；其余参数忽略。\n"
    "\n"
    "Returns:\n"
    "    (is_gray, metrics, message)：是否为纯色图；各项指标 std、edge_ratio、saturation、\n"
    "    local_contrast、high_freq_ratio、enhanced_edge_ratio、enhanced_std（已四舍五入）；\n"
    "    判定原因（\"纯色图\" 或第一个超出阈值的指标说明）。图片无法解码时返回\n"
    "    (False, {\"std\": 0, \"edge_ratio\": 100, \"saturation\": 0}, \"图片为空\")。\n"
    "\n"
    "Raises:\n"
    "    TypeError: gray_thresh 或 edge_thresh 不是实数。其余任何错误（文件不存在、下载失败等）\n"
    "    都不会抛出，而是返回 (False, {\"std\": 0, \"edge_ratio\": 100, \"saturation\": 0}, 错误信息)。\n";

}  // namespace

const Definition &is_plain_gray_definition() {
    static const Definition definition{
        "is_plain_gray",
        "ImageTool.is_plain_gray",
        {
            {"image_data", Rule::Any, "Union[bytes, str]"},
            {"gray_thresh", Rule::Float, "float", Default::real(30.0)},
            {"edge_thresh", Rule::Float, "float", Default::real(0.01)},
        },
        "kwargs",
        nullptr,
        "Tuple[bool, Dict[str, Any], str]",
        is_plain_gray_doc,
        is_plain_gray,
    };
    return definition;
}

}  // namespace kestrix::image
