"""The operations against pure-Python twins in the corners that substitutes
reach: a replaced or deleted module global, a subclass of the client, an
object that imitates a built-in type, a custom ``open``. Each row runs the
operation and its twin under the same substitution and compares what they
raise or return and what they were seen to do.

The twins are written as plain Python and run with the globals of the module
they stand for (``in_module``), so they see every substitution exactly as the
operations do; their free names are that module's globals, hence the
file-wide F821 exemption.
"""

# ruff: noqa: F821

from __future__ import annotations

import importlib
import io
import sys
import types
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any
from unittest import mock

import pytest
from PIL import Image as PILImage

import kestrix.http as khttp
import kestrix.image as kimage
from conftest import Reply
from kestrix.http import HttpRequestClient
from kestrix.image import ImageTool


def in_module(module: types.ModuleType) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    def bind(func: Callable[..., Any]) -> Callable[..., Any]:
        return types.FunctionType(func.__code__, vars(module), func.__name__, func.__defaults__)

    return bind


# --- the twins ----------------------------------------------------------------


@in_module(kimage)
def is_valid_image(image_data, **kwargs):
    try:
        if isinstance(image_data, str):
            if image_data.startswith(("http://", "https://")):
                image_data = ImageTool.get_img_url_io(image_data).getvalue()
            else:
                if not os.path.isfile(image_data):
                    raise FileNotFoundError(f"图片文件不存在: {image_data}")
                with open(image_data, "rb") as f:
                    image_data = f.read()
        with Image.open(BytesIO(image_data)) as img:
            img.load()
        return True
    except OSError as err:
        # The OSError is the implicit context, not the cause.
        raise InvalidImageError(  # noqa: B904
            f"图片无效: {err}", image_size=len(image_data), original_error=err, extra_data=kwargs
        )


@in_module(kimage)
def has_multiple_transparency(image_data, threshold=5):
    # has_colored_lines and trim_transparent_edges resolve their input alike.
    if isinstance(image_data, str):
        if image_data.startswith(("http://", "https://")):
            img = Image.open(ImageTool.get_img_url_io(image_data))
        else:
            if not os.path.isfile(image_data):
                raise FileNotFoundError(f"图片文件不存在: {image_data}")
            img = Image.open(image_data)
    elif isinstance(image_data, BytesIO):
        img = Image.open(image_data)
    else:
        img = Image.open(BytesIO(image_data))
    with img:
        # Only the resolution is twinned: the rows use images without transparency.
        assert img.mode not in ("P", "RGBA")
        return False


@in_module(kimage)
def get_img_url_io(url, max_retries=3, base_delay=0.5, logger=None, **kwargs):
    # Only the attempts that never start: every row gives max_retries <= 0.
    assert int(max_retries) <= 0
    raise ServiceError("无效的图片资源，请确认图片链接可正常访问", extra_data={"url": url})


def int_argument(name, value):
    # What int() converts as a number (not a str, not a bare __float__).
    if type(value) is int:
        return value
    if hasattr(type(value), "__int__") or hasattr(type(value), "__index__"):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})")


def fetch_with_retries_argument(url, max_retries):
    return ImageTool.get_img_url_io(url, int_argument("max_retries", max_retries), 0.0)


@in_module(khttp)
def request(self, method, url, headers=None, params=None, json=None, data=None, timeout=None, **kwargs):
    if not timeout:
        timeout = self.base_timeout
    for attempt in range(self.max_retries):
        try:
            if "verify" not in kwargs:
                kwargs["verify"] = self.verify_ssl
            return self.session.request(
                method=method.upper(), url=url, headers=headers, params=params, json=json, data=data,
                timeout=timeout, **kwargs,
            )  # fmt: skip
        except ConnectionError:
            if attempt == self.max_retries - 1:
                raise RequestException("Service connection error")  # noqa: B904
            time.sleep(self._calc_backoff_wait(attempt))


def get(self, url, params=None, headers=None, timeout=None, **kwargs):
    return self.request(method="GET", url=url, headers=headers, params=params, timeout=timeout, **kwargs)


def post(self, url, json=None, data=None, headers=None, timeout=None, **kwargs):
    return self.request(
        method="POST", url=url, headers=headers, json=json, data=data, timeout=timeout, **kwargs
    )


def import_excode_names():
    from excode import InvalidImageError, ServiceError  # noqa: F401


# --- substitutes -------------------------------------------------------------

EVENTS: list[Any] = []  # what the substitutes were asked to do, in order


@dataclass
class Env:
    png: bytes
    png_path: str
    url: str
    closed_url: str


Substitute = Callable[[pytest.MonkeyPatch, Env], None]


# Module globals are changed in place and restored as a whole by the test
# (`module_globals_restored`), order included.
def deleted(module: types.ModuleType, *names: str) -> Substitute:
    def apply(monkeypatch: pytest.MonkeyPatch, env: Env) -> None:
        for name in names:
            delattr(module, name)

    return apply


def replaced(module: types.ModuleType, name: str, make: Callable[[Env], Any]) -> Substitute:
    def apply(monkeypatch: pytest.MonkeyPatch, env: Env) -> None:
        setattr(module, name, make(env))

    return apply


def excode_as(make: Callable[[], types.ModuleType]) -> Substitute:
    def apply(monkeypatch: pytest.MonkeyPatch, env: Env) -> None:
        monkeypatch.setitem(sys.modules, "excode", make())
        monkeypatch.delitem(sys.modules, "kestrix.image")

    return apply


def downloads_recorded(env: Env) -> Any:
    class Tool:
        @staticmethod
        def get_img_url_io(url):
            EVENTS.append(("download", type(url).__name__))
            return io.BytesIO(env.png)

    return Tool


def url_imitator() -> Any:
    # A mock shaped like a str: isinstance() believes its __class__.
    value = mock.NonCallableMagicMock(spec_set=str)
    value.startswith.return_value = True
    return value


class ClosingFails:
    def __init__(self, path, mode):
        self.path = path

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        raise OSError("close failed")

    def read(self):
        return b"12345"


def instance_protocol(env: Env, on_type: tuple[str, ...] = ()) -> Any:
    """A file whose __enter__/__exit__ are instance attributes, and also
    methods of its class for the names in ``on_type``; each records its runs."""

    def recorded(where: str, name: str) -> Callable[..., Any]:
        def run(*args: Any) -> Any:
            EVENTS.append((where, name))
            return args[0] if name == "__enter__" and args else None

        return run

    namespace: dict[str, Any] = {"read": lambda self: env.png}
    namespace.update({name: recorded("type", name) for name in on_type})
    file = type("InstanceProtocol", (), namespace)()
    file.__enter__ = recorded("instance", "__enter__")
    file.__exit__ = recorded("instance", "__exit__")
    return file


def pillow_opening_instance_protocol(env: Env) -> Any:
    return types.SimpleNamespace(open=lambda fp: instance_protocol(env))


class Unreadable(OSError):
    def __str__(self) -> str:
        EVENTS.append("str(err)")
        return "unreadable"


class Counted(bytes):
    def __len__(self) -> int:
        EVENTS.append("len(image_data)")
        return 7


def failing_open(env: Env) -> Any:
    def open_(fp):
        raise Unreadable()

    return types.SimpleNamespace(open=open_)


def error_recorder(env: Env) -> Any:
    class Recorded(Exception):
        def __init__(self, message, **attributes):
            EVENTS.append("InvalidImageError(...)")
            super().__init__(message)

    return Recorded


class Replacement(Exception):
    pass


class Hollow(Exception):
    def __new__(cls, *args):
        return 5


class Function:
    """What a subclass's request resolves to. Without a __qualname__, the
    interpreter names it by str() in a repeated-keyword error, so the twin's
    own call reports "function()" as the operation does."""

    def __call__(self, **keywords):
        return keywords

    def __str__(self) -> str:
        return "function()"


def recording_client(env: Env) -> HttpRequestClient:
    class Client(HttpRequestClient):
        @property
        def request(self):
            EVENTS.append("self.request looked up")
            return Function()

    return Client()


class OnlyFloat:
    def __float__(self) -> float:
        return 2.7


class OnlyIndex:
    def __index__(self) -> int:
        return 1


def bare_excode() -> types.ModuleType:
    return types.ModuleType("excode")


def excode_with_file() -> types.ModuleType:
    module = types.ModuleType("excode")
    module.__file__ = "/elsewhere/excode.py"
    module.ServiceError = RuntimeError
    return module


def excode_with_spec() -> types.ModuleType:
    module = types.ModuleType("excode")
    module.__spec__ = importlib.machinery.ModuleSpec("excode", None, origin="/elsewhere/excode.py")
    module.__spec__.has_location = True
    module.InvalidImageError = RuntimeError
    return module


# --- the table -----------------------------------------------------------------


@dataclass
class Row:
    id: str
    native: Callable[[Env], Any]
    twin: Callable[[Env], Any]
    substitutes: tuple[Substitute, ...] = ()


ROWS = [
    # Input resolution tests str, URL, file, stream in that order; each global
    # is looked up only when its step is reached.
    *[
        Row(
            f"order-missing-file-{name}",
            lambda env, name=name: getattr(ImageTool, name)("/no/such.png"),
            lambda env: has_multiple_transparency("/no/such.png"),
            (deleted(kimage, "Image"),),
        )
        for name in ("has_multiple_transparency", "trim_transparent_edges", "has_colored_lines")
    ],
    Row(
        "order-bytes-names-BytesIO-first",
        lambda env: ImageTool.has_multiple_transparency(env.png),
        lambda env: has_multiple_transparency(env.png),
        (deleted(kimage, "Image", "BytesIO"),),
    ),
    Row(
        "order-url-Image-before-download",
        lambda env: ImageTool.trim_transparent_edges(env.url),
        lambda env: has_multiple_transparency(env.url),
        (deleted(kimage, "Image"), replaced(kimage, "ImageTool", downloads_recorded)),
    ),
    # Raising what a replaced exception class returned.
    Row(
        "raise-non-exception",
        lambda env: ImageTool.is_valid_image(b"abc"),
        lambda env: is_valid_image(b"abc"),
        (replaced(kimage, "InvalidImageError", lambda env: lambda *args, **kwargs: 42),),
    ),
    Row(
        "raise-class-instantiated",
        lambda env: ImageTool.is_valid_image(b"abc", task_id="x"),
        lambda env: is_valid_image(b"abc", task_id="x"),
        (replaced(kimage, "InvalidImageError", lambda env: lambda *args, **kwargs: Replacement),),
    ),
    Row(
        "raise-class-returning-non-instance",
        lambda env: ImageTool.is_valid_image(b"abc"),
        lambda env: is_valid_image(b"abc"),
        (replaced(kimage, "InvalidImageError", lambda env: lambda *args, **kwargs: Hollow),),
    ),
    Row(
        "raise-service-error-replaced",
        lambda env: ImageTool.get_img_url_io(env.url, max_retries=0),
        lambda env: get_img_url_io(env.url, max_retries=0),
        (replaced(kimage, "ServiceError", lambda env: lambda *args, **kwargs: None),),
    ),
    Row(
        "raise-request-exception-replaced",
        lambda env: HttpRequestClient(max_retries=1).request("GET", env.closed_url),
        lambda env: request(HttpRequestClient(max_retries=1), "GET", env.closed_url),
        (replaced(khttp, "RequestException", lambda env: lambda *args: "not raisable"),),
    ),
    # The size is that of the bytes once the read has succeeded.
    Row(
        "size-after-read-when-close-fails",
        lambda env: ImageTool.is_valid_image(env.png_path),
        lambda env: is_valid_image(env.png_path),
        (replaced(kimage, "open", lambda env: ClosingFails),),
    ),
    # isinstance(value, str) believes __class__.
    *[
        Row(
            f"str-imitator-is-a-url-{name}",
            lambda env, name=name: getattr(ImageTool, name)(url_imitator()),
            lambda env, twin=twin: twin(url_imitator()),
            (replaced(kimage, "ImageTool", downloads_recorded),),
        )
        for name, twin in (
            ("is_valid_image", is_valid_image),
            ("has_multiple_transparency", has_multiple_transparency),
        )
    ],
    # int() of an object with only __float__ fails; __index__ is enough.
    Row(
        "int-rule-bare-float",
        lambda env: ImageTool.get_img_url_io(env.url, OnlyFloat(), 0.0),
        lambda env: fetch_with_retries_argument(env.url, OnlyFloat()),
    ),
    Row(
        "int-rule-index",
        lambda env: ImageTool.get_img_url_io(env.url, OnlyIndex(), 0.0),
        lambda env: fetch_with_retries_argument(env.url, OnlyIndex()),
    ),
    # The with protocol is looked up on the type.
    Row(
        "with-instance-attributes-only",
        lambda env: ImageTool.is_valid_image(env.png_path),
        lambda env: is_valid_image(env.png_path),
        (replaced(kimage, "open", lambda env: lambda path, mode: instance_protocol(env)),),
    ),
    Row(
        "with-exit-on-instance-only",
        lambda env: ImageTool.is_valid_image(env.png_path),
        lambda env: is_valid_image(env.png_path),
        (replaced(kimage, "open", lambda env: lambda path, mode: instance_protocol(env, ("__enter__",))),),
    ),
    Row(
        "with-type-wins-over-instance",
        lambda env: ImageTool.is_valid_image(env.png_path),
        lambda env: is_valid_image(env.png_path),
        (
            replaced(
                kimage,
                "open",
                lambda env: lambda path, mode: instance_protocol(env, ("__enter__", "__exit__")),
            ),
        ),
    ),
    Row(
        "with-pillow-image-instance-attributes-only",
        lambda env: ImageTool.has_multiple_transparency(env.png),
        lambda env: has_multiple_transparency(env.png),
        (replaced(kimage, "Image", pillow_opening_instance_protocol),),
    ),
    # The failure path evaluates the class, then the message, then len().
    Row(
        "failure-class-deleted-before-len",
        lambda env: ImageTool.is_valid_image(None),
        lambda env: is_valid_image(None),
        (deleted(kimage, "InvalidImageError"),),
    ),
    Row(
        "failure-class-deleted-before-message",
        lambda env: ImageTool.is_valid_image(Counted(b"abc")),
        lambda env: is_valid_image(Counted(b"abc")),
        (deleted(kimage, "InvalidImageError"), replaced(kimage, "Image", failing_open)),
    ),
    Row(
        "failure-message-then-len-then-call",
        lambda env: ImageTool.is_valid_image(Counted(b"abc")),
        lambda env: is_valid_image(Counted(b"abc")),
        (replaced(kimage, "InvalidImageError", error_recorder), replaced(kimage, "Image", failing_open)),
    ),
    # A missing name in excode: the interpreter's own ImportError.
    *[
        Row(
            f"import-{make.__name__}",
            lambda env: importlib.import_module("kestrix.image"),
            lambda env: import_excode_names(),
            (excode_as(make),),
        )
        for make in (bare_excode, excode_with_file, excode_with_spec)
    ],
    # A call evaluates its callee first: a subclass's request is looked up
    # before the repeated keyword fails.
    Row(
        "repeated-keyword-get",
        lambda env: recording_client(env).get(env.url, method="POST"),
        lambda env: get(recording_client(env), env.url, method="POST"),
    ),
    Row(
        "repeated-keyword-post",
        lambda env: recording_client(env).post(env.url, method="GET"),
        lambda env: post(recording_client(env), env.url, method="GET"),
    ),
]


def observe(env: Env, server: Any, run: Callable[[Env], Any]) -> tuple[Any, ...]:
    EVENTS.clear()
    requests_before = len(server.seen)
    try:
        result = run(env)
    except Exception as e:
        seen: tuple[Any, ...] = (
            "raised",
            type(e),
            str(e),
            type(e.__context__),
            getattr(e, "name", None),
            getattr(e, "path", None),
            getattr(e, "name_from", None),
            getattr(e, "image_size", None),
            getattr(e, "extra_data", None),
            type(getattr(e, "original_error", None)),
        )
    else:
        seen = ("returned", result)
    return (*seen, list(EVENTS), len(server.seen) - requests_before)


@pytest.fixture
def module_globals_restored():
    # Whole and in order: a deleted name put back by setattr would move to the end.
    saved = {module: dict(vars(module)) for module in (kimage, khttp)}
    yield
    for module, namespace in saved.items():
        vars(module).clear()
        vars(module).update(namespace)


@pytest.mark.parametrize("row", ROWS, ids=[row.id for row in ROWS])
def test_operation_acts_as_its_python_twin(
    row, server, closed_port_url, tmp_path, monkeypatch, capsys, module_globals_restored
):
    buffer = io.BytesIO()
    PILImage.new("RGB", (4, 3), (10, 200, 30)).save(buffer, format="PNG")
    png_path = tmp_path / "tiny.png"
    png_path.write_bytes(buffer.getvalue())
    env = Env(buffer.getvalue(), str(png_path), server.route("/img", Reply(404)), closed_port_url)
    for substitute in row.substitutes:
        substitute(monkeypatch, env)

    native = observe(env, server, row.native)
    twin = observe(env, server, row.twin)
    assert native == twin
