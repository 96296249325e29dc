"""A proxy process of the built program for black-box tests, and loopback origin servers.

ProxyProcess starts `--run-proxy --policy-json ...`, reads the handshake line and stops the
process at the end. Origins count the connections they accept, so a test can show that a
refused request never reached its destination.
"""
import json
import os
import re
import socket
import socketserver
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import sbxtest


class ProxyProcess:
    def __init__(self, policy, env=None, stderr_path=None, prefix=(), preexec_fn=None):
        """prefix: a command the proxy runs under (e.g. one that changes its namespace);
        preexec_fn: runs in the child before the program (e.g. to lower a limit)."""
        full = dict(os.environ)
        full.pop("SBX_DEBUG", None)
        full.pop("ORVANE_SANDBOX_SESSION_ID", None)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        text = policy if isinstance(policy, str) else json.dumps(policy)
        self._stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        argv = list(prefix) + sbxtest.program_argv(["--run-proxy", "--policy-json", text])
        self.proc = subprocess.Popen(argv, env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr, preexec_fn=preexec_fn)
        self.line = self._read_line(60)
        m = re.fullmatch(rb"OK (\d+) (\d+)\n", self.line)
        if not m:
            self.stop()
            raise AssertionError("no OK line: %r" % self.line)
        self.http_port = int(m.group(1))
        self.socks_port = int(m.group(2))

    def _read_line(self, timeout):
        out = []

        def reader():
            out.append(self.proc.stdout.readline())

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(timeout)
        return out[0] if out else b""

    def rss_kib(self):
        """The proxy's peak resident memory (native Linux only)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.proc.stdout.close()
        if self._stderr is not subprocess.DEVNULL:
            self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Origin(ThreadingHTTPServer):
    """A loopback HTTP origin: /hello, /echo (the request head as seen), /big?n=BYTES
    (a streamed body), /sink (counts an uploaded body)."""

    daemon_threads = True

    def __init__(self, v6=False):
        self.address_family = socket.AF_INET6 if v6 else socket.AF_INET
        self.connections = 0
        self.uploads = []
        super().__init__(("::1" if v6 else "127.0.0.1", 0), _OriginHandler)
        self.port = self.server_address[1]
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    def get_request(self):
        conn = super().get_request()
        self.connections += 1
        return conn

    def close(self):
        self.shutdown()
        self.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, body, ctype="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/big"):
            n = int(self.path.split("n=")[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"d" * (1 << 20)
            while n > 0:
                k = min(n, len(chunk))
                self.wfile.write(chunk[:k])
                n -= k
        elif self.path.startswith("/echo"):
            lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
            self._send(("\n".join(lines) + "\n").encode())
        else:
            self._send(b"hello from origin\n")

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        got = 0
        while got < n:
            piece = self.rfile.read(min(1 << 20, n - got))
            if not piece:
                break
            got += len(piece)
        self.server.uploads.append(got)
        self._send(("received %d\n" % got).encode())

    do_POST = do_PUT


class EchoOrigin(socketserver.ThreadingTCPServer):
    """A raw TCP origin; handler(sock) runs per connection."""

    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, handler, v6=False):
        self.address_family = socket.AF_INET6 if v6 else socket.AF_INET
        self.connections = 0
        outer = self

        class H(socketserver.BaseRequestHandler):
            def handle(self):
                outer.connections += 1
                handler(self.request)

        super().__init__(("::1" if v6 else "127.0.0.1", 0), H)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def recv_all(sock):
    out = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return out
        out += piece


def read_head(sock):
    """Reads a response head (through the blank line); returns (head, bytes after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            break
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def read_records(path):
    """The decision log's records. The proxy writes a record before it acts on the decision,
    so once a client has its answer, the record is on file."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]


class Listener:
    """A loopback listener whose connections the test accepts itself."""

    def __init__(self, family=socket.AF_INET, host="127.0.0.1", timeout=30):
        self.timeout = timeout
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.sock.settimeout(timeout)
        self.port = self.sock.getsockname()[1]

    def accept(self):
        conn, _ = self.sock.accept()
        conn.settimeout(self.timeout)
        return conn

    def close(self):
        self.sock.close()
