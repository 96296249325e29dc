#!/usr/bin/env python3
"""The layer rule, checked on the includes of every source under sandbox/src.

Each folder of sandbox/src is one layer and one CMake target; a layer includes its own
headers and those of the layers below it, never one above or beside it:

    common    <- core, platform
    core      <- log, proxy, launcher        (pure: no OS header, no Asio or Beast)
    platform  <- log, proxy, launcher
    log       <- proxy
    proxy, launcher <- main

Besides, the host difference stays in the platform layer: no "_WIN32" test outside it. The
folders that use the layers from outside (tests, benchmarks, fuzz harnesses) go through
the platform interface too: no "_WIN32" test, no OS header, no header of one platform side.
Usage: check_layers.py SANDBOX_SRC_DIR [USER_DIR...]. Prints each breach and exits 1 when
there is one.
"""
import re
import sys
from pathlib import Path

ALLOWED = {
    "common": {"common"},
    "core": {"common", "core"},
    "platform": {"common", "platform"},
    "log": {"common", "core", "platform", "log"},
    "proxy": {"common", "core", "platform", "log", "proxy"},
    "launcher": {"common", "core", "platform", "launcher"},
    "main": {"common", "core", "platform", "log", "proxy", "launcher", "main"},
}
# Layers that must build without the OS or the network library: the standard library,
# Boost.JSON and their own layers only.
PURE = {"common", "core"}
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
        layer = rel.parts[0]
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
                top = name.split("/", 1)[0]
                if "/" in name and top in ALLOWED and top not in ALLOWED[layer]:
                    yield f"{where}: {layer} includes {name} ({top} is not below it)"
            elif layer in PURE:
                if name.startswith("boost/") and not name.startswith("boost/json"):
                    yield f"{where}: {layer} includes <{name}> (Boost.JSON only)"
                elif OS_HEADER.match(name):
                    yield f"{where}: {layer} includes the OS header <{name}>"


def user_breaches(folder: Path):
    for path in sorted(folder.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h"}:
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{path}:{n}"
            if HOST_TEST.match(line):
                yield f"{where}: tests for _WIN32 outside the platform layer"
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(2)
            if name.startswith(("platform/win32/", "platform/posix/")):
                yield f"{where}: includes {name}, a header of one platform side"
            elif m.group(1) == "<" and OS_HEADER.match(name):
                yield f"{where}: includes the OS header <{name}>"


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = list(breaches(Path(sys.argv[1])))
    for folder in sys.argv[2:]:
        found += user_breaches(Path(folder))
    for b in found:
        print(b)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
