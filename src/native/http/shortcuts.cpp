// HttpRequestClient.get and post: fix the method and forward everything to
// self.request by keyword, so a subclass's request is used.
#include "methods.hpp"

namespace kestrix::http {

namespace {

// The shortcut's own keywords, then its extras; a repeated key fails before
// anything is sent, as a duplicated keyword in a Python call would.
nb::object forward(Call &call, nb::dict keywords) {
    // Every argument reaches self.request by keyword, so a subclass's request whose positional
    // order differs still gets each value under the right name.
    nb::handle self = call.arg(0);
    // The request attribute is looked up before the extras are merged, so an object without one
    // fails with that error before any duplicate-keyword check.
    nb::object request = self.attr("request");
    // The extras come after the shortcut's own keys; an extra such as json for get is not among
    // them and passes through, while a repeat such as url is refused.
    for (auto [key, value] : call.kwargs()) {
        if (keywords.contains(key)) {
            // The message names the callee as the literal "function", not as get or post.
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function", key.ptr());
            throw nb::python_error();
        }
        keywords[key] = value;
    }
    return callable::checked(PyObject_Call(request.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

nb::object get(Call &call) {
    nb::dict keywords;
    keywords["method"] = "GET";
    keywords["url"] = call.arg(1);
    // Arguments are indexed in get's own parameter order (self, url, params, headers, timeout),
    // but the dict is filled in request's order, so headers is arg 3 and params is arg 2.
    keywords["headers"] = call.arg(3);
    keywords["params"] = call.arg(2);
    // A None or 0 timeout is still passed on; request treats any falsy timeout as a request to use
    // self.base_timeout.
    keywords["timeout"] = call.arg(4);
    return forward(call, keywords);
}

nb::object post(Call &call) {
    nb::dict keywords;
    keywords["method"] = "POST";
    keywords["url"] = call.arg(1);
    // In post's parameter order (self, url, json, data, headers, timeout), headers is arg 4,
    // although it is inserted before json and data.
    keywords["headers"] = call.arg(4);
    keywords["json"] = call.arg(2);
    keywords["data"] = call.arg(3);
    keywords["timeout"] = call.arg(5);
    return forward(call, keywords);
}

}  // namespace

// post's timeout uses Rule::Any, so 2.5 arrives unchanged, while get's uses IntFromRealOrNone,
// which turns 2.5 into 2.
const Definition &post_definition() {
    static const Definition definition{
        "post",
        "HttpRequestClient.post",
        {
            {"self"},
            {"url", Rule::Str, "str"},
            {"json", Rule::DictOrNone, "dict", Default::none()},
            {"data", Rule::DictOrNone, "dict", Default::none()},
            {"headers", Rule::DictOrNone, "dict", Default::none()},
            {"timeout", Rule::Any, nullptr, Default::none()},
        },
        "kwargs",
        nullptr,
        "requests.Response",
        "POST 请求快捷方法",
        post,
    };
    return definition;
}

const Definition &get_definition() {
    static const Definition definition{
        "get",
        "HttpRequestClient.get",
        {
            {"self"},
            {"url", Rule::Str, "str"},
            {"params", Rule::DictOrNone, "dict", Default::none()},
            {"headers", Rule::DictOrNone, "dict", Default::none()},
            {"timeout", Rule::IntFromRealOrNone, "int", Default::none()},
        },
        "kwargs",
        nullptr,
        "requests.Response",
        "GET 请求快捷方法",
        get,
    };
    return definition;
}

}  // namespace kestrix::http
