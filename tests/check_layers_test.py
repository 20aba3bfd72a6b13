#!/usr/bin/env python3
"""The layer check's rules on a small tree of its own: one file including
one header, each case a row. A row that passes where it should fail is a
rule that let a layer reach into another's private headers."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# (the including file, the header it includes, whether the check lets it)
CASES = [
    # The endpoint reaches the handset through its public headers alone.
    ("control/api.cpp", "handset/include/handset_running.h", True),
    ("control/api.cpp", "handset/include/handset.h", True),
    ("control/api.cpp", "handset/src/running.h", False),
    ("control/state_json.h", "handset/src/registry.h", False),
    ("control/api.cpp", "platform/src/internal.h", False),
    # The hosts too.
    ("host/src/ctl.cpp", "handset/include/handset_value_fields.h", True),
    ("host/src/ctl.cpp", "handset/src/drivers.h", False),
    ("windows/client.cpp", "handset/src/registry.h", False),
    # The call library is beside the handset: not even its public headers.
    ("calls/src/script_api.cpp", "handset/include/handset.h", False),
    ("calls/src/script_api.cpp", "calls/include/server_calls.h", True),
    # The handset itself, and the tests, benchmarks and fuzz targets that
    # reach into it.
    ("handset/src/c_api_registry.cpp", "handset/src/running.h", True),
    ("handset/include/handset_running.h", "handset/src/registry.h", True),
    ("tests/snapshot_test.cpp", "handset/src/snapshot.h", True),
    ("bench/bench_main.cpp", "handset/src/registry.h", True),
    ("fuzz/fuzz_regfile.cpp", "handset/src/registry.h", True),
    ("fuzz/fuzz_control.cpp", "control/api.h", True),
    # Nothing below reaches up.
    ("handset/src/drivers.cpp", "control/api.h", False),
]


class LayerRulesTest(unittest.TestCase):
    def test_each_include_is_let_or_refused_by_its_rule(self):
        for including, header, allowed in CASES:
            with self.subTest(including=including, header=header), tempfile.TemporaryDirectory() as root:
                for path, text in ((header, "// a header\n"),
                                   (including, '#include "%s"\n' % os.path.basename(header))):
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "a", encoding="utf-8") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                if allowed:
                    self.assertEqual(run.returncode, 0, run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn("%s: includes %s" % (including, header), run.stdout)


if __name__ == "__main__":
    unittest.main()
