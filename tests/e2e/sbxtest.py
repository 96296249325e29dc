"""Helpers for black-box tests of the built programs, natively and under Wine.

CTest sets SBX_BIN (the bin folder), SBX_TARGET (native or windows), SBX_WINE (the Wine
wrapper that pins the build's private prefix) and SBX_BUILD (the build folder).
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("SBX_BIN", "")
TARGET = os.environ.get("SBX_TARGET", "native")
WINE = os.environ.get("SBX_WINE", "wine")
BUILD = os.environ.get("SBX_BUILD", "")
WINDOWS = TARGET == "windows"
EXE = os.path.join(BIN, "orvanesandbox.exe" if WINDOWS else "orvanesandbox")


def program_argv(args, exe=EXE):
    """The argv that runs the program with these arguments on this target."""
    return ([WINE, exe] if WINDOWS else [exe]) + list(args)


def full_env(env):
    """The test's environment with env's variables added (or, with value None, removed)."""
    full = dict(os.environ)
    for k, v in (env or {}).items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    return full


def run(args, env=None, input=None, timeout=60, cwd=None, exe=EXE, wrap=None):
    """Runs the program to its end; returns CompletedProcess with bytes stdout/stderr.

    env: extra variables added to (or, with value None, removed from) the test's environment.
    wrap: turns the program's argv into the argv actually run (a namespace tool in front).
    """
    argv = program_argv(args, exe)
    if wrap:
        argv = wrap(argv)
    return subprocess.run(argv, env=full_env(env), input=input, capture_output=True,
                          timeout=timeout, cwd=cwd, stdin=None if input is not None else subprocess.DEVNULL)


_kernel = []


def kernel_enforcement():
    """How this build confines a command's network by the kernel here: "bwrap", "unshare", or
    None (Windows, or no namespace can be made). Asked of the program's own preflight run."""
    if not _kernel:
        name = None
        if not WINDOWS:
            folder = tempfile.mkdtemp(prefix="sbx-kernel-")
            try:
                policy = os.path.join(folder, "p.json")
                with open(policy, "w") as f:
                    f.write('{"sandbox":{"type":"workspace_readwrite","cwd":"%s",'
                            '"networkAccess":false},"networkPolicyStrict":false}' % folder)
                p = run(["--policy", policy, "--preflight-only", "--", "true"])
                prefix = b"sandbox: network enforcement available: kernel network namespace ("
                for line in p.stderr.splitlines():
                    if line.startswith(prefix):
                        name = line[len(prefix):-1].decode()
            finally:
                shutil.rmtree(folder, True)
        _kernel.append(name)
    return _kernel[0]


def enforcement_line(name):
    """The preflight run's line for a kernel enforcement by this tool."""
    return b"sandbox: network enforcement available: kernel network namespace (%s)\n" % name.encode()


def wait_until(predicate, seconds):
    """Polls predicate until it holds or the seconds run out; returns its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def to_windows_path(path):
    """The Wine-side path of a host path (drive Z: maps the host's root)."""
    if not WINDOWS:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def exit_code(proc):
    """The exit status as Windows reports it: an unsigned 32-bit value (Wine passes it on)."""
    return proc.returncode & 0xFFFFFFFF if WINDOWS else proc.returncode


def dead_port(test):
    """A loopback port that refuses every connection for the rest of the test. A port bound
    and given back at once is free for anyone to take, and under load something else sometimes
    listens there by the time the proxy connects; this one stays bound, never listening and
    without SO_REUSEADDR, so that no other socket can bind it until the test ends."""
    holder = socket.socket()
    test.addCleanup(holder.close)
    holder.bind(("127.0.0.1", 0))
    return holder.getsockname()[1]


class TempDirTestCase(unittest.TestCase):
    """A test case with a fresh temporary folder per test (self.tmp)."""

    def setUp(self):
        base = os.path.join(BUILD, "e2e-tmp") if BUILD else None
        if base:
            os.makedirs(base, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="sbx-", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(path, mode) as f:
            f.write(data)
        return path
