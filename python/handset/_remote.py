"""A handset in another process, driven over its control endpoint: one that
Handset.spawn() starts ("handset serve --monitor off --parent PID"), or a
running one that handset.connect(url) attaches to. The same methods as the
in-process Handset, with the same results and exceptions; the servers'
calls go through POST /api/call.

What differs from the in-process handset, because the endpoint makes its
own objects: each call is made on a fresh object of the handset's process,
and the endpoint's own hold on Hivegate lets its registry methods work
without the client's Initialize (a client's Initialize and Uninitialize
count as they would alone). A remote log marks where it begins and ends
with a debug line of its own (QuillonLink's DebugOutput), so that it holds
exactly the lines written in between, whatever the stream's delay; those
marks are not in any log.
"""

from __future__ import annotations

import collections
import json
import os
import queue
import subprocess
import threading
import weakref
from typing import IO, TYPE_CHECKING, Any, Callable, Deque, Dict, List, Optional, Tuple, Type, TypeVar, Union, cast

from . import _calls, _debug, _handset, _native
from ._calls import CallResult, Decoded, MethodEntry, ServerEntry
from ._codes import Code
from ._debug import Log, LogLine
from ._errors import EndpointError, HandsetError
from ._handset import HandsetBase, PathLike, Root, warn_profile_missing
from ._endpoint import _ANSWER_TIMEOUT, _WAIT_DEADLINE_MS, _Endpoint, parse_url
from ._process import _drain, _end
from ._snapshot import Snapshot
from ._stream import _Stream
from ._values import PyValue, RegistryValue

if TYPE_CHECKING:
    from ._servers import Hivegate, QuillonLink

_R = TypeVar("_R", bound="RemoteServer")


class RemoteServer:
    """A server of a remote handset: its methods, each a POST /api/call."""

    NAME = ""
    SERVER = ""

    def __init__(self, handset: "RemoteHandset") -> None:
        self._handset: Optional[RemoteHandset] = handset

    def _call(self, entry: MethodEntry, given: Tuple[Any, ...]) -> CallResult:
        if self._handset is None:
            raise ValueError("%s was closed" % self.NAME)
        return self._handset._call(entry, given)

    def close(self) -> None:
        """Later calls raise ValueError (the endpoint keeps no object)."""
        self._handset = None

    @property
    def closed(self) -> bool:
        return self._handset is None

    def __enter__(self: _R) -> _R:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<%s %s>" % (self.NAME, "closed" if self._handset is None else "of %r" % (self._handset,))

    if not TYPE_CHECKING:
        def __getattr__(self, name: str) -> Callable[..., CallResult]:
            raise AttributeError("%s has no method %r" % (self.NAME, name))

    @classmethod
    def methods(cls) -> List[str]:
        entry: ServerEntry = getattr(cls, "_entry")
        return [m.name for m in entry.methods]


def _remote_body(method: MethodEntry, params: List[str]) -> List[str]:
    lines, given = _calls.check_lines(method, params, text_bytes=False)
    return lines + ["return self._call(_entry, (%s))" % "".join(g + ", " for g in given)]


def _server_class(entry: ServerEntry) -> Type[RemoteServer]:
    name = _calls.SERVER_NAMES[entry.server]
    cls = type(name, (RemoteServer,), {"NAME": name, "SERVER": entry.server, "_entry": entry,
                                       "__doc__": "%s of a remote handset." % entry.interface,
                                       "__module__": __name__})
    namespace: Dict[str, Any] = dict(_calls.CHECKS)
    namespace["_roots"] = entry.roots
    _calls.define(cls, entry, _remote_body, namespace)
    # An object of a remote handset is a handset.QuillonLink (or Hivegate)
    # as one of this process is, so that a test checks either the same way.
    from . import _servers
    getattr(_servers, name).register(cls)
    return cls


def _decode_remote(entry: MethodEntry, outs: Any) -> List[Decoded]:
    values: List[Decoded] = []
    for out, answered in zip(entry.outs, outs):
        if answered.get("written"):
            values.append((answered.get("value"), True, answered.get("terminated", True)))
        else:
            values.append((_calls.NOT_WRITTEN, False, True))
    return values


class RemoteHandset(HandsetBase):
    """A handset of another process, over its control endpoint; see the
    module's notes for what differs from Handset. stop() (or the end of a
    with block) ends a spawned handset's process, which saves its profile
    as handset serve does; it only detaches from one connect() found."""

    def __init__(self, url: str, process: "Optional[subprocess.Popen[bytes]]" = None,
                 profile: Optional[str] = None, output: Optional[Deque[str]] = None) -> None:
        self.url = url
        self.profile = profile
        self.process = process
        self._output: Deque[str] = output if output is not None else collections.deque(maxlen=200)
        self._endpoint = _Endpoint(url)
        self._stream: Optional[_Stream] = None
        self._stream_lock = threading.Lock()
        self._classes: Optional[Dict[str, Type[RemoteServer]]] = None
        self._methods: Optional[Dict[str, Any]] = None
        self._stopped = False
        self._finalizer = weakref.finalize(self, _end, process) if process is not None else None

    def __repr__(self) -> str:
        return "<RemoteHandset %s %s:%d%s%s>" % (
            "stopped" if self._stopped else "at", self._endpoint.host, self._endpoint.port,
            " pid %d" % self.process.pid if self.process else "",
            " on %s" % self.profile if self.profile else " on the default profile")

    # ---- the endpoint -------------------------------------------------------------

    def _fail(self, what: str, status: int, payload: bytes, function: str) -> None:
        """A refusal of the handset's own carries its C API code by name, and
        is raised exactly as the in-process handset raises it; any other is
        the endpoint's."""
        name = ""
        try:
            answer = json.loads(payload.decode("utf-8"))
            message = str(answer.get("error", ""))
            name = str(answer.get("code", ""))
        except (ValueError, AttributeError):
            message = payload.decode("utf-8", "replace")
        if name in Code.__members__:
            code = Code[name]
            raise HandsetError(function, int(code), code.name, message)
        raise EndpointError(what, status, message)

    def _json(self, method: str, path: str, function: str, query: Optional[Dict[str, str]] = None,
              body: Any = None) -> Any:
        if self._stopped:
            raise HandsetError(function, int(Code.HANDSET_ERR_NOT_READY), Code.HANDSET_ERR_NOT_READY.name,
                               "this remote handset was stopped")
        status, payload = self._endpoint.request(method, path, query, body)
        if status != 200:
            self._fail("%s %s" % (method, path), status, payload, function)
        return json.loads(payload.decode("utf-8"))

    def _state(self) -> Dict[str, Any]:
        state: Dict[str, Any] = self._json("GET", "/api/state", "handset_state")
        return state

    def state(self) -> Dict[str, Any]:
        return self._state()

    # ---- lifetime ---------------------------------------------------------------

    def start(self) -> "RemoteHandset":
        """Checks that the handset answers; a stopped spawned one cannot start
        again (spawn another)."""
        if self._stopped:
            raise ValueError("this remote handset was stopped; Handset.spawn() starts another")
        self._state()
        return self

    def stop(self) -> None:
        if self._stopped:
            return
        self._stopped = True
        if self._stream is not None:
            self._stream.stop()
        self._endpoint.close()
        if self.process is not None:
            if self._finalizer is not None:
                self._finalizer.detach()
            _end(self.process)
            if self.process.returncode != 0:
                raise HandsetError("handset serve", self.process.returncode, "exit status %d" % self.process.returncode,
                                   "\n".join(self._output) or "no output")

    @property
    def running(self) -> bool:
        if self._stopped:
            return False
        try:
            self._state()
        except (HandsetError, EndpointError):
            return False
        return True

    @property
    def output(self) -> List[str]:
        """The last lines a spawned handset wrote (its standard output and
        error, after the URL)."""
        return list(self._output)

    # ---- the servers -----------------------------------------------------------

    def _server(self, name: str) -> RemoteServer:
        if self._classes is None:
            self._classes = {n: _server_class(s) for n, s in _calls.server_entries(self._table()).items()}
        return self._classes[name](self)

    # A remote object is a handset.QuillonLink (or Hivegate) to isinstance,
    # and to a type checker.
    def quillonlink(self) -> "QuillonLink":
        return cast("QuillonLink", self._server("quillonlink"))

    def hivegate(self) -> "Hivegate":
        return cast("Hivegate", self._server("hivegate"))

    def _call(self, entry: MethodEntry, given: Tuple[Any, ...]) -> CallResult:
        body: Dict[str, Any] = {"server": entry.server, "method": entry.name, "args": list(given)}
        if entry.name == "WaitEvent_QWERTY":
            # The wait ends at a slide, EndEvent or the handset's stop, as in
            # this process, or at the latest within the connection's timeout.
            body["deadlineMs"] = _WAIT_DEADLINE_MS
        answer = self._json("POST", "/api/call", "call", body=body)
        hresult = answer.get("hresult", {})
        return CallResult(entry, int(hresult.get("value", 0)), given, tuple(answer.get("out", [])),
                          [str(line) for line in answer.get("debug", [])], _decode_remote,
                          hresult_name=hresult.get("name"), text=answer.get("text"))

    # ---- the hardware ----------------------------------------------------------

    def _slide(self, out: bool) -> None:
        self._json("POST", "/api/keyboard", "handset_slide_keyboard", body={"out": out})

    def key_registrations(self) -> int:
        return int(self._state()["keyNotifications"]["made"])

    def _wait_for_lines(self, done: Callable[[], bool], timeout: float, what: str) -> None:
        stream = self._follow()
        _debug.wait_for_change(stream.changed, lambda: stream.generation, done, timeout, what)

    def remove(self, device: str) -> None:
        self._json("POST", "/api/devices/remove", "handset_remove_device",
                   body={"name": _calls.text("remove", "device", device)})

    def restore(self, device: Union[str, Snapshot]) -> None:
        if isinstance(device, Snapshot):
            self._json("POST", "/api/snapshot", "handset_load_snapshot",
                       body={"load": device.text, "source": device.source})
            return
        self._json("POST", "/api/devices/restore", "handset_restore_device",
                   body={"name": _calls.text("restore", "device", device)})

    def snapshot(self) -> Snapshot:
        return Snapshot(str(self._json("POST", "/api/snapshot", "handset_snapshot_text", body={"save": True})["snapshot"]))

    def _record_start(self, path: str) -> None:
        self._json("POST", "/api/record", "handset_record_start", body={"start": path})

    def _record_stop(self) -> int:
        return int(self._json("POST", "/api/record", "handset_record_stop", body={"stop": True})["events"])

    def set_fault(self, device: str, error: int = 0, code: int = 0, delay_ms: int = 0) -> None:
        body = {"name": _calls.text("set_fault", "device", device), "error": _calls.dword("set_fault", "error", error),
                "code": _calls.dword("set_fault", "code", code),
                "delayMs": _calls.dword("set_fault", "delay_ms", delay_ms)}
        self._json("POST", "/api/devices/fault", "handset_set_fault", body=body)

    def clear_fault(self, device: str) -> None:
        self._json("POST", "/api/devices/fault", "handset_clear_fault",
                   body={"name": _calls.text("clear_fault", "device", device), "clear": True})

    # ---- the registry ------------------------------------------------------------

    def _table(self) -> Dict[str, Any]:
        """The endpoint's method table, with the registry's roots."""
        if self._methods is None:
            self._methods = self._json("GET", "/api/methods", "handset_methods")
        return self._methods

    def _root(self, root: Root, where: str) -> str:
        table = self._table()
        index = _calls.registry_root(where, root, _calls.roots_of(table))
        return str(next(r["short"] for r in table["roots"] if int(r["index"]) == index))

    def _value(self, root: Root, key: str, name: str, function: str, read_as: Optional[str] = None) -> Dict[str, Any]:
        query = {"root": self._root(root, function), "key": _calls.text(function, "key", key),
                 "name": _calls.text(function, "name", name)}
        if read_as is not None:
            query["as"] = read_as
        answer: Dict[str, Any] = self._json("GET", "/api/registry/value", "handset_" + function, query=query)
        return answer

    def get_dword(self, root: Root, key: str, name: str) -> int:
        return int(self._value(root, key, name, "get_dword", "dword")["dword"])

    def set_dword(self, root: Root, key: str, name: str, value: int) -> None:
        self._json("PUT", "/api/registry/value", "handset_set_dword", body={
            "root": self._root(root, "set_dword"), "key": _calls.text("set_dword", "key", key),
            "name": _calls.text("set_dword", "name", name), "dword": _calls.dword("set_dword", "value", value)})

    def get_string(self, root: Root, key: str, name: str) -> str:
        # A string or an expandable string, as the drivers read it.
        return str(self._value(root, key, name, "get_string", "string")["string"])

    def get_value(self, root: Root, key: str, name: str) -> RegistryValue:
        return RegistryValue.from_json(self._value(root, key, name, "get_value"), _calls.value_fields(self._table()))

    def set_value(self, root: Root, key: str, name: str, type: int, value: PyValue) -> None:
        body: Dict[str, Any] = {"root": self._root(root, "set_value"), "key": _calls.text("set_value", "key", key),
                                "name": _calls.text("set_value", "name", name)}
        body.update(RegistryValue.of(type, value, "set_value").to_json(_calls.value_fields(self._table())))
        self._json("PUT", "/api/registry/value", "handset_set_value", body=body)

    def delete_value(self, root: Root, key: str, name: str) -> None:
        query = {"root": self._root(root, "delete_value"), "key": _calls.text("delete_value", "key", key),
                 "name": _calls.text("delete_value", "name", name)}
        self._json("DELETE", "/api/registry/value", "handset_delete_value", query=query)

    def delete_key(self, root: Root, key: str) -> None:
        query = {"root": self._root(root, "delete_key"), "key": _calls.text("delete_key", "key", key)}
        self._json("DELETE", "/api/registry/key", "handset_delete_key", query=query)

    def set_string(self, root: Root, key: str, name: str, value: str) -> None:
        self._json("PUT", "/api/registry/value", "handset_set_string", body={
            "root": self._root(root, "set_string"), "key": _calls.text("set_string", "key", key),
            "name": _calls.text("set_string", "name", name), "string": _calls.text("set_string", "value", value)})

    def registry_text(self) -> str:
        status, payload = self._endpoint.request("GET", "/api/registry")
        if status != 200:
            self._fail("GET /api/registry", status, payload, "handset_registry_text")
        return payload.decode("utf-8")

    def save(self, path: Optional[PathLike] = None) -> None:
        """Saves to the profile the handset was spawned with, at once; another
        path cannot be given to a remote handset."""
        target = _handset.profile_path("save", path, "path")
        if target is not None and (self.profile is None or os.path.abspath(target) != os.path.abspath(self.profile)):
            raise ValueError("save: a remote handset saves to its own profile (%s), not to %s" % (
                self.profile or "none", target))
        status, payload = self._endpoint.request("POST", "/api/save", body={})
        if status == 409:
            raise ValueError("save: no path to save to: the handset runs on the default profile")
        if status != 200:
            self._fail("POST /api/save", status, payload, "handset_save")

    def unsaved_changes(self) -> int:
        return int(self._state()["unsavedChanges"])

    def launch_count(self, app: str) -> int:
        launches = self._state().get("launches", {})
        return int(launches.get(_calls.text("launch_count", "app", app), 0))

    # ---- the debug output ----------------------------------------------------------

    def _follow(self) -> _Stream:
        with self._stream_lock:
            if self._stream is None:
                self._stream = _Stream(self._endpoint, self._mark)
            return self._stream

    def _mark(self, mark: str) -> None:
        self._json("POST", "/api/call", "call", body={"server": "quillonlink", "method": "DebugOutput",
                                                      "args": [mark]})

    def log(self) -> Log:
        return Log(lambda log: self._follow().open(log), lambda log: self._follow().close(log),
                   lambda log: self._follow().sync())


def connect(url: str) -> RemoteHandset:
    """The handset whose endpoint is at `url` (as handset serve prints it,
    or as HANDSET_CONTROL's host writes it on standard error)."""
    return RemoteHandset(url).start()


def spawn(profile: Optional[PathLike] = None, timeout: float = 30.0) -> RemoteHandset:
    """Starts "handset serve" in a process of its own, on `profile` or the
    default profile, and answers it once its endpoint is up."""
    path = _handset.profile_path("Handset.spawn", profile)
    timeout = _calls.seconds("Handset.spawn", "timeout", timeout)
    if path is not None and not os.path.exists(path):
        warn_profile_missing(path, stacklevel=3)
    return spawn_as(spawn_command(path), path, timeout)


def spawn_command(path: Optional[str]) -> Tuple[List[str], Dict[str, str]]:
    """The command line and the environment Handset.spawn(path) starts its
    handset with, as things are now."""
    command = _native.command()
    # --parent: the handset ends with this process, however it ends.
    # --monitor off: the test runs the keyboard monitor, as in this process.
    args = [command, "serve", "--listen", "127.0.0.1:0", "--parent", str(os.getpid()), "--monitor", "off"]
    if path is not None:
        args += ["--registry", path]
    env = dict(os.environ)
    env.pop("HANDSET_CONTROL", None)
    try:
        # The command's libraries are the package's own.
        folder = _native.lib_dir()
        env["LD_LIBRARY_PATH"] = folder + (os.pathsep + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    except _native.NotFound:
        pass
    return args, env


def spawn_as(command: Tuple[List[str], Dict[str, str]], path: Optional[str], timeout: float) -> RemoteHandset:
    """Starts a handset with spawn_command's command line and environment."""
    args, env = command
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, close_fds=True)
    assert process.stdout is not None and process.stderr is not None
    first: "queue.Queue[Optional[str]]" = queue.Queue()
    output: Deque[str] = collections.deque(maxlen=200)
    threading.Thread(target=_drain, args=(process.stdout, first, output), name="handset serve stdout",
                     daemon=True).start()
    threading.Thread(target=_drain, args=(process.stderr, None, output), name="handset serve stderr",
                     daemon=True).start()
    try:
        url = first.get(timeout=timeout)
    except queue.Empty:
        url = None
    if url is None or not url.startswith("http://"):
        _end(process)
        raise HandsetError("handset serve", process.returncode or 0, "no endpoint",
                           "%s did not print its URL: %s" % (args[0], " / ".join(
                               [url or ""] + list(output)).strip(" /") or "no output"))
    remote = RemoteHandset(url, process, path, output)
    return remote.start()


# Handset.spawn is this module's spawn.
_handset._spawner = lambda profile, timeout: spawn(profile, timeout=timeout)
