"""Type information for the ``excode`` module; installed as the stub-only
package ``excode-stubs`` because mypy reads no inline types from a top-level
module."""

from typing import Any

class _CodedError(Exception):
    message: str
    def __init__(self, message: str = "", **attributes: Any) -> None: ...

class InvalidImageError(_CodedError):
    # kestrix sets all three: the input's length, the decoder's OSError and
    # the caller's keywords. extra_data is {} when built without it.
    image_size: int | None
    original_error: BaseException | None
    extra_data: dict[str, Any]
    def __init__(
        self,
        message: str = "",
        *,
        image_size: int | None = None,
        original_error: BaseException | None = None,
        extra_data: dict[str, Any] | None = None,
        **attributes: Any,
    ) -> None: ...

class ServiceError(_CodedError):
    # kestrix sets {"url": url}; {} when built without it.
    extra_data: dict[str, Any]
    def __init__(
        self, message: str = "", *, extra_data: dict[str, Any] | None = None, **attributes: Any
    ) -> None: ...
