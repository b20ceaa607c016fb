"""The audit's own download of an http(s) source: the image module's retries,
back-off and messages, within a byte limit checked against Content-Length
first and the running total always, and a deadline for the whole source,
retries included, that every read of the exchange waits against: a server
trickling the status line, headers, chunk sizes, trailers or body a byte at
a time ends there. The status line and headers (``100 Continue`` answers
included) and the trailers are bounded in size as well.

``ImageTool.get_img_url_bytes`` keeps its own behaviour; it has neither
bound, so the audit does not use it."""

from __future__ import annotations

import http.client
import io
import logging
import math
import socket
import ssl
import time
from urllib.parse import urljoin, urlsplit

from requests.utils import requote_uri

from excode import ServiceError

from ._bounds import DownloadTimeoutError, SourceTooLargeError

MAX_RETRIES = 3
BASE_DELAY = 0.5
#: Seconds a connection or one read may wait, as the image module's downloads.
READ_TIMEOUT = 20.0
MAX_REDIRECTS = 10
#: Bytes of status lines and headers, and of trailers, a response may send.
MAX_HEAD = 256 << 10
_CHUNK = 1 << 16
_REDIRECTS = frozenset({301, 302, 303, 307, 308})
_unverified: ssl.SSLContext | None = None


class _Status(Exception):
    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def _tls() -> ssl.SSLContext:
    # The image module's downloads do not verify certificates; nor does this one.
    global _unverified
    if _unverified is None:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        _unverified = context
    return _unverified


class _Clock:
    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.deadline = time.monotonic() + seconds if seconds > 0 else math.inf

    def wait(self) -> float:
        """Seconds the next connect or read may block."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise DownloadTimeoutError(self.seconds)
        return min(READ_TIMEOUT, left)

    def expired(self) -> bool:
        return time.monotonic() >= self.deadline


class OversizedHeadError(http.client.HTTPException):
    """A response whose status lines and headers, or trailers, exceed ``MAX_HEAD``."""

    def __init__(self) -> None:
        super().__init__(f"the response's head or trailers exceed {MAX_HEAD} bytes")


class _Wire(io.RawIOBase):
    """A response's reading of the socket: each read waits no later than
    the deadline, and reads beyond ``budget`` bytes fail (the head's, at first)."""

    def __init__(self, sock: socket.socket, clock: _Clock) -> None:
        self.sock, self.clock = sock, clock
        # The socket's own reader, which keeps it open until the response is
        # done even when the connection closes it first, as http.client expects.
        self.stream = sock.makefile("rb", buffering=0)
        self.count = 0
        self.budget: float = MAX_HEAD

    def allow(self, more: float) -> None:
        self.budget = self.count + more

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview | bytearray) -> int:  # type: ignore[override]
        room = self.budget - self.count
        if room <= 0:
            raise OversizedHeadError
        self.sock.settimeout(self.clock.wait())
        view = memoryview(buffer)
        got = self.stream.readinto(view[: int(min(room, len(view)))]) or 0
        self.count += got
        return got

    def close(self) -> None:
        self.stream.close()
        super().close()


class _Socket:
    """The connection's socket, whose responses read it through a ``_Wire``."""

    def __init__(self, sock: socket.socket, clock: _Clock) -> None:
        self._sock, self._clock = sock, clock
        self.wire: _Wire | None = None

    def makefile(self, mode: str) -> io.BufferedReader:
        self.wire = _Wire(self._sock, self._clock)
        return io.BufferedReader(self.wire)

    def sendall(self, data: bytes) -> None:
        self._sock.settimeout(self._clock.wait())
        self._sock.sendall(data)

    def __getattr__(self, name: str) -> object:
        return getattr(self._sock, name)


class _Response(http.client.HTTPResponse):
    def _read_and_discard_trailer(self) -> None:
        # Trailers are read without end otherwise, a line at a time.
        wire = getattr(self.fp, "raw", None)
        if isinstance(wire, _Wire):
            wire.allow(MAX_HEAD)
        super()._read_and_discard_trailer()  # type: ignore[misc]


def download(url: str, max_bytes: int, seconds: float, logger: logging.Logger) -> bytes:
    """The body of ``url`` after at most ``MAX_RETRIES`` tries; ServiceError
    when all fail, SourceTooLargeError past ``max_bytes`` (0: no limit),
    DownloadTimeoutError past ``seconds`` in all (0: no limit)."""
    clock = _Clock(seconds)
    for retry in range(MAX_RETRIES):
        try:
            return _get(url, max_bytes, clock)
        except (SourceTooLargeError, DownloadTimeoutError, OversizedHeadError):
            raise
        except _Status as exc:
            problem = f"请求失败，状态码: {exc.status}"
        except (OSError, http.client.HTTPException, ValueError) as exc:
            if clock.expired():
                raise DownloadTimeoutError(seconds) from None
            problem = f"请求发生错误: {exc}"
        delay = BASE_DELAY * 2**retry
        if time.monotonic() + delay >= clock.deadline:
            raise DownloadTimeoutError(seconds)
        time.sleep(delay)
        logger.error(f"{problem}, {delay}s 后重试...: {url}")
        if retry + 1 < MAX_RETRIES:
            logger.error(f"第 {retry + 2} 次重试...: {url}")
    raise ServiceError("无效的图片资源，请确认图片链接可正常访问", extra_data={"url": url})


def _get(url: str, max_bytes: int, clock: _Clock) -> bytes:
    address = requote_uri(url)
    for _ in range(MAX_REDIRECTS + 1):
        parts = urlsplit(address)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http(s) URL: {address}")
        connection: http.client.HTTPConnection
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(
                parts.hostname, parts.port, timeout=clock.wait(), context=_tls()
            )
        else:
            connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=clock.wait())
        connection.response_class = _Response
        try:
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            connection.connect()
            # Kept apart: the connection forgets its socket when the response says it closes.
            sock = connection.sock = _Socket(connection.sock, clock)
            connection.request("GET", target, headers={"Accept-Encoding": "identity"})
            response = connection.getresponse()
            if sock.wire is not None:  # the head is read: the body is bounded by max_bytes
                sock.wire.allow(math.inf)
            location = response.getheader("Location")
            if response.status in _REDIRECTS and location:
                address = requote_uri(urljoin(address, location))
                continue
            if response.status != 200:
                raise _Status(response.status)
            declared = response.getheader("Content-Length", "")
            if max_bytes and declared.isdigit() and int(declared) > max_bytes:
                raise SourceTooLargeError(max_bytes, int(declared))
            return _body(response, max_bytes)
        finally:
            connection.close()
    raise ValueError(f"more than {MAX_REDIRECTS} redirects: {url}")


def _body(response: http.client.HTTPResponse, max_bytes: int) -> bytes:
    body = bytearray()
    # A response that closes its connection releases the socket with the
    # last byte of its declared length: stop there, before touching it again.
    while not response.isclosed():
        chunk = response.read1(_CHUNK)
        if not chunk:
            break
        body += chunk
        if max_bytes and len(body) > max_bytes:
            raise SourceTooLargeError(max_bytes)
    if response.length:  # the connection closed before the declared length
        raise http.client.IncompleteRead(bytes(body), response.length)
    return bytes(body)
