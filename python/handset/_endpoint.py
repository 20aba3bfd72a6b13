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


class _Endpoint:
    """HTTP to one endpoint: a kept-alive connection per thread."""

    def __init__(self, url: str) -> None:
        self.host, self.port, self._token = parse_url(url)
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections: List[http.client.HTTPConnection] = []

    def headers(self) -> Dict[str, str]:
        return {"Authorization": "Bearer " + self._token}

    def connect(self, timeout: Optional[float]) -> http.client.HTTPConnection:
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        with self._lock:
            self._connections.append(connection)
        return connection

    def _forget(self, connection: http.client.HTTPConnection) -> None:
        connection.close()
        with self._lock:
            if connection in self._connections:
                self._connections.remove(connection)

    def request(self, method: str, path: str, query: Optional[Dict[str, str]] = None, body: Any = None,
                content_type: str = "application/json") -> Tuple[int, bytes]:
        target = path + ("?" + urllib.parse.urlencode(query) if query else "")
        headers = self.headers()
        data: Optional[bytes] = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
            headers["Content-Type"] = content_type
        while True:
            connection: Optional[http.client.HTTPConnection] = getattr(self._local, "connection", None)
            reused = connection is not None
            if connection is None:
                connection = self._local.connection = self.connect(_ANSWER_TIMEOUT)
            try:
                connection.request(method, target, body=data, headers=headers)
                response = connection.getresponse()
                return response.status, response.read()
            except (http.client.HTTPException, ConnectionError, socket.timeout, OSError) as e:
                self._forget(connection)
                self._local.connection = None
                # A kept-alive connection the endpoint closed while idle is
                # made anew once; any other failure is the endpoint's.
                if not reused or not isinstance(e, (http.client.RemoteDisconnected, ConnectionResetError,
                                                    BrokenPipeError, http.client.CannotSendRequest)):
                    raise EndpointError("%s %s" % (method, path), 0,
                                        "the endpoint at %s:%d cannot be reached: %s" % (self.host, self.port, e)) \
                        from None

    def close(self) -> None:
        with self._lock:
            connections, self._connections = self._connections, []
        for connection in connections:
            sock = connection.sock
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            connection.close()
