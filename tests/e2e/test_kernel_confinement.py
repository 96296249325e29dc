"""Kernel-enforced confinement on Linux: Proxy and Deny runs start the command in a network
namespace of its own, holding only loopback, whose only way out (in Proxy mode) is the
proxy, reached through the inner stage's socket forwarder and the proxy's Unix sockets.

Each test runs once per way of making the namespace: bwrap (when installed) and unshare(2)
(bwrap hidden by a bind mount over it in a private mount namespace). "No namespace possible"
is made real, not faked: bwrap hidden and the run started in a user namespace with no ids
mapped, where the kernel refuses a new user namespace to a process that is not root."""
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
    """argv run where no network namespace can be made: bwrap hidden, and a user namespace
    without id mappings, in which unshare(2) is refused."""
    return hidden_bwrap([UNSHARE, "--user"] + argv)


WAYS = ["unshare"] + (["bwrap"] if BWRAP else [])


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
        """A sandboxed run with the namespace made by `way`."""
        if way == "unshare" and BWRAP is not None and not can_hide_bwrap():
            self.skipTest("cannot hide bwrap to reach the unshare(2) path")
        return run(list(extra_args) + ["--policy", policy_path, "--"] + command,
                   env=self.env(**(env or {})), cwd=self.tmp, timeout=120,
                   wrap=hidden_bwrap if way == "unshare" else None)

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
        origin = Origin("127.0.0.1", "hello from the origin")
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


SETPRIV = shutil.which("setpriv")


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
        origin = Origin("127.0.0.1", "hello from the origin")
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


@unittest.skipIf(WINDOWS, "kernel confinement is Linux-only")
@unittest.skipIf(not can_hide_bwrap(), "needs root to make mount and user namespaces")
class NoNamespacePossible(RunTestCase):
    """With no way to make a namespace: strict runs fail before the command starts, others
    run confined by the environment alone and say so."""

    def no_ns_run(self, policy, command, extra_args=()):
        return run(list(extra_args) + ["--policy", policy, "--"] + command, env=self.env(),
                   cwd=self.tmp, timeout=120, wrap=no_namespace)

    def test_strict_fails_before_the_command_and_lax_falls_back_loudly(self):
        origin = Origin("127.0.0.1", "hello from the origin")
        self.addCleanup(origin.close)
        port = origin.url.rsplit(":", 1)[1].strip("/")
        marker = os.path.join(self.tmp, "ran")
        for mode in ("deny", "proxy"):
            for strict in (None, True, False):
                with self.subTest(mode=mode, strict=strict):
                    if os.path.exists(marker):
                        os.remove(marker)
                    sandbox = (self.workspace(False, kind="workspace_readwrite") if mode == "deny"
                               else {"type": "insecure_none"})
                    network = {"default": "allow"} if mode == "proxy" else None
                    policy = self.policy(sandbox, network=network, strict=strict)
                    cmd = ["sh", "-c", 'echo > "$0"; exec "$1" -c "$2" 127.0.0.1 "$3" 9',
                           marker, PYTHON, RAW_CHILD, port]
                    p = self.no_ns_run(policy, cmd)
                    lines = p.stderr.decode().splitlines()
                    if strict is False:
                        self.assertEqual(exit_code(p), 0, p.stderr)
                        self.assertTrue(os.path.exists(marker))
                        self.assertEqual(len([l for l in lines if l.startswith(
                            "sandbox: kernel network confinement unavailable (")]), 1, lines)
                        self.assertTrue(any(l.endswith(
                            "); the command's network is confined by its environment only")
                            for l in lines), lines)
                        # Environment-only, as before: a child that ignores it gets through.
                        self.assertIn(b"tcp:through", p.stdout)
                    else:
                        self.assertEqual(exit_code(p), 1, p.stderr)
                        self.assertFalse(os.path.exists(marker))
                        self.assertEqual(len(lines), 1, lines)
                        self.assertTrue(lines[0].startswith(
                            "Error: Kernel network confinement unavailable: "), lines)
                    # The run ended as every run does: its policy file is gone.
                    self.assertFalse(os.path.exists(policy))

    def test_preflight_reports_whether_enforcement_is_available(self):
        for strict in (True, False):
            with self.subTest(strict=strict):
                policy = self.policy(self.workspace(False), strict=strict)
                p = self.no_ns_run(policy, ["true"], extra_args=["--preflight-only"])
                if strict:
                    self.assertEqual(exit_code(p), 2, p.stderr)
                    self.assertTrue(p.stderr.startswith(
                        b"Error: Kernel network confinement unavailable: "), p.stderr)
                else:
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    self.assertIn(b"confined by its environment only", p.stderr)
        # Where a namespace can be made, the preflight says how.
        if kernel_enforcement():
            policy = self.policy(self.workspace(False))
            p = self.sandboxed(policy, ["true"], extra_args=["--preflight-only"])
            self.assertEqual(exit_code(p), 0, p.stderr)
            self.assertIn(b"sandbox: network enforcement available: kernel network namespace (",
                          p.stderr)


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
class ThroughTheForwarder(RunTestCase):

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

    def test_a_killed_run_leaves_no_forwarder_proxy_socket_or_directory(self):
        tmpdir = os.path.join(self.tmp, "tmpdir")
        os.makedirs(tmpdir)
        ready = os.path.join(self.tmp, "ready")
        policy = self.policy(network={"default": "deny", "allow": ["127.0.0.2"]})
        proc = subprocess.Popen(
            [EXE, "--policy", policy, "--", "sh", "-c", 'echo > "$0"; exec sleep 60', ready],
            env=full_env(self.env(TMPDIR=tmpdir)), cwd=self.tmp, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.assertTrue(wait_until(lambda: os.path.exists(ready), 60))
        # While it runs: the private socket directory (0700) with both sockets, and the
        # processes that serve them.
        dirs = os.listdir(tmpdir)
        self.assertEqual(len(dirs), 1)
        sock_dir = os.path.join(tmpdir, dirs[0])
        self.assertEqual(os.stat(sock_dir).st_mode & 0o777, 0o700)
        self.assertEqual(sorted(os.listdir(sock_dir)), ["http.sock", "socks.sock"])
        self.assertEqual(len(processes_naming(sock_dir)), 2)  # the proxy and the inner stage
        proc.kill()
        proc.wait()
        self.assertTrue(wait_until(lambda: not processes_naming(sock_dir), 10),
                        processes_naming(sock_dir))
        self.assertTrue(wait_until(lambda: os.listdir(tmpdir) == [], 10), os.listdir(tmpdir))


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


def processes_naming(text):
    """Pids of the processes whose command line holds the text (bwrap's excluded: it names
    the inner stage's arguments too)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if any(text.encode() in w for w in words) and not words[0].endswith(b"bwrap"):
            found.append(int(pid))
    return found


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
