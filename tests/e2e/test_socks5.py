"""The SOCKS5 proxy of a real proxy process, driven by curl and by raw sockets."""
import http.server
import json
import os
import selectors
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import sbxtest
from proxyproc import Listener

START_TIMEOUT = 60  # a fresh Wine start is slow
IO_TIMEOUT = 30


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Origin:
    """A loopback HTTP server answering every GET with a fixed body."""

    BODY = b"origin says hello\n"

    def __init__(self, family=socket.AF_INET, host="127.0.0.1"):
        body = self.BODY

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = family

        self.server = Server((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_to_end(sock, limit=1 << 20):
    out = b""
    while len(out) < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def read_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def ipv4_part(port, addr=(127, 0, 0, 1)):
    return bytes([1, *addr]) + struct.pack(">H", port)


def domain_part(name, port):
    raw = name.encode()
    return bytes([3, len(raw)]) + raw + struct.pack(">H", port)


def ipv6_loopback_part(port):
    return bytes([4] + [0] * 15 + [1]) + struct.pack(">H", port)


GREETING = bytes([5, 1, 0])
ZERO_REPLY = bytes([5, 1, 0, 1, 0, 0, 0, 0, 0, 0])


class ProxyProcess:
    """`orvanesandbox --run-proxy` with its handshake read and its standard error in a file."""

    def __init__(self, test, policy):
        self.stderr_path = os.path.join(test.tmp, "proxy-stderr.txt")
        self.stderr_file = open(self.stderr_path, "wb")
        env = dict(os.environ)
        env["ORVANE_SANDBOX_SESSION_ID"] = "sbx-e2e-socks"
        env.pop("SBX_DEBUG", None)
        self.proc = subprocess.Popen(
            sbxtest.program_argv(["--run-proxy", "--policy-json", json.dumps(policy)]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr_file, env=env)
        test.addCleanup(self.stop)
        self.line = self._read_handshake()

    def _read_handshake(self):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
        sel.close()
        return line.decode("utf-8", "replace").strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=IO_TIMEOUT)
        self.proc.stdout.close()
        self.stderr_file.close()

    def stderr_lines(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_for_stderr(self, predicate):
        """Standard error once it satisfies the predicate (the lines are written when each
        connection's task ends, which may be just after the client saw the close)."""
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            lines = self.stderr_lines()
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)


class Socks5Test(sbxtest.TempDirTestCase):
    def start(self, allow=(), deny=(), default="deny"):
        self.log_path = os.path.join(self.tmp, "decisions.jsonl")
        policy = {"version": 1, "default": default, "allow": list(allow), "deny": list(deny),
                  "logging": {"decisionLogPath": sbxtest.to_windows_path(self.log_path)}}
        self.proxy = ProxyProcess(self, policy)
        if self.proxy.line == "ERR proxy_mode_unavailable":
            self.skipTest("this build has no proxy mode yet")
        fields = self.proxy.line.split()
        self.assertEqual(len(fields), 3, self.proxy.line)
        self.assertEqual(fields[0], "OK")
        self.socks_port = int(fields[2])

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.socks_port), timeout=IO_TIMEOUT)
        self.addCleanup(s.close)
        return s

    def exchange(self, data, half_close=False):
        s = self.connect()
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s)

    def records(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def curl(self, url):
        return subprocess.run(
            ["curl", "-sS", "--max-time", str(IO_TIMEOUT), "--socks5-hostname",
             "127.0.0.1:%d" % self.socks_port, url],
            capture_output=True, timeout=IO_TIMEOUT + 10, env={"PATH": os.environ.get("PATH", "")})

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl_fetches_an_allowed_name_and_is_refused_a_denied_one(self):
        origin = Origin()
        self.addCleanup(origin.close)
        self.start(allow=["localhost"])
        ok = self.curl("http://localhost:%d/" % origin.port)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(ok.stdout, Origin.BODY)
        refused = self.curl("http://127.0.0.1:%d/" % origin.port)
        self.assertNotEqual(refused.returncode, 0)
        want = ("sandbox: SOCKS5 client error: SOCKS policy denied: 127.0.0.1:%d denied by policy"
                % origin.port)
        lines = self.proxy.wait_for_stderr(lambda ls: want in ls)
        self.assertEqual(lines, [want])
        records = self.records()
        self.assertEqual([(r["protocol"], r["host"], r["port"], r["decision"], r["reason"])
                          for r in records],
                         [("socks5", "localhost", origin.port, "allow", "allow_list"),
                          ("socks5", "127.0.0.1", origin.port, "deny", "allow_list")])

    def test_replies_are_byte_exact(self):
        self.start(allow=["localhost"], deny=["blocked.localhost"])
        target = Listener()
        self.addCleanup(target.close)
        cases = [
            ("no acceptable method", bytes([5, 1, 2]), False, bytes([5, 0xFF]),
             "SOCKS protocol error: no acceptable authentication method"),
            ("methods 02 and 00", bytes([5, 2, 2, 0]), True, bytes([5, 0]) + ZERO_REPLY,
             "SOCKS IO error: early eof"),
            ("greeting version 4", bytes([4, 1]), False, b"",
             "SOCKS protocol error: unsupported SOCKS version: 4"),
            ("first byte only", bytes([5]), True, b"", "SOCKS IO error: early eof"),
            ("BIND", GREETING + bytes([5, 2, 0]) + ipv4_part(9), False,
             bytes([5, 0, 5, 7, 0]) + ipv4_part(9), "SOCKS protocol error: unsupported command: 2"),
            ("UDP ASSOCIATE", GREETING + bytes([5, 3, 0]) + domain_part("ab", 53), False,
             bytes([5, 0, 5, 7, 0]) + domain_part("ab", 53),
             "SOCKS protocol error: unsupported command: 3"),
            ("address type 2", GREETING + bytes([5, 1, 0, 2]), False, bytes([5, 0]) + ZERO_REPLY,
             "SOCKS protocol error: unsupported address type: 2"),
            ("denied name", GREETING + bytes([5, 1, 0]) + domain_part("blocked.localhost", 443),
             False, bytes([5, 0, 5, 2, 0]) + domain_part("blocked.localhost", 443),
             "SOCKS policy denied: blocked.localhost:443 denied by policy"),
            ("empty name", GREETING + bytes([5, 1, 0]) + domain_part("", 80), False,
             bytes([5, 0, 5, 2, 0]) + domain_part("", 80),
             "SOCKS policy denied: :80 denied by policy"),
        ]
        want_lines = []
        for name, data, half_close, reply, error in cases:
            with self.subTest(name):
                self.assertEqual(self.exchange(data, half_close).hex(" "), reply.hex(" "))
                want_lines.append("sandbox: SOCKS5 client error: " + error)
        lines = self.proxy.wait_for_stderr(lambda ls: len(ls) >= len(want_lines))
        self.assertEqual(sorted(lines), sorted(want_lines))
        # Only CONNECT requests are judged and logged.
        self.assertEqual([(r["host"], r["decision"]) for r in self.records()],
                         [("blocked.localhost", "deny"), ("_", "deny")])

    def test_connect_relays_with_half_close_both_ways(self):
        self.start(allow=["localhost", "127.0.0.1"])
        target = Listener()
        self.addCleanup(target.close)
        for name, part in [("IPv4", ipv4_part(target.port)),
                           ("name", domain_part("localhost", target.port))]:
            for client_first in (True, False):
                with self.subTest(name, client_first=client_first):
                    client = self.connect()
                    client.sendall(GREETING + bytes([5, 1, 0]) + part)
                    upstream = target.accept()
                    self.addCleanup(upstream.close)
                    # The bound address is the proxy's end of its upstream connection.
                    host, port = upstream.getpeername()
                    want = bytes([5, 0, 5, 0, 0]) + ipv4_part(port, tuple(map(int, host.split("."))))
                    self.assertEqual(read_exactly(client, len(want)).hex(" "), want.hex(" "))
                    closer, other = (client, upstream) if client_first else (upstream, client)
                    closer.sendall(b"last words")
                    closer.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(other), b"last words")
                    other.sendall(b"still flowing")
                    self.assertEqual(read_exactly(closer, 13), b"still flowing")
                    other.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(closer), b"")
        # Successful connections write nothing.
        self.assertEqual(self.proxy.stderr_lines(), [])

    def test_refused_destination(self):
        self.start(default="allow")
        port = sbxtest.dead_port(self)
        reply = self.exchange(GREETING + bytes([5, 1, 0]) + ipv4_part(port))
        self.assertEqual(reply.hex(" "), (bytes([5, 0, 5, 5, 0]) + ipv4_part(port)).hex(" "))
        prefix = ("sandbox: SOCKS5 client error: SOCKS IO error: failed to connect to 127.0.0.1:%d: "
                  % port)
        lines = self.proxy.wait_for_stderr(lambda ls: len(ls) >= 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(prefix), lines[0])
        self.assertRegex(lines[0], r"\(os error \d+\)$")

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_destination(self):
        self.start(allow=["::1"])
        target = Listener(socket.AF_INET6, "::1")
        self.addCleanup(target.close)
        client = self.connect()
        client.sendall(GREETING + bytes([5, 1, 0]) + ipv6_loopback_part(target.port))
        upstream = target.accept()
        self.addCleanup(upstream.close)
        port = upstream.getpeername()[1]
        want = bytes([5, 0, 5, 0, 0]) + ipv6_loopback_part(port)
        self.assertEqual(read_exactly(client, len(want)).hex(" "), want.hex(" "))
        upstream.sendall(b"pong")
        self.assertEqual(read_exactly(client, 4), b"pong")
        records = self.records()
        self.assertEqual(len(records), 1)
        self.assertEqual((records[0]["decision"], records[0]["matched_rule"]), ("allow", "__1"))


if __name__ == "__main__":
    unittest.main()
