"""The package's build backend, written with the standard library alone, so
that `pip install ./python` works offline with any Python 3.9+, whatever
the interpreter has installed besides (no setuptools, no wheel).

A wheel is a zip file: the package's files, and a NAME-VERSION.dist-info
folder with METADATA, WHEEL, entry_points.txt and RECORD (each file's
SHA-256 and size). An installation from a built checkout copies the build's
native libraries and the handset command into the package (handset/lib/,
handset/bin/), where the installed package looks for them first after the
environment, records the build it copied (handset/lib/build.json) and
writes the servers' typed interfaces from that build's method table
(handset/_interfaces.pyi). Which build:

- $HANDSET_LIB_DIR (the folder of the libraries) and $HANDSET_COMMAND when
  set; or $HANDSET_BUILD_DIR, a CMake build folder (its lib/ and
  bin/handset);
- otherwise the checkout's build/release/ (the optimised build that
  `./dev release` makes), and only without it build/default/ (the test
  suite's Debug build, said on standard error).

pip's `--config-settings build=PATH` names a build folder as
$HANDSET_BUILD_DIR does. A package built without any finds the libraries at
run time, as an editable one does (a .pth file puts the package's folder on
the path). build_sdist packs the sources with PKG-INFO.
"""

import base64
import hashlib
import io
import json
import os
import re
import stat
import sys
import sysconfig
import tarfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
CHECKOUT_BUILD = os.path.join(SOURCE, "..", "build")
LIBRARIES = ("libceplatform.so", "libhandset.so", "libquillonlink.so", "libhivegate.so")
PACKAGE = "handset"
# The metadata's form; the wheel's.
METADATA_VERSION = "2.1"
WHEEL_VERSION = "1.0"
# A fixed time for the archives' entries, so that the same files make the
# same archive (zip cannot hold a time before 1980).
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


# ---- pyproject.toml -------------------------------------------------------


def _toml_value(text, where):
    """A value of the TOML this project's pyproject.toml uses: a basic
    string, an array of them, an inline table of strings, or a boolean."""
    text = text.strip()
    if text in ("true", "false"):
        return text == "true"
    if text.startswith('"'):
        value, rest = _toml_string(text, where)
        if rest.strip():
            raise ValueError("pyproject.toml: %s: text after a string: %r" % (where, rest))
        return value
    if text.startswith("[") and text.endswith("]"):
        items, body = [], text[1:-1].strip()
        while body:
            value, body = _toml_string(body, where)
            items.append(value)
            body = body.strip()
            if body.startswith(","):
                body = body[1:].strip()
            elif body:
                raise ValueError("pyproject.toml: %s: bad array" % where)
        return items
    if text.startswith("{") and text.endswith("}"):
        table = {}
        for part in filter(None, (p.strip() for p in text[1:-1].split(","))):
            key, _, value = part.partition("=")
            table[key.strip()] = _toml_value(value, where)
        return table
    raise ValueError("pyproject.toml: %s: a value this backend does not read: %r" % (where, text))


def _toml_string(text, where):
    match = re.match(r'"((?:[^"\\]|\\.)*)"', text)
    if not match:
        raise ValueError("pyproject.toml: %s: bad string %r" % (where, text))
    return json.loads('"%s"' % match.group(1)), text[match.end():]


def pyproject(path=None):
    """The tables of pyproject.toml: tomllib's reading where the interpreter
    has it (3.11 on), otherwise the subset above, which the tests hold to it."""
    path = path or os.path.join(SOURCE, "pyproject.toml")
    try:
        import tomllib
    except ImportError:
        tomllib = None
    if tomllib is not None:
        with open(path, "rb") as f:
            return tomllib.load(f)
    tables, current = {}, None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = tables
                for part in re.findall(r'"[^"]*"|[^.\[\]]+', line.strip("[]")):
                    current = current.setdefault(part.strip().strip('"'), {})
                continue
            key, _, value = line.partition("=")
            key = key.strip().strip('"')
            (current if current is not None else tables)[key] = _toml_value(value, "line %d" % number)
    return tables


def _version():
    text = open(os.path.join(SOURCE, PACKAGE, "_version.py"), encoding="utf-8").read()
    match = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    if not match:
        raise ValueError("handset/_version.py holds no __version__")
    return match.group(1)


def project():
    table = dict(pyproject()["project"])
    if "version" in table.get("dynamic", []):
        table["version"] = _version()
    return table


def _dist_name(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def metadata(meta):
    """METADATA (and PKG-INFO) for the [project] table."""
    lines = ["Metadata-Version: " + METADATA_VERSION, "Name: " + meta["name"], "Version: " + meta["version"]]
    if meta.get("description"):
        lines.append("Summary: " + meta["description"])
    if meta.get("requires-python"):
        lines.append("Requires-Python: " + meta["requires-python"])
    license_ = meta.get("license")
    if isinstance(license_, dict) and license_.get("text"):
        lines.append("License: " + license_["text"])
    for classifier in meta.get("classifiers", []):
        lines.append("Classifier: " + classifier)
    for requirement in meta.get("dependencies", []):
        lines.append("Requires-Dist: " + requirement)
    body = ""
    readme = meta.get("readme")
    if isinstance(readme, str):
        lines.append("Description-Content-Type: " + ("text/markdown" if readme.endswith(".md") else "text/plain"))
        with open(os.path.join(SOURCE, readme), encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


def entry_points(meta):
    out = []
    for group, entries in sorted(meta.get("entry-points", {}).items()):
        out.append("[%s]" % group)
        out += ["%s = %s" % item for item in sorted(entries.items())]
        out.append("")
    scripts = meta.get("scripts", {})
    if scripts:
        out += ["[console_scripts]"] + ["%s = %s" % item for item in sorted(scripts.items())] + [""]
    return "\n".join(out)


# ---- the build the wheel carries --------------------------------------------


def _build_type(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or None
    except OSError:
        pass
    return None


def natives(config_settings=None):
    """The build to carry: {"lib_dir", "command", "build_type", "build_dir"},
    or None when no build holds all the libraries."""
    settings = config_settings or {}
    lib_dir = os.environ.get("HANDSET_LIB_DIR")
    command = os.environ.get("HANDSET_COMMAND")
    build_dir = settings.get("build") or os.environ.get("HANDSET_BUILD_DIR")
    if lib_dir:
        build_dir = os.path.dirname(os.path.abspath(lib_dir))
    elif build_dir:
        lib_dir = os.path.join(build_dir, "lib")
    else:
        for preset in ("release", "default"):
            candidate = os.path.join(CHECKOUT_BUILD, preset)
            if all(os.path.isfile(os.path.join(candidate, "lib", name)) for name in LIBRARIES):
                build_dir, lib_dir = candidate, os.path.join(candidate, "lib")
                break
        else:
            return None
    if not all(os.path.isfile(os.path.join(lib_dir, name)) for name in LIBRARIES):
        if os.environ.get("HANDSET_LIB_DIR") or settings.get("build") or os.environ.get("HANDSET_BUILD_DIR"):
            raise FileNotFoundError("handset: %s does not hold %s: build first, or name another build" % (
                lib_dir, ", ".join(LIBRARIES)))
        return None
    command = command or os.path.join(build_dir, "bin", "handset")
    return {"lib_dir": os.path.abspath(lib_dir), "build_dir": os.path.abspath(build_dir),
            "command": os.path.abspath(command) if os.path.isfile(command) else None,
            "build_type": _build_type(build_dir)}


def _say(text):
    sys.stderr.write("handset: %s\n" % text)


# ---- the archive ------------------------------------------------------------


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.records = []

    def add(self, name, data, executable=False):
        info = zipfile.ZipInfo(name, FIXED_TIME)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = ((0o755 if executable else 0o644) | stat.S_IFREG) << 16
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        self.records.append("%s,sha256=%s,%d" % (_csv(name), digest, len(data)))

    def add_file(self, name, path):
        with open(path, "rb") as f:
            data = f.read()
        self.add(name, data, executable=bool(os.stat(path).st_mode & stat.S_IXUSR))

    def close(self, record_name):
        self.records.append("%s,," % _csv(record_name))
        self.zip.writestr(zipfile.ZipInfo(record_name, FIXED_TIME), "\n".join(self.records) + "\n")
        self.zip.close()


def _csv(name):
    return '"%s"' % name.replace('"', '""') if any(c in name for c in ',"\n') else name


def _tag(native):
    if not native:
        return "py3-none-any"
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return "py3-none-%s" % platform


def _package_files():
    """(path inside the wheel, path on disk) of the package's own files."""
    folder = os.path.join(SOURCE, PACKAGE)
    out = []
    for name in sorted(os.listdir(folder)):
        if name.endswith((".py", ".pyi")) or name == "py.typed":
            out.append(("%s/%s" % (PACKAGE, name), os.path.join(folder, name)))
    return out


def _interfaces(lib_dir):
    sys.path.insert(0, HERE)
    try:
        import interfaces
    finally:
        sys.path.remove(HERE)
    return interfaces.stub(interfaces.table_of(lib_dir))


def _dist_info(meta, wheel, tag, native):
    name = "%s-%s.dist-info" % (_dist_name(meta["name"]), meta["version"])
    wheel.add(name + "/METADATA", metadata(meta).encode("utf-8"))
    wheel.add(name + "/WHEEL", ("Wheel-Version: %s\nGenerator: handset build_support\nRoot-Is-Purelib: %s\n"
                                "Tag: %s\n" % (WHEEL_VERSION, "false" if native else "true", tag)).encode("utf-8"))
    points = entry_points(meta)
    if points:
        wheel.add(name + "/entry_points.txt", points.encode("utf-8"))
    return name


def _wheel_name(meta, tag):
    return "%s-%s-%s.whl" % (_dist_name(meta["name"]), meta["version"], tag)


# ---- the hooks (PEP 517, PEP 660) -----------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    meta = project()
    native = natives(config_settings)
    tag = _tag(native)
    path = os.path.join(wheel_directory, _wheel_name(meta, tag))
    wheel = _Wheel(path)
    generated = None
    if native is None:
        _say("no built libraries found (build first, or set HANDSET_BUILD_DIR or HANDSET_LIB_DIR); the package "
             "will look for them at run time")
    else:
        kind = native["build_type"] or "of an unknown type"
        if kind != "Release":
            _say("carrying a %s build (%s): ./dev release makes the optimised one, which is taken when it is "
                 "there" % (kind, native["build_dir"]))
        else:
            _say("carrying the Release build of %s" % native["build_dir"])
        for library in LIBRARIES:
            wheel.add_file("%s/lib/%s" % (PACKAGE, library), os.path.join(native["lib_dir"], library))
        if native["command"]:
            wheel.add_file("%s/bin/handset" % PACKAGE, native["command"])
        record = {"build_type": native["build_type"], "build_dir": native["build_dir"],
                  "command": bool(native["command"]), "version": meta["version"]}
        wheel.add("%s/lib/build.json" % PACKAGE, (json.dumps(record, indent=1, sort_keys=True) + "\n").encode())
        generated = _interfaces(native["lib_dir"])
        wheel.add("%s/_interfaces.pyi" % PACKAGE, generated.encode("utf-8"))
    for inside, source in _package_files():
        if generated is not None and inside.endswith("/_interfaces.pyi"):
            continue
        wheel.add_file(inside, source)
    wheel.close(_dist_info(meta, wheel, tag, native is not None) + "/RECORD")
    return os.path.basename(path)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding only a .pth file that puts the sources' folder on the
    path: the package is used where it lies, with the checkout's build."""
    meta = project()
    tag = _tag(None)
    path = os.path.join(wheel_directory, _wheel_name(meta, tag))
    wheel = _Wheel(path)
    wheel.add("__editable__.%s.pth" % _dist_name(meta["name"]), (SOURCE + "\n").encode("utf-8"))
    wheel.close(_dist_info(meta, wheel, tag, False) + "/RECORD")
    return os.path.basename(path)


def build_sdist(sdist_directory, config_settings=None):
    meta = project()
    base = "%s-%s" % (_dist_name(meta["name"]), meta["version"])
    path = os.path.join(sdist_directory, base + ".tar.gz")
    skip = {"build", "__pycache__", "lib", "bin"}
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data, mode=0o644):
            info = tarfile.TarInfo("%s/%s" % (base, name))
            info.size, info.mode, info.mtime = len(data), mode, time.mktime(FIXED_TIME + (0, 0, -1))
            tar.addfile(info, io.BytesIO(data))

        add("PKG-INFO", metadata(meta).encode("utf-8"))
        for top, dirs, files in os.walk(SOURCE):
            dirs[:] = sorted(d for d in dirs if d not in skip and not d.endswith(".egg-info") and d[0] != ".")
            for name in sorted(files):
                if name.endswith((".pyc", ".so")) or name == "_interfaces.pyi":
                    continue
                full = os.path.join(top, name)
                with open(full, "rb") as f:
                    add(os.path.relpath(full, SOURCE).replace(os.sep, "/"), f.read())
    return os.path.basename(path)
