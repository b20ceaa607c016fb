"""The audit's own download of an http(s) source: the image module's retries,
back-off and messages, within a byte limit checked against Content-Length
first and the running total always, and a deadline for the whole source,
retries included, that also ends a server trickling a byte at a time.

``ImageTool.get_img_url_bytes`` keeps its own behaviour; it has neither
bound, so the audit does not use it."""

from __future__ import annotations

import http.client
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


def download(url: str, max_bytes: int, seconds: float, logger: logging.Logger) -> bytes:
    """The body of ``url`` after at most ``MAX_RETRIES`` tries; ServiceError
    when all fail, SourceTooLargeError past ``max_bytes`` (0: no limit),
    DownloadTimeoutError past ``seconds`` in all (0: no limit)."""
    clock = _Clock(seconds)
    for retry in range(MAX_RETRIES):
        try:
            return _get(url, max_bytes, clock)
        except (SourceTooLargeError, DownloadTimeoutError):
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
        try:
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            connection.request("GET", target, headers={"Accept-Encoding": "identity"})
            # Kept apart: the connection forgets its socket when the response says it closes.
            sock = connection.sock
            response = connection.getresponse()
            location = response.getheader("Location")
            if response.status in _REDIRECTS and location:
                address = requote_uri(urljoin(address, location))
                continue
            if response.status != 200:
                raise _Status(response.status)
            declared = response.getheader("Content-Length", "")
            if max_bytes and declared.isdigit() and int(declared) > max_bytes:
                raise SourceTooLargeError(max_bytes, int(declared))
            return _body(sock, response, max_bytes, clock)
        finally:
            connection.close()
    raise ValueError(f"more than {MAX_REDIRECTS} redirects: {url}")


def _body(sock: socket.socket, response: http.client.HTTPResponse, max_bytes: int, clock: _Clock) -> bytes:
    body = bytearray()
    # A response that closes its connection releases the socket with the
    # last byte of its declared length: stop there, before touching it again.
    while not response.isclosed():
        # Each read waits at most until the deadline: a trickle ends there.
        sock.settimeout(clock.wait())
        chunk = response.read1(_CHUNK)
        if not chunk:
            break
        body += chunk
        if max_bytes and len(body) > max_bytes:
            raise SourceTooLargeError(max_bytes)
    if response.length:  # the connection closed before the declared length
        raise http.client.IncompleteRead(bytes(body), response.length)
    return bytes(body)
