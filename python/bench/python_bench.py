"""What a call costs from Python, each figure beside its goal and the same
work done from C in the same process and the same run.

    HANDSET_LIB_DIR=build/bench/lib PYTHONPATH=python python3 python/bench/python_bench.py

The C figures come from c_calls.c, built here with the system's C compiler
($CC, or cc) and loaded into this process: the same server object, the same
libraries, in batches interleaved with the Python ones so that a busy
machine slows both alike; each figure is the median of its batches.
"""

import argparse
import ctypes
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable, List, Optional, Tuple

import handset
from handset import _debug, _native
from handset._spares import SpawnAhead

HERE = os.path.dirname(os.path.abspath(__file__))


def build_c_side(folder: str) -> Optional[ctypes.CDLL]:
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    library = os.path.join(folder, "c_calls.so")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", library, os.path.join(HERE, "c_calls.c")],
                   check=True)
    lib = ctypes.CDLL(library)
    for name, args in (("bench_query_dword", [ctypes.c_void_p, ctypes.c_int, ctypes.c_long]),
                       ("bench_get_sensor", [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_long]),
                       ("bench_start_stop", [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long])):
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = ctypes.c_double
    return lib


def per_call_ns(fn: Callable[[], object], calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - start) / calls


def interleaved(python: Callable[[], float], c: Optional[Callable[[], float]], rounds: int) -> Tuple[float, float]:
    """Medians of `rounds` batches of each, taken in turn."""
    py: List[float] = []
    native: List[float] = []
    for _ in range(rounds):
        py.append(python())
        if c is not None:
            native.append(c())
    return statistics.median(py), (statistics.median(native) if native else float("nan"))


def slot(obj: Any, name: str) -> int:
    index: int = obj.methods().index(name)
    return 3 + index


def address(fn: object) -> int:
    value = ctypes.cast(fn, ctypes.c_void_p).value  # type: ignore[arg-type]
    assert value is not None
    return value


def line(name: str, value: float, unit: str, goal: float, c_text: str) -> None:
    met = "met" if value <= goal else "NOT MET"
    print("   %-36s %8.2f %-3s  goal <= %-6g %-8s %s" % (name, value, unit, goal, met, c_text))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved batches of each figure")
    parser.add_argument("--calls", type=int, default=20000, help="calls in one batch")
    args = parser.parse_args()
    calls, rounds = args.calls, args.rounds

    with tempfile.TemporaryDirectory() as folder:
        c_side = build_c_side(folder)
        hub_sink = _debug.hub._sink
        set_sink = _native.platform().ceplat_set_debug_sink

        with handset.Handset() as phone, phone.quillonlink() as ql, phone.hivegate() as hg:
            query = hg.QueryDriverDword

            def c_query_dword() -> float:
                assert c_side is not None
                ns: float = c_side.bench_query_dword(hg._this, slot(hg, "QueryDriverDword"), calls)
                return ns

            py_query, c_query = interleaved(lambda: per_call_ns(query, calls), c_query_dword if c_side else None,
                                            rounds)

            def in_log() -> float:
                with phone.log() as log:
                    ns = per_call_ns(lambda: ql.GetSensor(1), calls // 4)
                assert len(log) >= calls // 4, "GetSensor wrote no debug line"
                return ns

            def c_get_sensor() -> float:
                assert c_side is not None
                ns: float = c_side.bench_get_sensor(ql._this, slot(ql, "GetSensor"), address(set_sink), calls)
                set_sink(hub_sink, None)
                return ns

            py_sensor, c_sensor = interleaved(in_log, c_get_sensor if c_side else None, rounds)

        lib = _native.handset()

        def py_start_stop() -> float:
            start = time.perf_counter_ns()
            for _ in range(20):
                handset.Handset().start().stop()
            return (time.perf_counter_ns() - start) / 20

        def c_start_stop() -> float:
            assert c_side is not None
            ns: float = c_side.bench_start_stop(address(lib.handset_start), address(lib.handset_stop), 20)
            return ns

        py_cycle, c_cycle = interleaved(py_start_stop, c_start_stop if c_side else None, max(5, rounds // 3))

    # Through a spawned handset's endpoint, one thread: a remote call, beside
    # the same request made with the standard library's HTTP client (what
    # the package used before its own); and what the fixture's spawned
    # handset costs a test (start, log, stop), started ahead as the fixture
    # starts it, beside one spawned when the test begins.
    remote_calls: int = max(1000, calls // 2)
    with handset.Handset.spawn() as remote, remote.hivegate() as rhg:
        rhg.QueryDriverDword()
        endpoint = remote._endpoint
        body = json.dumps({"server": "hivegate", "method": "QueryDriverDword", "args": []}).encode()
        headers = dict(endpoint.headers(), **{"Content-Type": "application/json"})
        library = http.client.HTTPConnection(endpoint.host, endpoint.port, timeout=30)

        def py_remote_batch() -> float:
            start = time.perf_counter_ns()
            for _ in range(remote_calls):
                rhg.QueryDriverDword()
            return (time.perf_counter_ns() - start) / remote_calls

        def library_batch() -> float:
            start = time.perf_counter_ns()
            for _ in range(remote_calls):
                library.request("POST", "/api/call", body=body, headers=headers)
                answer = library.getresponse()
                json.loads(answer.read())
            return (time.perf_counter_ns() - start) / remote_calls

        py_remote, library_remote = interleaved(py_remote_batch, library_batch, 3)
        library.close()

    spares = SpawnAhead()

    def one_test(take: Callable[[], Any]) -> Callable[[], float]:
        def batch() -> float:
            start = time.perf_counter_ns()
            for _ in range(5):
                with take() as phone, phone.log():
                    pass
            return (time.perf_counter_ns() - start) / 5
        return batch

    py_spawned, py_spawned_now = interleaved(one_test(spares.take), one_test(handset.Handset.spawn), 5)
    spares.close()

    load = os.getloadavg()[0]
    print("\nPython (%d cores, load average %.2f%s; libraries from %s)" % (
        os.cpu_count() or 0, load, ", above 1: figures may be high" if load > 1 else "", _native.lib_dir()))
    line("QueryDriverDword per call", py_query / 1000, "us", 2.0, "(C %.0f ns)" % c_query)
    line("QueryDriverDword, Python / C", py_query / c_query, "x", 40, "(%.0f ns / %.0f ns)" % (py_query, c_query))
    line("GetSensor inside log()", py_sensor / 1000, "us", 8.0, "(C %.0f ns, lines discarded)" % c_sensor)
    line("Handset() start + stop", py_cycle / 1e6, "ms", 3.0, "(C handset_start + handset_stop %.2f ms)" % (
        c_cycle / 1e6))
    line("QueryDriverDword, spawned handset", py_remote / 1000, "us", 100.0,
         "(%d calls, one thread; http.client %.0f us)" % (remote_calls, library_remote / 1000))
    line("spawned handset per test", py_spawned / 1e6, "ms", 10.0,
         "(started ahead, log, stop; spawned in the test %.1f ms)" % (py_spawned_now / 1e6))
    if c_side is None:
        print("   (no C compiler: the C figures are missing; set CC)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
