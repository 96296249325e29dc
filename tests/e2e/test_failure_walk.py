"""A failure-point walk over the proxy's client and origin connections.

Each exchange (a SOCKS5 tunnel, a CONNECT tunnel, a forwarded request with a body) is cut
at every byte: the client sends the first N bytes of it and then ends its connection, once
with a close (FIN) and once with a reset; the origin answers with the first M bytes of its
response and then resets. So every read the proxy makes of a peer ends once early, and
every write to a peer that went away is tried once. After each cut the proxy must end the
connection (no client waits for ever), and after the whole walk it still serves, holds no
more descriptors than before (native build: counted in /proc), and every decision record
on file is whole.
"""
import os
import socket
import struct
import time
import unittest

import sbxtest
from proxyproc import EchoOrigin, ProxyProcess, read_records
from sbxtest import wait_until

LOOPBACK = "127.0.0.1"
PAYLOAD = b"0123456789abcdef"
RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Walk: 1\r\n\r\nhello"
# How long a client waits for the proxy to end a cut connection: generous, since a walk
# under Wine or a sanitizer is slow; a proxy that never ends it fails the test.
END_SECONDS = int(os.environ.get("SBX_WALK_END_SECONDS", "30"))
FD_TOLERANCE = 4


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class CuttingOrigin:
    """A loopback origin. cut=None echoes (tunnels) or answers RESPONSE (requests);
    cut=M sends the first M bytes of what it would send, then resets."""

    def __init__(self):
        self.cut = None
        self.request = False
        self.server = EchoOrigin(self._one)
        self.port = self.server.port

    @staticmethod
    def _reset(conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def _one(self, conn):
        cut, request = self.cut, self.request
        conn.settimeout(END_SECONDS)
        try:
            if request:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(4096)
                    if not more:
                        return
                    data += more
                conn.sendall(RESPONSE if cut is None else RESPONSE[:cut])
                if cut is not None:
                    return self._reset(conn)
                while conn.recv(4096):
                    pass
                return
            sent = 0
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                if cut is not None:
                    conn.sendall(data[:max(0, cut - sent)])
                    return self._reset(conn)
                conn.sendall(data)
                sent += len(data)
        except OSError:
            pass

    def close(self):
        self.server.close()


def socks_opening(port):
    return b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton(LOOPBACK) + struct.pack(">H", port)


def connect_opening(port):
    return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port)


def forward_request(port):
    # The proxy ends the connection after the answer, so the client reads to its end.
    return (b"POST http://127.0.0.1:%d/walk HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Connection: close\r\nContent-Length: %d\r\n\r\n" % (port, port, len(PAYLOAD))) + PAYLOAD


def read_to_end(sock):
    """Everything the proxy sends until it ends the connection; raises socket.timeout if
    it never does."""
    sock.settimeout(END_SECONDS)
    out = b""
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return out
        if not data:
            return out
        out += data


class FailureWalk(sbxtest.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.tmp, "decisions.jsonl")
        policy = {"default": "deny", "allow": [LOOPBACK], "logging": {"decisionLogPath": self.log}}
        self.proxy = ProxyProcess(policy)
        self.addCleanup(self.proxy.stop)
        self.origin = CuttingOrigin()
        self.addCleanup(self.origin.close)
        self.fronts = {"socks": self.proxy.socks_port, "http": self.proxy.http_port}

    def exchanges(self):
        port = self.origin.port
        return [("socks", socks_opening(port) + PAYLOAD, False),
                ("http", connect_opening(port) + PAYLOAD, False),
                ("http", forward_request(port), True)]

    def control(self):
        """A whole tunnel through each front and a whole forwarded request still work."""
        self.origin.cut = None
        for front, opening, request in self.exchanges():
            self.origin.request = request
            with socket.create_connection((LOOPBACK, self.fronts[front]), END_SECONDS) as c:
                c.sendall(opening)
                if not request:
                    c.shutdown(socket.SHUT_WR)  # the tunnel passes the end on; the echo ends
                got = read_to_end(c)
            if request:
                self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
                self.assertTrue(got.endswith(b"\r\n\r\nhello"), got)
            else:
                self.assertTrue(got.endswith(PAYLOAD), (front, got))

    def baseline(self):
        if sbxtest.WINDOWS:
            return None
        self.control()
        pid = self.proxy.proc.pid
        time.sleep(0.5)  # the control's upstream connections end a moment after the client's
        return fd_count(pid)

    def assert_back_to(self, base_fds):
        self.assertIsNone(self.proxy.proc.poll(), "the proxy ended during the walk")
        self.control()
        if base_fds is not None:
            pid = self.proxy.proc.pid
            self.assertTrue(wait_until(lambda: fd_count(pid) <= base_fds + FD_TOLERANCE, 60),
                            "descriptors: %d before the walk, %d after" % (base_fds, fd_count(pid)))
        for record in read_records(self.log):
            self.assertIn(record["decision"], ("allow", "deny"))

    def test_client_cut_at_every_byte(self):
        base = self.baseline()
        for front, opening, request in self.exchanges():
            self.origin.request = request
            self.origin.cut = None
            for n in range(len(opening)):
                for reset in (False, True):
                    with self.subTest(front=front, request=request, sent=n, reset=reset):
                        c = socket.create_connection((LOOPBACK, self.fronts[front]), END_SECONDS)
                        c.sendall(opening[:n])
                        if reset:
                            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                            c.close()
                            continue
                        c.shutdown(socket.SHUT_WR)
                        try:
                            read_to_end(c)  # the proxy ends the connection
                        finally:
                            c.close()
        self.assert_back_to(base)

    def test_origin_cut_at_every_byte(self):
        base = self.baseline()
        for front, opening, request in self.exchanges():
            self.origin.request = request
            cuts = len(RESPONSE) if request else len(PAYLOAD)
            for m in range(cuts):
                self.origin.cut = m
                with self.subTest(front=front, request=request, origin_sent=m):
                    with socket.create_connection((LOOPBACK, self.fronts[front]), END_SECONDS) as c:
                        c.sendall(opening)
                        got = read_to_end(c)  # no half answer kept open as if whole
                    if request:
                        # A head cut short is the proxy's own 502; a body cut short ends
                        # the connection before its length is reached.
                        self.assertFalse(got.endswith(b"\r\n\r\nhello"), got)
        self.assert_back_to(base)


if __name__ == "__main__":
    unittest.main()
