// near_components and merge_labels: the near-duplicate join over NumPy
// arrays, run without the GIL.
#include "near_join.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "callable/errors.hpp"
#include "kernels/near_join.hpp"

namespace kestrix::audit {

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using callable::Call;
using callable::Definition;
using callable::Rule;

// A one-dimensional, C-contiguous buffer of integers of one width, held
// until it goes out of scope.
class Integers {
public:
    // Asks the exporter for a C-contiguous buffer with its format string. An object that is not a
    // buffer, or that refuses these flags, raises TypeError through fail(). A writable request
    // also refuses a read-only buffer.
    Integers(nb::handle obj, const char *name, Py_ssize_t itemsize, bool is_unsigned, bool writable = false) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (!PyObject_CheckBuffer(obj.ptr()) || PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
            PyErr_Clear();
            fail(name, itemsize, is_unsigned);
        }
        // The buffer protocol treats a null format as unsigned bytes, so a null format is read as
        // "B".
        const char *format = view_.format ? view_.format : "B";
        // Only a native, standard or little-endian prefix is dropped. A '>' or '!' prefix stays,
        // so the format is two characters long and the strlen check below rejects it.
        if (*format == '@' || *format == '=' || *format == '<') ++format;
        // The letter only decides signedness. The width comes from the itemsize check, so on a
        // platform with an 8-byte long, "l" passes for int64 and "L" for uint64.
        const char *codes = is_unsigned ? "BHILQN" : "bhilqn";
        const bool ok = view_.ndim == 1 && view_.itemsize == itemsize && std::strlen(format) == 1 &&
                        std::strchr(codes, *format) != nullptr;
        if (!ok) {
            PyBuffer_Release(&view_);
            fail(name, itemsize, is_unsigned);
        }
        // An array unpickled from a message may lie at any address: read
        // such a one from an aligned copy (an output is always NumPy's own).
        if (reinterpret_cast<std::uintptr_t>(view_.buf) % static_cast<std::uintptr_t>(itemsize) != 0 && !writable) {
            // The copy is held in 64-bit words rounded up to cover every byte. For example, a view
            // of 20 bytes gets 3 words, which is 24 bytes.
            aligned_.resize((static_cast<std::size_t>(view_.len) + 7) / 8);
            std::memcpy(aligned_.data(), view_.buf, static_cast<std::size_t>(view_.len));
        }
    }
    ~Integers() { PyBuffer_Release(&view_); }
    Integers(const Integers &) = delete;
    Integers &operator=(const Integers &) = delete;

    template <typename T>
    T *data() const {
        // Returns the aligned copy when one was made, and the exported memory otherwise. Writes
        // through this pointer reach the caller's array only when no copy exists, which is always
        // the case for a writable view.
        return static_cast<T *>(aligned_.empty() ? view_.buf : const_cast<std::uint64_t *>(aligned_.data()));
    }
    // The length of the single dimension, or 0 when the exporter gives no shape.
    std::size_t size() const { return static_cast<std::size_t>(view_.shape ? view_.shape[0] : 0); }

private:
    // Never returns. It raises TypeError with a message such as "owners must be a one-dimensional,
    // C-contiguous array of int32".
    [[noreturn]] static void fail(const char *name, Py_ssize_t itemsize, bool is_unsigned) {
        const std::string message = std::string(name) + " must be a one-dimensional, C-contiguous array of " +
                                    (is_unsigned ? "uint" : "int") + std::to_string(8 * itemsize);
        callable::raise(PyExc_TypeError, message.c_str());
    }
    Py_buffer view_{};
    // This stays empty unless the exported memory was misaligned for the item width.
    std::vector<std::uint64_t> aligned_;
};

// An int argument (anything with __index__), within [low, high].
long long integer(nb::handle value, const char *name, long long low, long long high) {
    // PyNumber_Index accepts anything with __index__, including bool. It refuses float and str,
    // which are reported as TypeError.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        callable::raise(PyExc_TypeError, (std::string(name) + " must be an int").c_str());
    }
    const long long v = callable::saturate(index);
    // Both bounds are inclusive, and a value outside them raises ValueError naming the range.
    if (v < low || v > high) {
        const std::string message =
            std::string(name) + " must be between " + std::to_string(low) + " and " + std::to_string(high);
        callable::raise(PyExc_ValueError, message.c_str());
    }
    return v;
}

// numpy.empty leaves the int32 contents unset, so the kernel must write every entry. When the
// kernel stops early, the array is never handed back.
nb::object new_labels(std::size_t n) {
    nb::module_ numpy = nb::module_::import_("numpy");
    return numpy.attr("empty")(n, "dtype"_a = numpy.attr("int32"));
}

// The positional order is hashes, distance, owners, records, budget, part, parts, threads,
// matching the definition below.
nb::object near_components(Call &call) {
    const Integers hashes(call.arg(0), "hashes", 8, true);
    kernels::NearJoinOptions options;
    options.distance = static_cast<int>(integer(call.arg(1), "distance", 0, 64));
    const std::size_t rows = hashes.size();
    // Rows and records are indexed through int32 owners and labels, so the count must fit in
    // int32.
    if (rows > INT32_MAX) callable::raise(PyExc_ValueError, "at most 2**31 - 1 hashes are joined at once");
    std::unique_ptr<Integers> owners;
    std::size_t records = rows;
    if (!call.arg(2).is_none()) {
        owners = std::make_unique<Integers>(call.arg(2), "owners", 4, false);
        if (owners->size() != rows) callable::raise(PyExc_ValueError, "owners must have one entry per hash");
        const std::int32_t *owner = owners->data<std::int32_t>();
        // Starting low at 0 and high at -1 makes empty owners give records 0. Low only drops below
        // 0 when some owner is negative. For example, owners [3, 0, 3] give high 3 and so 4
        // records.
        std::int32_t low = 0, high = -1;
        for (std::size_t i = 0; i < rows; ++i) {
            low = std::min(low, owner[i]);
            high = std::max(high, owner[i]);
        }
        if (low < 0) callable::raise(PyExc_ValueError, "owners must not be negative");
        records = static_cast<std::size_t>(high) + 1;
    }
    if (!call.arg(3).is_none()) {
        // An explicit count may add records that own no rows, but it may not drop any. With a
        // largest owner of 3, records must be at least 4.
        const std::size_t asked = static_cast<std::size_t>(integer(call.arg(3), "records", 0, INT32_MAX));
        if (asked < records) callable::raise(PyExc_ValueError, "records must exceed every owner");
        records = asked;
    }
    if (!call.arg(4).is_none())
        options.budget = static_cast<std::uint64_t>(integer(call.arg(4), "budget", 1, LLONG_MAX));
    // parts is read first because it bounds part. With parts 4, part must lie in 0..3.
    options.parts = static_cast<unsigned>(integer(call.arg(6), "parts", 1, 1 << 20));
    options.part = static_cast<unsigned>(integer(call.arg(5), "part", 0, options.parts - 1));
    options.threads = static_cast<unsigned>(integer(call.arg(7), "threads", 0, 256));

    nb::object labels = new_labels(records);
    // A writable view never takes an aligned copy, so the kernel writes straight into the NumPy
    // array returned.
    const Integers out(labels, "labels", 4, false, true);
    kernels::NearJoinResult result;
    {
        // While the GIL is released, only the exported buffers are touched. Those buffers stay
        // exported until the Integers objects leave scope, after this block.
        nb::gil_scoped_release release;
        result = kernels::near_components(hashes.data<std::uint64_t>(), rows,
                                          owners ? owners->data<std::int32_t>() : nullptr, records, options,
                                          out.data<std::int32_t>());
    }
    // A search stopped at the budget returns None for the labels. The count of candidates compared
    // is returned either way.
    nb::object answer = result.complete ? labels : nb::none();
    return nb::make_tuple(answer, result.candidates);
}

// Every label must index into the arrays before the kernel runs, since the kernel is given labels
// below n. For example, with n 3, a label of 3 or -1 raises ValueError.
nb::object merge_labels(Call &call) {
    const Integers a(call.arg(0), "a", 4, false), b(call.arg(1), "b", 4, false);
    const std::size_t n = a.size();
    if (b.size() != n) callable::raise(PyExc_ValueError, "a and b must have the same length");
    for (const Integers *labels : {&a, &b}) {
        const std::int32_t *value = labels->data<std::int32_t>();
        for (std::size_t i = 0; i < n; ++i)
            if (value[i] < 0 || static_cast<std::size_t>(value[i]) >= n)
                callable::raise(PyExc_ValueError, "labels must be indices into the array");
    }
    // The output is a fresh array, so a and b are left as they were.
    nb::object merged = new_labels(n);
    const Integers out(merged, "labels", 4, false, true);
    {
        nb::gil_scoped_release release;
        kernels::merge_labels(a.data<std::int32_t>(), b.data<std::int32_t>(), n, out.data<std::int32_t>());
    }
    return merged;
}

}  // namespace

// The definition is built once, on the first call. records and budget default to None, while part,
// parts and threads default to 0, 1 and 0.
const Definition &near_components_definition() {
    using callable::Default;
    static const Definition definition{
        "near_components",
        "near_components",
        {
            {"hashes", Rule::Any},
            {"distance", Rule::Any},
            {"owners", Rule::Any, nullptr, Default::none()},
            {"records", Rule::Any, nullptr, Default::none()},
            {"budget", Rule::Any, nullptr, Default::none()},
            {"part", Rule::Any, nullptr, Default::integer(0)},
            {"parts", Rule::Any, nullptr, Default::integer(1)},
            {"threads", Rule::Any, nullptr, Default::integer(0)},
        },
        nullptr,
        nullptr,
        nullptr,
        "(labels, candidates): joins the rows whose 64-bit hashes (uint64) differ by at\n"
        "most `distance` bits, transitively, and gives each record the smallest record\n"
        "of its component (int32, one per record). `owners` (int32, one per row) says\n"
        "which record each row belongs to (None: row i is record i); `records` is how\n"
        "many there are (default: one past the largest owner). Exact for the distance,\n"
        "in memory linear in the rows whatever the hashes. `candidates` is how many\n"
        "pairs of distinct hashes were compared; past `budget` (None: sixteen times\n"
        "what uniform hashes would need, at least 10**9) the search stops and labels\n"
        "is None. `part` of `parts` does that share of the search only (merge_labels\n"
        "joins the shares); `threads` 0 uses every core.\n",
        near_components,
    };
    return definition;
}

// Both arguments are required, and neither has a default.
const Definition &merge_labels_definition() {
    static const Definition definition{
        "merge_labels",
        "merge_labels",
        {{"a", Rule::Any}, {"b", Rule::Any}},
        nullptr,
        nullptr,
        nullptr,
        "The components of two labellings taken together (int32 arrays of equal length,\n"
        "each label an index into them): each item gets the smallest item of its joint\n"
        "component.\n",
        merge_labels,
    };
    return definition;
}

}  // namespace kestrix::audit
