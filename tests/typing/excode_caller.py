"""A service handler that catches the excode errors kestrix.image raises.
mypy must find excode's types in the installed wheel, accept every line here
and reject each line marked with an ignore."""

from __future__ import annotations

from typing import Any, assert_type

from excode import InvalidImageError, ServiceError
from kestrix.image import ImageTool


def check_upload(data: bytes, url: str) -> tuple[int, str]:
    try:
        ImageTool.is_valid_image(data, task_id="abc123")
        ImageTool.is_valid_image(url)
    except InvalidImageError as e:
        assert_type(e.message, str)
        assert_type(e.image_size, int | None)
        assert_type(e.original_error, BaseException | None)
        task_id = e.extra_data.get("task_id")
        return 422, f"{e} ({task_id}, {e.image_size} bytes)"
    except ServiceError as e:
        assert_type(e.extra_data, dict[str, Any])
        return 502, f"{e}: {e.extra_data['url']}"
    return 200, "ok"


def raise_own(path: str) -> None:
    error = InvalidImageError("图片无效: x", image_size=3, extra_data={"path": path}, job=7)
    assert_type(error.extra_data["path"], Any)
    raise ServiceError("down", extra_data={"url": path})


def misuse(error: InvalidImageError) -> None:
    InvalidImageError("x", image_size="3")  # type: ignore[arg-type]
    ServiceError("x", {"url": "u"})  # type: ignore[call-arg]
    print(error.image_size + 1)  # type: ignore[operator]
    print(error.no_such_attribute)  # type: ignore[attr-defined]
