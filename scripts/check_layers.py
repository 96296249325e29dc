#!/usr/bin/env python3
"""The layer rule, checked on the includes of every source under sandbox/src.

Each folder of sandbox/src is one layer and one CMake target; a layer includes its own
headers and those of the layers below it, never one above or beside it:

    common    <- core, platform
    core      <- log, proxy/*, launcher      (pure: no OS header, no Asio or Beast)
    platform  <- log, proxy/server, proxy/process, launcher
    log       <- proxy/server, proxy/process
    proxy/wire <- proxy/server <- proxy/process   (wire: pure, Beast message types only)
    proxy/*, launcher <- main

The proxy's folders are layers of their own; its root holds no sources.

Besides, the host difference stays in the platform layer: no "_WIN32" test outside it. The
folders that use the layers from outside (tests, benchmarks, fuzz harnesses) go through
the platform interface too: no "_WIN32" test, no OS header, no header of one platform side.

Under both deliverables lies the header-only base (base/orvane): it includes only itself, and
an OS header only in a host's folder (orvane/posix, orvane/win32). The process-list module
(proclist) includes no header of the sandbox's layers, only the base's, and keeps its OS
headers in its hosts' folders (posix/, win32/) too, with no "_WIN32" test.
Usage: check_layers.py SANDBOX_SRC_DIR [USER_DIR...] [--base BASE_DIR] [--module MODULE_DIR].
Prints each breach and exits 1 when there is one.
"""
import re
import sys
from pathlib import Path

ALLOWED = {
    "common": {"common"},
    "core": {"common", "core"},
    "platform": {"common", "platform"},
    "log": {"common", "core", "platform", "log"},
    "proxy/wire": {"common", "core", "proxy/wire"},
    "proxy/server": {"common", "core", "platform", "log", "proxy/wire", "proxy/server"},
    "proxy/process": {"common", "core", "platform", "log", "proxy/wire", "proxy/server",
                      "proxy/process"},
    "launcher": {"common", "core", "platform", "launcher"},
    "main": {"common", "core", "platform", "log", "proxy/wire", "proxy/server", "proxy/process",
             "launcher", "main"},
}
# Folders whose subfolders are the layers.
SPLIT = {"proxy"}
# Layers that must build without the OS or the network library: the standard library,
# Boost.JSON and their own layers only.
PURE = {"common", "core", "proxy/wire"}
# What of Boost each pure layer may include: JSON everywhere; the proxy's wire side also the HTTP
# message types and Boost.URL, but nothing that reads or writes a stream.
PURE_BOOST = {
    "common": ("boost/json",),
    "core": ("boost/json",),
    "proxy/wire": ("boost/json", "boost/url", "boost/system/error_code.hpp",
                   "boost/beast/http/buffer_body.hpp", "boost/beast/http/empty_body.hpp",
                   "boost/beast/http/error.hpp", "boost/beast/http/field.hpp",
                   "boost/beast/http/fields.hpp", "boost/beast/http/message.hpp",
                   "boost/beast/http/rfc7230.hpp", "boost/beast/http/status.hpp",
                   "boost/beast/http/string_body.hpp", "boost/beast/http/verb.hpp"),
}


def layer_of(parts):
    """The layer of a path (relative to src, or an include name split at "/")."""
    if parts[0] in SPLIT and len(parts) > 2:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]
OS_HEADER = re.compile(
    r"^(windows|winsock2|ws2tcpip|mswsock|shellapi|shlobj|bcrypt|io|process|direct|"
    r"unistd|fcntl|spawn|signal|poll|netdb|dirent|pwd|grp|dlfcn|termios|"
    r"(sys|arpa|netinet|linux|net)/.*)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
HOST_TEST = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b_WIN32\b")


def breaches(src: Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".inc"}:
            continue
        rel = path.relative_to(src)
        layer = layer_of(rel.parts)
        if layer not in ALLOWED:
            yield f"{rel}: folder {layer}/ is no known layer"
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{rel}:{n}"
            if layer != "platform" and HOST_TEST.match(line):
                yield f"{where}: tests for _WIN32 outside the platform layer"
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            if quoted:
                top = layer_of(name.split("/"))
                if "/" in name and top in ALLOWED and top not in ALLOWED[layer]:
                    yield f"{where}: {layer} includes {name} ({top} is not below it)"
                elif "/" in name and top in SPLIT:
                    yield f"{where}: {layer} includes {name} (no layer: {top}/ has no sources)"
                elif layer in PURE and name.startswith(("orvane/posix/", "orvane/win32/")):
                    yield f"{where}: {layer} includes {name}, a host's side of the base"
            elif layer in PURE:
                if name.startswith("boost/") and not name.startswith(PURE_BOOST[layer]):
                    yield f"{where}: {layer} includes <{name}> (not among its Boost headers)"
                elif OS_HEADER.match(name):
                    yield f"{where}: {layer} includes the OS header <{name}>"


def source_lines(folder: Path):
    """(path, line number, line) of every C++ source and header under the folder."""
    for path in sorted(folder.rglob("*")):
        if path.suffix in {".cpp", ".hpp", ".h"} and "node_modules" not in path.parts:
            for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                yield path, n, line


ONE_SIDE = ("platform/win32/", "platform/posix/", "orvane/win32/", "orvane/posix/")


def user_breaches(folder: Path):
    for path, n, line in source_lines(folder):
        where = f"{path}:{n}"
        if HOST_TEST.match(line):
            yield f"{where}: tests for _WIN32 outside the platform layer"
        m = INCLUDE.match(line)
        if not m:
            continue
        name = m.group(2)
        if name.startswith(ONE_SIDE):
            yield f"{where}: includes {name}, a header of one platform side"
        elif m.group(1) == "<" and OS_HEADER.match(name):
            yield f"{where}: includes the OS header <{name}>"


HOST_FOLDERS = {"posix", "win32"}


def host_side_breaches(folder: Path, own_tops: set, name: str):
    """The base's or the module's breaches: OS headers outside a host's folder, _WIN32
    tests, and includes of quoted headers outside `own_tops` that name a sandbox layer."""
    for path, n, line in source_lines(folder):
        rel = path.relative_to(folder)
        where = f"{name}/{rel}:{n}"
        if HOST_TEST.match(line):
            yield f"{where}: tests for _WIN32 (a host's folder holds its side)"
        m = INCLUDE.match(line)
        if not m:
            continue
        quoted, header = m.group(1) == '"', m.group(2)
        top = layer_of(header.split("/"))
        if quoted and "/" in header and (top in ALLOWED or top in SPLIT):
            yield f"{where}: includes {header}, a header of the sandbox's {top} layer"
        elif quoted and own_tops and top not in own_tops:
            yield f"{where}: includes {header}, outside {name}"
        elif not quoted and OS_HEADER.match(header) and not HOST_FOLDERS & set(rel.parts[:-1]):
            yield f"{where}: includes the OS header <{header}> outside a host's folder"


def main() -> int:
    args = sys.argv[1:]
    extra = {}
    for option in ("--base", "--module"):
        if option in args:
            i = args.index(option)
            if i + 1 >= len(args):
                print(__doc__, file=sys.stderr)
                return 2
            extra[option] = Path(args[i + 1])
            del args[i:i + 2]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    found = list(breaches(Path(args[0])))
    for folder in args[1:]:
        found += user_breaches(Path(folder))
    if "--base" in extra:
        found += host_side_breaches(extra["--base"], {"orvane"}, "base")
    if "--module" in extra:
        found += host_side_breaches(extra["--module"], set(), "proclist")
    for b in found:
        print(b)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
