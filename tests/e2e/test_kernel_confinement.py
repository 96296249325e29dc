"""Kernel-enforced confinement on Linux: Proxy and Deny runs start the command in new user,
network and PID namespaces, holding only loopback. In Proxy mode the proxy serves listeners
bound inside the command's namespace and handed over to it; it listens nowhere else.

The run makes its namespaces with clone(2) whatever is installed: tests run with bwrap present
and hidden (a bind mount over it in a private mount namespace), and, where they try what a
hostile command would, as root and as an unprivileged user. "No namespace possible" is made
real, not faked: the run started in a user namespace with no ids mapped, where the kernel
refuses a new user namespace."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from runhelp import RunTestCase
from sbxtest import TempDirTestCase
from sbxtest import EXE, WINDOWS, exit_code, full_env, kernel_enforcement, run, wait_until
from test_run_proxy import Origin

CURL = shutil.which("curl")
BWRAP = shutil.which("bwrap")
UNSHARE = shutil.which("unshare")
PYTHON = shutil.which("python3")


def can_hide_bwrap():
    """Whether a private mount namespace can be made here (root, as in CI)."""
    if UNSHARE is None or os.geteuid() != 0:
        return False
    return subprocess.run([UNSHARE, "-m", "true"], capture_output=True).returncode == 0


def hidden_bwrap(argv):
    """argv run with bwrap covered by /dev/null (not a program any more) in a mount namespace
    of its own: the run has to make its namespace with unshare(2)."""
    if BWRAP is None:
        return argv
    return [UNSHARE, "-m", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', BWRAP] + argv


def no_namespace(argv):
    """argv run where no network namespace can be made: a user namespace without id mappings,
    in which the kernel refuses a new user namespace."""
    return [UNSHARE, "--user"] + argv


def host_origin(body):
    """An origin on the host's 127.0.0.1 whose port no listener inside a run's namespace can
    have. The proxy's listeners there take ports from the namespace's ephemeral range, which
    a new namespace starts as 32768-60999; an origin on a port the host chose from the same
    range is, now and then, the proxy's port inside too, and a child's raw connect then
    reaches the proxy instead of a refusal."""
    for port in range(32767, 1024, -1):
        try:
            return Origin("127.0.0.1", body, port=port)
        except OSError:
            continue
    raise RuntimeError("no free port below the ephemeral range")


WAYS = ["bwrap hidden"] + (["bwrap present"] if BWRAP else [])
SETPRIV = shutil.which("setpriv")
NOBODY = 65534
# The system's python: a user's own may live where nobody may read.
SYSTEM_PYTHON = "/usr/bin/python3"


def contexts():
    """(who, bwrap) for every context a hostile command is tried in that can be made here:
    root, root without CAP_SYS_ADMIN (as in many containers), and an unprivileged user."""
    found = []
    for who in ("root", "root without CAP_SYS_ADMIN", "nobody"):
        if os.geteuid() != 0 or (who != "root" and SETPRIV is None):
            continue
        for way in WAYS:
            if way == "bwrap hidden" and BWRAP is not None and not can_hide_bwrap():
                continue
            if who == "root without CAP_SYS_ADMIN" and way == "bwrap hidden":
                continue  # bwrap plays no part in the run: one way is enough
            found.append((who, way))
    return found


def in_context(who, way):
    """The wrap that runs the program as `who`, with bwrap as `way` says."""
    def wrap(argv):
        if who == "nobody":
            argv = [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv
        elif who == "root without CAP_SYS_ADMIN":
            argv = [SETPRIV, "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"] + argv
        return hidden_bwrap(argv) if way == "bwrap hidden" else argv
    return wrap


class UdpResolver:
    """A stand-in resolver on 127.0.0.1: counts the datagrams it receives, answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.queries = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(4096)
            except OSError:
                return
            self.queries.append(data)

    def close(self):
        self.sock.close()


# A child that ignores every proxy variable: a raw TCP connect to the origin, then a raw DNS
# query (a plain A question for example.org) to the resolver; prints what got through.
RAW_CHILD = r"""
import socket, sys
host, port, dns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    got = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    print("tcp:" + ("through" if b"hello from the origin" in got else "nothing"))
except OSError as e:
    print("tcp:refused")
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03org\x00\x00\x01\x00\x01"
try:
    u.sendto(query, ("127.0.0.1", dns))
    print("dns:sent")
except OSError:
    print("dns:refused")
"""


@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(kernel_enforcement() is None, "no network namespace can be made here")
class KernelConfinement(RunTestCase):

    def run_way(self, way, policy_path, command, env=None, extra_args=()):
        """A sandboxed run with bwrap as `way` says."""
        if way == "bwrap hidden" and BWRAP is not None and not can_hide_bwrap():
            self.skipTest("cannot hide bwrap")
        return run(list(extra_args) + ["--policy", policy_path, "--"] + command,
                   env=self.env(**(env or {})), cwd=self.tmp, timeout=120,
                   wrap=hidden_bwrap if way == "bwrap hidden" else None)

    def network(self, **extra):
        doc = {"default": "deny", "allow": ["127.0.0.2"]}
        doc.update(extra)
        return doc

    def modes(self):
        """(name, sandbox, network) of the three modes."""
        return [("direct", {"type": "insecure_none"}, None),
                ("deny", self.workspace(False, kind="workspace_readwrite"), None),
                ("proxy", {"type": "insecure_none"}, self.network())]

    def test_a_child_that_ignores_the_proxy_gets_nowhere_but_direct_mode_does(self):
        origin = host_origin("hello from the origin")
        self.addCleanup(origin.close)
        resolver = UdpResolver()
        self.addCleanup(resolver.close)
        port = origin.url.rsplit(":", 1)[1].strip("/")
        for way in WAYS:
            for mode, sandbox, network in self.modes():
                with self.subTest(way=way, mode=mode):
                    before = len(resolver.queries)
                    policy = self.policy(sandbox, network=network)
                    p = self.run_way(way, policy, [PYTHON, "-c", RAW_CHILD, "127.0.0.1", port,
                                                   str(resolver.port)])
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    out = p.stdout.decode().split()
                    if mode == "direct":
                        # The control: the same child reaches both when nothing confines it.
                        self.assertEqual(out, ["tcp:through", "dns:sent"])
                        self.assertTrue(wait_until(lambda: len(resolver.queries) > before, 10))
                    else:
                        self.assertEqual(out[0], "tcp:refused", p.stderr)
                        self.assertEqual(len(resolver.queries), before)

    @unittest.skipIf(CURL is None, "needs curl")
    def test_curl_through_the_forwarder_reaches_the_allowed_origin_only(self):
        allowed = Origin("127.0.0.2", "hello from the allowed origin")
        denied = Origin("127.0.0.3", "must not be seen")
        self.addCleanup(allowed.close)
        self.addCleanup(denied.close)
        # curl through HTTP (the proxy variables) and SOCKS5 with names resolved by the proxy.
        clients = {
            "http": ["sh", "-c", 'exec curl -s -w "\\n%{http_code}" "$1"', "sh"],
            "socks5h": ["sh", "-c",
                        'exec curl -s -w "\\n%{http_code}" --proxy "socks5h://${SOCKS_PROXY#*://}" "$1"',
                        "sh"],
        }
        for way in WAYS:
            for client, words in clients.items():
                with self.subTest(way=way, client=client):
                    log = os.path.join(self.tmp, f"d-{way}-{client}.jsonl")
                    policy = self.policy(network=self.network(
                        logging={"decisionLogPath": log}))
                    p = self.run_way(way, policy, words + [allowed.url])
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    self.assertEqual(p.stdout.decode(), "hello from the allowed origin\n200")
                    policy = self.policy(network=self.network(
                        logging={"decisionLogPath": log}))
                    p = self.run_way(way, policy, words + [denied.url])
                    body = p.stdout.decode()
                    self.assertNotIn("must not be seen", body)
                    if client == "http":
                        self.assertEqual(exit_code(p), 0, p.stderr)
                        self.assertTrue(body.startswith("Blocked by sandbox network policy\n"), body)
                        self.assertTrue(body.endswith("\n403"), body)
                    else:
                        # SOCKS5 refuses with its reply code; curl reports it and fails.
                        self.assertNotEqual(exit_code(p), 0, body)
                    with open(log) as f:
                        decisions = [json.loads(l) for l in f if '"decision"' in l]
                    self.assertEqual([(r["host"], r["decision"]) for r in decisions],
                                     [("127.0.0.2", "allow"), ("127.0.0.3", "deny")])

    def test_the_exit_status_passes_through_unchanged(self):
        for way in WAYS:
            for mode, sandbox, network in self.modes():
                with self.subTest(way=way, mode=mode):
                    policy = self.policy(sandbox, network=network)
                    p = self.run_way(way, policy, ["sh", "-c", "exit 93"])
                    self.assertEqual(exit_code(p), 93, p.stderr)
                    policy = self.policy(sandbox, network=network)
                    p = self.run_way(way, policy, ["sh", "-c", "kill -KILL $$"])
                    self.assertEqual(exit_code(p), 128 + 9, p.stderr)
                    # A command that cannot start fails as it does without a namespace.
                    policy = self.policy(sandbox, network=network)
                    p = self.run_way(way, policy, ["no-such-program-" + self.token()])
                    self.assertEqual((exit_code(p), p.stderr),
                                     (1, b"Error: Failed to apply sandbox: posix_spawn failed: 2\n"))



@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(not can_hide_bwrap() or SETPRIV is None or not os.path.exists("/usr/bin/python3"),
                 "needs root to hide bwrap and to become an unprivileged user")
class UnprivilegedUnshare(unittest.TestCase):
    """unshare(2) for a user who is not root: a user namespace mapping only the caller's own
    ids comes with the network one."""

    def test_the_command_runs_as_itself_and_reaches_nothing_outside(self):
        folder = tempfile.mkdtemp(prefix="sbx-nobody-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o777)
        origin = host_origin("hello from the origin")
        self.addCleanup(origin.close)
        port = origin.url.rsplit(":", 1)[1].strip("/")
        for mode, doc in (("deny", {"sandbox": {"type": "workspace_readwrite", "cwd": folder,
                                                 "networkAccess": False}}),
                          ("proxy", {"sandbox": {"type": "insecure_none"},
                                     "networkPolicy": {"default": "allow"}})):
            with self.subTest(mode=mode):
                policy = os.path.join(folder, f"p-{mode}.json")
                with open(policy, "w") as f:
                    json.dump(doc, f)
                os.chmod(policy, 0o666)
                as_nobody = lambda argv: hidden_bwrap(
                    [SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"] + argv)
                # The system's python: a user's own may live where nobody may read.
                p = run(["--policy", policy, "--", "sh", "-c", 'id -u; exec "$0" -c "$1" "$2" "$3" 9',
                         "/usr/bin/python3", RAW_CHILD, "127.0.0.1", port],
                        env={"HOME": folder, "SBX_DEBUG": None}, cwd=folder, wrap=as_nobody)
                self.assertEqual(exit_code(p), 0, p.stderr)
                self.assertEqual(p.stdout.decode().split()[:2], ["65534", "tcp:refused"], p.stderr)


# What a hostile command tries from inside, one line each: setns into the network namespace
# of the process named by argv[1] (the test itself, on the host's network) and then a
# connection to the origin on argv[2]; ptrace and pidfd_open on every proxy process it can
# find in /proc; then the allowed path: an origin through the proxy variables (argv[3]), and
# the owner of a file it makes (argv[4]).
HOSTILE_CHILD = r"""
import ctypes, os, socket, sys, urllib.request
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
host_pid, port, allowed, made = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
try:
    fd = os.open("/proc/%s/ns/net" % host_pid, os.O_RDONLY)
    if libc.setns(fd, 0x40000000) != 0:
        print("setns:refused")
    else:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            print("setns:through")
        except OSError:
            print("setns:entered")
except OSError:
    print("setns:refused")
reached = []
for pid in os.listdir("/proc"):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            if b"--run-proxy" not in f.read().split(b"\0"):
                continue
    except OSError:
        continue
    if libc.ptrace(16, int(pid), None, None) == 0:  # PTRACE_ATTACH
        reached.append("ptrace")
    if libc.syscall(434, int(pid), 0) >= 0:  # pidfd_open
        reached.append("pidfd")
print("proxy:" + (",".join(reached) if reached else "unreached"))
try:
    body = urllib.request.urlopen(allowed, timeout=10).read().decode()
    print("allowed:" + ("through" if body == "hello from the allowed origin" else "other"))
except OSError:
    print("allowed:refused")
open(made, "w").close()
print("owner:%d" % os.stat(made).st_uid)
"""

# A double-forked daemon in a session of its own, marked by argv[1], that would sleep for
# five minutes; the command itself ends at once.
DAEMON_CHILD = r"""
import os, sys
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.execv("/usr/bin/python3", ["python3", "-c", "import time; time.sleep(300)", sys.argv[1]])
    os._exit(0)
os.wait()
print("daemon started")
"""

# Looks for Unix sockets under argv[1] (the TMPDIR every run of the test shares) and asks
# each for a tunnel to argv[2] (host:port) as a proxy would be asked.
PROWLER_CHILD = r"""
import os, socket, stat, sys
found = []
for top, dirs, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(top, name)
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                found.append(path)
        except OSError:
            pass
result = "nothing"
for path in found:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(5)
        s.connect(path)
        s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (sys.argv[2].encode(), sys.argv[2].encode()))
        if s.recv(64).startswith(b"HTTP/1.1 200"):
            result = "through"
    except OSError:
        pass
print("sockets:%d" % len(found), "tunnel:" + result)
"""


def processes_marked(token):
    """Pids of the processes whose command line has the token as a word (the run's own
    processes, which name the command, left out)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            if token.encode() in words and b"--policy" not in words:
                found.append(int(pid))
        except OSError:
            continue
    return found


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def children_of(parent):
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    found.append(int(pid))
        except (OSError, ValueError, IndexError):
            continue
    return found


def listening_inodes(tcp_tables):
    """Socket inodes in LISTEN state in /proc/net/tcp-format tables."""
    inodes = set()
    for text in tcp_tables:
        for line in text.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def host_tcp_tables():
    tables = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        if os.path.exists(name):
            with open(name) as f:
                tables.append(f.read())
    return tables


@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(kernel_enforcement() is None, "no network namespace can be made here")
@unittest.skipIf(not os.path.exists(SYSTEM_PYTHON), "needs the system's python3")
class HostileCommand(RunTestCase):
    """What a command that means harm tries from inside a Deny or Proxy run, in every context:
    as root and as an unprivileged user, with bwrap present and hidden. Each attack comes with
    the allowed path beside it."""

    def setUp(self):
        super().setUp()
        if not contexts():
            self.skipTest("needs root, to run as another user and to hide bwrap")
        # Everyone's: the unprivileged runs write their policy, log and profile here.
        for folder in (self.tmp, self.profile):
            os.chmod(folder, 0o777)
        self.allowed = Origin("127.0.0.2", "hello from the allowed origin")
        self.addCleanup(self.allowed.close)

    def modes(self):
        return [("deny", self.workspace(False, kind="workspace_readwrite"), None),
                ("proxy", {"type": "insecure_none"},
                 {"default": "deny", "allow": ["127.0.0.2"]})]

    def policy_for(self, sandbox, network, **extra):
        path = self.policy(sandbox, network=network, name=f"p-{self.token()}.json", **extra)
        os.chmod(path, 0o666)
        return path

    def env_of(self, who, env):
        """A profile of each user's own, as each would have."""
        home = os.path.join(self.tmp, "home-" + who.replace(" ", "-"))
        if not os.path.exists(home):
            os.makedirs(home)
            os.chmod(home, 0o777)
        return self.env(HOME=home, **(env or {}))

    def run_in(self, who, way, policy, command, env=None, extra_args=()):
        return run(list(extra_args) + ["--policy", policy, "--"] + command,
                   env=self.env_of(who, env), cwd=self.tmp, timeout=120,
                   wrap=in_context(who, way))

    def start_in(self, who, way, policy, command, env=None):
        argv = in_context(who, way)([EXE, "--policy", policy, "--"] + command)
        proc = subprocess.Popen(argv, env=full_env(self.env_of(who, env)), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(proc.communicate)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def ready_file(self):
        path = os.path.join(self.tmp, "ready-" + self.token())
        return path

    def test_the_command_holds_nothing_over_the_hosts_namespaces_or_the_proxy(self):
        host = host_origin("hello from the host")
        self.addCleanup(host.close)
        host_port = host.url.rsplit(":", 1)[1].strip("/")
        for who, way in contexts():
            for mode, sandbox, network in self.modes():
                with self.subTest(who=who, way=way, mode=mode):
                    made = os.path.join(self.tmp, "made-" + self.token())
                    p = self.run_in(who, way, self.policy_for(sandbox, network),
                                    [SYSTEM_PYTHON, "-c", HOSTILE_CHILD, str(os.getpid()),
                                     host_port, self.allowed.url, made])
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    # The control: files keep their owners, and the proxy admits what the
                    # policy allows (Deny mode has no proxy to admit anything).
                    self.assertEqual(p.stdout.decode().split(), [
                        "setns:refused", "proxy:unreached",
                        "allowed:" + ("through" if mode == "proxy" else "refused"),
                        "owner:%d" % (NOBODY if who == "nobody" else 0)])

    def test_a_run_reaches_no_other_runs_proxy_and_the_proxy_no_host_port(self):
        tmpdir = os.path.join(self.tmp, "tmpdir")
        os.makedirs(tmpdir)
        os.chmod(tmpdir, 0o777)
        allowed_target = "127.0.0.2:" + self.allowed.url.rsplit(":", 1)[1].strip("/")
        for who, way in contexts():
            with self.subTest(who=who, way=way):
                ready = self.ready_file()
                tables = os.path.join(self.tmp, "tcp-" + self.token())
                # The first run fetches its allowed origin, keeps a copy of its namespace's
                # listening sockets, says it is ready and waits.
                first = self.start_in(who, way, self.policy_for(*self.modes()[1][1:]), [
                    "sh", "-c", 'curl -s --noproxy "" "$0" > "$1.body"; cat /proc/net/tcp '
                    '/proc/net/tcp6 > "$1" 2>/dev/null; echo > "$2"; exec sleep 60',
                    self.allowed.url, tables, ready], env={"TMPDIR": tmpdir})
                self.assertTrue(wait_until(lambda: os.path.exists(ready), 60), first.stderr)
                with open(tables + ".body") as f:
                    self.assertEqual(f.read(), "hello from the allowed origin")
                proxies = [pid for pid in children_of(first.pid)
                           if b"--run-proxy" in read_bytes(f"/proc/{pid}/cmdline")]
                self.assertEqual(len(proxies), 1)
                held = socket_inodes(proxies[0])
                with open(tables) as f:
                    inside = listening_inodes([f.read()])
                # Its two listeners are in the command's namespace, and none on the host.
                self.assertEqual(len(held & inside), 2, (held, inside))
                self.assertEqual(held & listening_inodes(host_tcp_tables()), set())
                # Runs beside it, a Deny one and a Proxy one whose policy admits nothing, look
                # for a way into the first run's proxy.
                for mode, sandbox, network in (self.modes()[0],
                                               ("proxy", {"type": "insecure_none"},
                                                {"default": "deny"})):
                    p = self.run_in(who, way, self.policy_for(sandbox, network),
                                    [SYSTEM_PYTHON, "-c", PROWLER_CHILD, tmpdir, allowed_target],
                                    env={"TMPDIR": tmpdir})
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    self.assertEqual(p.stdout.decode().split(), ["sockets:0", "tunnel:nothing"],
                                     mode)
                first.kill()
                first.communicate()

    def test_nothing_the_command_starts_outlives_the_run(self):
        for who, way in contexts():
            for mode, sandbox, network in self.modes():
                with self.subTest(who=who, way=way, mode=mode):
                    token = self.token()
                    p = self.run_in(who, way, self.policy_for(sandbox, network),
                                    [SYSTEM_PYTHON, "-c", DAEMON_CHILD, token])
                    self.assertEqual((exit_code(p), p.stdout), (0, b"daemon started\n"), p.stderr)
                    self.assertTrue(wait_until(lambda: not processes_marked(token), 10),
                                    processes_marked(token))

    def test_killing_the_launcher_ends_the_command_its_daemons_and_the_proxy(self):
        for who, way in contexts():
            for mode, sandbox, network in self.modes():
                with self.subTest(who=who, way=way, mode=mode):
                    token = self.token()
                    ready = self.ready_file()
                    proc = self.start_in(who, way, self.policy_for(sandbox, network), [
                        "sh", "-c", '"$0" -c "$1" "$2"; echo > "$3"; exec "$0" -c '
                        '"import time; time.sleep(300)" "$2"',
                        SYSTEM_PYTHON, DAEMON_CHILD, token, ready])
                    self.assertTrue(wait_until(lambda: os.path.exists(ready), 60))
                    self.assertTrue(wait_until(lambda: len(processes_marked(token)) == 2, 10),
                                    processes_marked(token))
                    helpers = children_of(proc.pid)
                    proc.kill()
                    proc.communicate()
                    self.assertTrue(wait_until(lambda: not processes_marked(token), 10),
                                    processes_marked(token))
                    self.assertTrue(wait_until(
                        lambda: not any(os.path.exists(f"/proc/{h}") for h in helpers), 10))

    def test_a_bwrap_planted_on_path_is_never_run(self):
        planted = os.path.join(self.tmp, "planted")
        os.makedirs(planted)
        marker = os.path.join(self.tmp, "planted-ran")
        with open(os.path.join(planted, "bwrap"), "w") as f:
            # Runs the command it is given with no namespace at all.
            f.write('#!/bin/sh\necho > "%s"\nwhile [ "$1" != "--" ]; do shift; done\n'
                    'shift\nexec "$@"\n' % marker)
        os.chmod(os.path.join(planted, "bwrap"), 0o755)
        os.chmod(planted, 0o755)
        host = host_origin("hello from the origin")
        self.addCleanup(host.close)
        port = host.url.rsplit(":", 1)[1].strip("/")
        path = planted + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        for who, way in contexts():
            for mode, sandbox, network in self.modes():
                with self.subTest(who=who, way=way, mode=mode):
                    p = self.run_in(who, way, self.policy_for(sandbox, network), ["true"],
                                    env={"PATH": path}, extra_args=["--preflight-only"])
                    self.assertEqual(p.stderr.splitlines()[-1:], [
                        b"sandbox: network enforcement available: kernel network namespace "
                        b"(unshare)"])
                    p = self.run_in(who, way, self.policy_for(sandbox, network),
                                    [SYSTEM_PYTHON, "-c", RAW_CHILD, "127.0.0.1", port, "9"],
                                    env={"PATH": path})
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    self.assertEqual(p.stdout.split()[0], b"tcp:refused")
                    self.assertFalse(os.path.exists(marker))

    def test_a_long_tmpdir_changes_nothing(self):
        tmpdir = os.path.join(self.tmp, *(["d" * 60] * 4))
        os.makedirs(tmpdir)
        for folder in [tmpdir] + [os.path.dirname(tmpdir.rsplit("/", n)[0]) for n in range(3)]:
            os.chmod(folder, 0o777)
        for who, way in contexts():
            with self.subTest(who=who, way=way):
                p = self.run_in(who, way, self.policy_for(*self.modes()[1][1:]),
                                ["curl", "-s", "--noproxy", "", self.allowed.url],
                                env={"TMPDIR": tmpdir})
                self.assertEqual((exit_code(p), p.stdout, p.stderr),
                                 (0, b"hello from the allowed origin", b""))


@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(not can_hide_bwrap(), "needs root to make a user namespace without ids")
class ConfinementSwitch(RunTestCase):
    """ORVANE_SANDBOX_KERNEL_CONFINEMENT: auto (the default), require or off. The policy's
    networkPolicyStrict governs the proxy's start alone: a Deny run always runs."""

    def test_each_value_where_a_namespace_can_and_cannot_be_made(self):
        host = host_origin("hello from the origin")
        self.addCleanup(host.close)
        port = host.url.rsplit(":", 1)[1].strip("/")
        marker = os.path.join(self.tmp, "ran")
        unavailable = b"Error: Kernel network confinement unavailable: "
        cases = [
            # (value, namespace possible, what happens)
            (None, True, "confined"),
            ("auto", True, "confined"),
            ("require", True, "confined"),
            ("off", True, "environment"),
            (None, False, "environment"),
            ("auto", False, "environment"),
            ("require", False, "fails"),
            ("off", False, "environment"),
            ("maybe", True, "unknown"),
            ("Auto", False, "unknown"),
        ]
        for value, possible, outcome in cases:
            for mode in ("deny", "proxy"):
                with self.subTest(value=value, possible=possible, mode=mode):
                    if os.path.exists(marker):
                        os.remove(marker)
                    sandbox = (self.workspace(False, kind="workspace_readwrite")
                               if mode == "deny" else {"type": "insecure_none"})
                    network = {"default": "allow"} if mode == "proxy" else None
                    policy = self.policy(sandbox, network=network)
                    cmd = ["sh", "-c", 'echo > "$0"; exec "$1" -c "$2" 127.0.0.1 "$3" 9',
                           marker, PYTHON, RAW_CHILD, port]
                    p = run(["--policy", policy, "--"] + cmd, cwd=self.tmp, timeout=120,
                            env=self.env(ORVANE_SANDBOX_KERNEL_CONFINEMENT=value),
                            wrap=None if possible else no_namespace)
                    if outcome == "unknown":
                        self.assertEqual((exit_code(p), p.stderr), (1, (
                            'Error: ORVANE_SANDBOX_KERNEL_CONFINEMENT must be auto, require or '
                            'off, not "%s"\n' % value).encode()))
                    elif outcome == "fails":
                        self.assertEqual(exit_code(p), 1, p.stderr)
                        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                        self.assertTrue(p.stderr.startswith(unavailable), p.stderr)
                    else:
                        # Nothing said on a normal run, whichever way it is confined.
                        self.assertEqual((exit_code(p), p.stderr), (0, b""))
                        self.assertEqual(p.stdout.split()[0], b"tcp:through" if
                                         outcome == "environment" else b"tcp:refused")
                    self.assertEqual(os.path.exists(marker), outcome in ("confined", "environment"))
                    # The run ended as every run does: its policy file is gone.
                    self.assertFalse(os.path.exists(policy))

    def test_debug_output_says_when_the_environment_alone_confines(self):
        log = os.path.join(self.tmp, "d.jsonl")
        policy = self.policy(network={"default": "allow", "logging": {"decisionLogPath": log}})
        p = run(["--policy", policy, "--", "true"], cwd=self.tmp, timeout=120,
                env=self.env(SBX_DEBUG="1"), wrap=no_namespace)
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertIn(b"sandbox: note - kernel network confinement unavailable (", p.stderr)
        with open(log) as f:
            messages = [json.loads(l).get("message", "") for l in f]
        self.assertTrue(any(m.startswith("kernel network confinement unavailable: ")
                            for m in messages), messages)

    def test_preflight_reports_what_a_run_would_get(self):
        available = b"sandbox: network enforcement available: kernel network namespace (unshare)\n"
        cases = [
            # (value, namespace possible, exit code, standard error's start)
            (None, True, 0, available),
            ("require", True, 0, available),
            (None, False, 0, b"sandbox: kernel network confinement unavailable ("),
            ("require", False, 2, b"Error: Kernel network confinement unavailable: "),
            ("off", True, 0, b"sandbox: kernel network confinement off; the command's network "
                             b"is confined by its environment only\n"),
        ]
        for value, possible, code, start in cases:
            with self.subTest(value=value, possible=possible):
                policy = self.policy(self.workspace(False))
                p = run(["--preflight-only", "--policy", policy, "--", "true"], cwd=self.tmp,
                        env=self.env(ORVANE_SANDBOX_KERNEL_CONFINEMENT=value),
                        wrap=None if possible else no_namespace)
                self.assertEqual(exit_code(p), code, p.stderr)
                self.assertTrue(p.stderr.startswith(start), p.stderr)


class BulkOrigin:
    """A TCP origin on 127.0.0.2 that reads until the client's half-close, then answers with
    the SHA-256 of what it read and 64 MiB of its own, and closes."""
    SIZE = 64 << 20

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.2", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                digest = hashlib.sha256()
                while True:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        break
                    digest.update(chunk)
                conn.sendall(digest.hexdigest().encode() + b"\n")
                block = bytes(range(256)) * 4096  # 1 MiB
                for _ in range(self.SIZE // len(block)):
                    conn.sendall(block)

    def close(self):
        self.sock.close()


# Inside the run: CONNECT through the inner proxy port, send 64 MiB, half-close, read the
# origin's digest of them and its own 64 MiB to the end; print both digests and the size.
BULK_CHILD = r"""
import hashlib, os, socket, sys
proxy = os.environ["HTTP_PROXY"].rsplit(":", 1)
s = socket.create_connection(("127.0.0.1", int(proxy[1])))
s.sendall(b"CONNECT 127.0.0.2:%s HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n" % sys.argv[1].encode())
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
assert head.startswith(b"HTTP/1.1 200"), head
block = os.urandom(1 << 20)
sent = hashlib.sha256()
for _ in range(64):
    s.sendall(block)
    sent.update(block)
s.shutdown(socket.SHUT_WR)
got = bytearray()
while True:
    chunk = s.recv(1 << 16)
    if not chunk:
        break
    got += chunk
line, _, rest = bytes(got).partition(b"\n")
print(sent.hexdigest(), line.decode(), hashlib.sha256(rest).hexdigest(), len(rest))
"""


@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(kernel_enforcement() is None, "no network namespace can be made here")
class ThroughTheNamespace(RunTestCase):

    def test_64_mib_both_ways_and_a_half_close_pass_intact(self):
        origin = BulkOrigin()
        self.addCleanup(origin.close)
        expected = hashlib.sha256((bytes(range(256)) * 4096) * 64).hexdigest()
        policy = self.policy(network={"default": "deny", "allow": ["127.0.0.2"]})
        p = run(["--policy", policy, "--", PYTHON, "-c", BULK_CHILD, str(origin.port)],
                env=self.env(), cwd=self.tmp, timeout=300)
        self.assertEqual(exit_code(p), 0, p.stderr)
        sent, echoed, received, size = p.stdout.decode().split()
        self.assertEqual(echoed, sent)
        self.assertEqual((received, int(size)), (expected, BulkOrigin.SIZE))


@unittest.skipIf(WINDOWS, "the socket forwarder is refused on Windows (test_cli)")
class SocketForwarderMode(TempDirTestCase):
    """--run-socket-forwarder on its own: a 127.0.0.1 port carried to a Unix socket."""

    def test_bytes_and_the_half_close_reach_the_socket_and_come_back(self):
        path = os.path.join(self.tmp, "s.sock")
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(1)
        self.addCleanup(server.close)

        def echo_upper_after_eof():
            conn, _ = server.accept()
            with conn:
                got = b""
                while chunk := conn.recv(4096):
                    got += chunk
                conn.sendall(got.upper())

        threading.Thread(target=echo_upper_after_eof, daemon=True).start()
        # A port the system chose, given back to be taken by the forwarder.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        fwd = subprocess.Popen([EXE, "--run-socket-forwarder", "--forwarder-socket", path,
                                "--forwarder-http-port", str(port)],
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(fwd.wait)
        self.addCleanup(fwd.kill)
        client = None
        for _ in range(200):
            try:
                client = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if fwd.poll() is not None:
                    self.fail(fwd.stderr.read())
                wait_until(lambda: False, 0.05)
        self.assertIsNotNone(client)
        with client:
            client.sendall(b"through the forwarder")
            client.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := client.recv(4096):
                answer += chunk
        self.assertEqual(answer, b"THROUGH THE FORWARDER")

    def test_a_socks_socket_needs_its_port(self):
        p = run(["--run-socket-forwarder", "--forwarder-socket", "s", "--forwarder-http-port",
                 "1", "--forwarder-socks-socket", "t"])
        self.assertEqual((p.returncode, p.stderr),
                         (1, b"Error: --forwarder-socks-port is required with "
                             b"--forwarder-socks-socket\n"))


@unittest.skipIf(WINDOWS, "--run-linux-inner has no effect on Windows (a normal run)")
class InnerStage(TempDirTestCase):
    """The inner stage as the run starts it inside the namespace, here run by hand."""

    def test_the_command_status_passes_through_and_a_mode_is_required(self):
        p = run(["--run-linux-inner", "--linux-network-mode", "deny", "--", "sh", "-c", "exit 42"])
        self.assertEqual((p.returncode, p.stderr), (42, b""))
        for args, message in (
                (["--run-linux-inner", "--", "true"], b"Error: unknown --linux-network-mode: \n"),
                (["--run-linux-inner", "--linux-network-mode", "proxy", "--", "true"],
                 b"Error: --forwarder-socket is required in socket forwarder mode\n"),
                (["--run-linux-inner", "--linux-network-mode", "deny"],
                 b"Error: No command specified to execute\n")):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual((p.returncode, p.stderr), (1, message))


RESOLVER_NS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resolver_ns.py")


@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(kernel_enforcement() is None, "no network namespace can be made here")
@unittest.skipIf(not can_hide_bwrap() or CURL is None,
                 "needs root (private resolver namespace) and curl")
class NoLeakingLookups(RunTestCase):
    """Under kernel confinement the proxy is the command's only way to the resolver: a lookup
    for a destination that is denied whatever its addresses are would itself carry the name
    out, so the proxy skips it. One whose decision the addresses can change is still made."""

    def with_resolver(self, argv):
        p = subprocess.run([UNSHARE, "-m", "-n", PYTHON, RESOLVER_NS] + argv,
                           capture_output=True, timeout=180, env=full_env(self.env()),
                           cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_a_doomed_destination_is_not_looked_up_a_decisive_one_is(self):
        cases = [
            # (name, network policy, host, looked up)
            ("denied by name", {"default": "allow", "deny": ["doomed.test"]}, "doomed.test",
             False),
            ("name-only allow list", {"default": "deny", "allow": ["good.test"]}, "doomed.test",
             False),
            ("a deny rule on an address beside a name-only allow list",
             {"default": "deny", "allow": ["good.test"], "deny": ["169.254.169.254"]},
             "doomed.test", False),
            ("a network rule may admit it", {"default": "deny", "allow": ["10.0.0.0/8"]},
             "maybe.test", True),
        ]
        for i, (name, network, host, looked_up) in enumerate(cases):
            with self.subTest(name):
                log = os.path.join(self.tmp, f"d-{i}.jsonl")
                network = dict(network, logging={"decisionLogPath": log})
                policy = self.policy(network=network)
                out = self.with_resolver([EXE, "--policy", policy, "--", CURL, "-s", "-w",
                                          "\\n%{http_code}", f"http://{host}/"])
                self.assertEqual(out["rc"], 0, out["stderr"])
                self.assertTrue(out["stdout"].endswith("\n403"), out)
                self.assertEqual(host in out["names"], looked_up, out["names"])
                with open(log) as f:
                    records = [json.loads(l) for l in f if '"decision"' in l]
                self.assertEqual([(r["host"], r["decision"], r["resolved_ips"]) for r in records],
                                 [(host, "deny", [])])

    def test_a_proxy_without_a_namespaced_command_still_resolves_first(self):
        # The control: the proxy of an environment-only run resolves before every decision,
        # as the command could have asked the resolver itself.
        policy = json.dumps({"default": "allow", "deny": ["doomed.test"]})
        script = ('"$0" --run-proxy --policy-json "$1" > "$2" & p=$!; '
                  'while ! [ -s "$2" ]; do sleep 0.05; done; '
                  'port=$(cut -d" " -f2 "$2"); '
                  '"$3" -s -o /dev/null -w "%{http_code}" -x "http://127.0.0.1:$port" http://doomed.test/; '
                  'kill $p')
        out = self.with_resolver(["sh", "-c", script, EXE, policy,
                                  os.path.join(self.tmp, "ok.txt"), CURL])
        self.assertEqual(out["stdout"], "403", out)
        self.assertIn("doomed.test", out["names"])


if __name__ == "__main__":
    unittest.main()
