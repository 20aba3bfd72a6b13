"""HTTP to a handset's control endpoint: the one rule for its URL (the
handset's, which the console keeps too) and a kept-alive connection per
thread, with the token in a header."""

from __future__ import annotations

import ctypes
import http.client
import json
import socket
import threading
import urllib.parse
from typing import Any, Dict, List, Optional, Tuple

from . import _native
from ._errors import EndpointError


def parse_url(url: str) -> Tuple[str, int, str]:
    """Host, port and token of an endpoint's URL as handset serve prints it
    (http://127.0.0.1:PORT/?token=...), by the handset's one rule for a URL
    that carries the token (the console's too); ValueError for anything
    else, so that the token is never sent off this machine."""
    if not isinstance(url, str):
        raise TypeError("url must be a str, not %s %r" % (type(url).__name__, url))
    host = ctypes.create_string_buffer(64)
    token = ctypes.create_string_buffer(256)
    error = ctypes.create_string_buffer(512)
    port = ctypes.c_uint32()
    code = _native.handset().handset_parse_url(url.strip().encode("utf-8", "replace"), host, len(host),
                                               ctypes.byref(port), token, len(token), error, len(error))
    if code != 0:
        raise ValueError(error.value.decode("utf-8", "replace"))
    return host.value.decode(), int(port.value), token.value.decode()


# A connection's timeout for one answer, in seconds, and a blocking call's
# deadline within it.
_ANSWER_TIMEOUT = 120.0
_WAIT_DEADLINE_MS = 110000


def _shut(sock: Optional[socket.socket]) -> None:
    """Ends both directions of a connection at once, so that a thread
    blocked reading it returns; one closed already is left as it is."""
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _Closed(Exception):
    """A kept-alive connection the endpoint closed before it answered."""


class _Connection:
    """One kept-alive HTTP/1.1 connection to the endpoint: a request goes out
    in one write, and an answer is read by its Content-Length (the endpoint
    frames every answer so), or to the end of the connection."""

    def __init__(self, host: str, port: int, timeout: Optional[float]) -> None:
        self.sock: Optional[socket.socket] = socket.create_connection((host, port), timeout)
        # The request is one write, but its answer should not wait on a
        # delayed acknowledgement either.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._pending = b""

    def exchange(self, request: bytes) -> Tuple[int, bytes, bool]:
        """Sends one request; its status, its body and whether the connection
        stays open. _Closed when the endpoint closed it before any byte of
        the answer (an idle connection's end)."""
        sock = self.sock
        if sock is None:
            raise _Closed("the connection was closed")
        try:
            sock.sendall(request)
        except (BrokenPipeError, ConnectionResetError) as e:
            raise _Closed(str(e)) from None
        data = self._pending
        self._pending = b""
        end = data.find(b"\r\n\r\n")
        while end < 0:
            try:
                more = sock.recv(65536)
            except ConnectionResetError as e:
                if not data:
                    raise _Closed(str(e)) from None
                raise
            if not more:
                if not data:
                    raise _Closed("the endpoint closed the connection")
                raise http.client.IncompleteRead(data)
            data += more
            end = data.find(b"\r\n\r\n")
        lines = data[:end].decode("iso-8859-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
            raise http.client.BadStatusLine(lines[0])
        status = int(parts[1])
        length: Optional[int] = None
        keep = parts[0] == "HTTP/1.1"
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "connection":
                tokens = [t.strip().lower() for t in value.split(",")]
                keep = "close" not in tokens and (keep or "keep-alive" in tokens)
            elif name == "transfer-encoding":
                raise http.client.HTTPException("an answer in a transfer coding (%s)" % value.strip())
        # Gathered in one buffer, so that a large answer (a whole registry's
        # text) costs its size, not its size times its pieces.
        gathered = bytearray(data[end + 4:])
        if length is None:
            keep = False
            while True:
                more = sock.recv(65536)
                if not more:
                    break
                gathered += more
        else:
            while len(gathered) < length:
                more = sock.recv(max(65536, length - len(gathered)))
                if not more:
                    raise http.client.IncompleteRead(bytes(gathered), length - len(gathered))
                gathered += more
            self._pending = bytes(gathered[length:])
            del gathered[length:]
        body = bytes(gathered)
        if not keep:
            self.close()
        return status, body, keep

    def close(self) -> None:
        sock, self.sock = self.sock, None
        if sock is not None:
            sock.close()


class _Endpoint:
    """HTTP to one endpoint: a kept-alive connection per thread, and one of
    its own for each log stream."""

    def __init__(self, url: str) -> None:
        self.host, self.port, self._token = parse_url(url)
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections: List[Any] = []
        # The head every request shares.
        self._fixed = ("Host: %s:%d\r\nAuthorization: Bearer %s\r\n" % (self.host, self.port, self._token)).encode()

    def headers(self) -> Dict[str, str]:
        return {"Authorization": "Bearer " + self._token}

    def connect(self, timeout: Optional[float]) -> http.client.HTTPConnection:
        """A connection of the caller's own (the log stream's)."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        with self._lock:
            self._connections.append(connection)
        return connection

    def _forget(self, connection: Any) -> None:
        connection.close()
        with self._lock:
            if connection in self._connections:
                self._connections.remove(connection)

    def request(self, method: str, path: str, query: Optional[Dict[str, str]] = None, body: Any = None,
                content_type: str = "application/json") -> Tuple[int, bytes]:
        target = path + ("?" + urllib.parse.urlencode(query) if query else "")
        data = b""
        head = "%s %s HTTP/1.1\r\n" % (method, target)
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
            head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (content_type, len(data))
        elif method in ("POST", "PUT"):
            head += "Content-Length: 0\r\n"
        request = head.encode("utf-8") + self._fixed + b"\r\n" + data
        while True:
            connection: Optional[_Connection] = getattr(self._local, "connection", None)
            reused = connection is not None
            try:
                if connection is None:
                    connection = _Connection(self.host, self.port, _ANSWER_TIMEOUT)
                    with self._lock:
                        self._connections.append(connection)
                    self._local.connection = connection
                status, payload, keep = connection.exchange(request)
                if not keep:
                    self._forget(connection)
                    self._local.connection = None
                return status, payload
            except (_Closed, http.client.HTTPException, ConnectionError, socket.timeout, OSError, ValueError) as e:
                if connection is not None:
                    self._forget(connection)
                self._local.connection = None
                # A kept-alive connection the endpoint closed while idle is
                # made anew once; any other failure is the endpoint's.
                if not reused or not isinstance(e, _Closed):
                    raise EndpointError("%s %s" % (method, path), 0,
                                        "the endpoint at %s:%d cannot be reached: %s" % (self.host, self.port, e)) \
                        from None

    def close(self) -> None:
        with self._lock:
            connections, self._connections = self._connections, []
        for connection in connections:
            _shut(connection.sock)
            connection.close()
