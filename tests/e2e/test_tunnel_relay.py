"""The tunnel relay behind both fronts (CONNECT and SOCKS5) of a real proxy process: bulk bytes
unchanged both ways at once, a half-close passed on from either side, a reset passed on, bytes
a client sends before its tunnel is open, and idle tunnels that hold no pipe."""
import os
import random
import socket
import struct
import threading
import unittest

import sbxtest
from proxyproc import Listener, ProxyProcess
from sbxtest import wait_until

LOOPBACK = "127.0.0.1"
NATIVE = not sbxtest.WINDOWS
KINDS = ("connect", "socks")
IO_TIMEOUT = 120
# Under Wine every byte costs far more: a smaller bulk still spans many reads and writes.
BULK = (16 if NATIVE else 4) << 20


def read_to_end(sock):
    parts = []
    while True:
        data = sock.recv(1 << 20)
        if not data:
            return b"".join(parts)
        parts.append(data)


def read_exactly(sock, n):
    parts, have = [], 0
    while have < n:
        data = sock.recv(n - have)
        if not data:
            break
        parts.append(data)
        have += len(data)
    return b"".join(parts)


def ended(sock):
    """True once the peer's end (end of stream or a reset) reaches this socket."""
    try:
        return sock.recv(1) == b""
    except ConnectionError:
        return True


def tunnel_request(kind, port):
    """The bytes that open a tunnel to 127.0.0.1:port, and the length of the proxy's answer
    (None: up to the end of the HTTP head)."""
    if kind == "connect":
        return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port), None
    return (b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton(LOOPBACK) +
            struct.pack(">H", port)), 12


def read_answer(sock, kind, length):
    if length is not None:
        answer = read_exactly(sock, length)
        assert answer[:4] == b"\x05\x00\x05\x00", answer
        return
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        data = sock.recv(1)
        assert data, "no answer to CONNECT: %r" % head
        head += data
    assert head.startswith(b"HTTP/1.1 200"), head


class TunnelRelayTest(sbxtest.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.stderr = os.path.join(self.tmp, "stderr.txt")
        self.p = ProxyProcess({"default": "deny", "allow": [LOOPBACK]}, stderr_path=self.stderr)
        self.addCleanup(self.p.stop)
        self.origin = Listener(timeout=IO_TIMEOUT)
        self.addCleanup(self.origin.close)

    def open(self, kind, early=b""):
        """A client socket tunnelled to a fresh origin connection: (client, upstream).
        `early` goes out in the same write as the request, before any answer."""
        port = self.p.http_port if kind == "connect" else self.p.socks_port
        client = socket.create_connection((LOOPBACK, port), timeout=IO_TIMEOUT)
        request, length = tunnel_request(kind, self.origin.port)
        client.sendall(request + early)
        upstream = self.origin.accept()
        read_answer(client, kind, length)
        return client, upstream

    def test_bulk_both_ways_at_once_arrives_unchanged(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                client, upstream = self.open(kind)
                up = random.Random(1).randbytes(BULK)
                down = random.Random(2).randbytes(BULK)
                got = {}

                def send(sock, data):
                    sock.sendall(data)
                    sock.shutdown(socket.SHUT_WR)

                def receive(name, sock):
                    got[name] = read_to_end(sock)

                workers = [threading.Thread(target=send, args=(client, up)),
                           threading.Thread(target=send, args=(upstream, down)),
                           threading.Thread(target=receive, args=("origin", upstream)),
                           threading.Thread(target=receive, args=("client", client))]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join(IO_TIMEOUT * 2)
                self.assertEqual(len(got.get("origin", b"")), len(up))
                self.assertTrue(got["origin"] == up, "bytes changed on the way up")
                self.assertEqual(len(got.get("client", b"")), len(down))
                self.assertTrue(got["client"] == down, "bytes changed on the way down")
                client.close()
                upstream.close()

    def test_half_close_from_either_side_keeps_the_other_direction(self):
        for kind in KINDS:
            for client_first in (True, False):
                with self.subTest(kind=kind, client_first=client_first):
                    client, upstream = self.open(kind)
                    closer, other = (client, upstream) if client_first else (upstream, client)
                    closer.sendall(b"request")
                    closer.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(other), b"request")
                    # The side that half-closed still gets what is sent after.
                    other.sendall(b"late answer")
                    self.assertEqual(read_exactly(closer, 11), b"late answer")
                    other.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(closer), b"")
                    client.close()
                    upstream.close()

    def test_reset_from_either_side_ends_the_tunnel(self):
        for kind in KINDS:
            for client_resets in (True, False):
                with self.subTest(kind=kind, client_resets=client_resets):
                    client, upstream = self.open(kind)
                    client.sendall(b"x")
                    self.assertEqual(read_exactly(upstream, 1), b"x")
                    resetter, other = (client, upstream) if client_resets else (upstream, client)
                    resetter.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    resetter.close()
                    self.assertTrue(ended(other), "the far side never learnt of the reset")
                    other.close()
        if NATIVE:
            # A CONNECT tunnel reports how it failed; a SOCKS5 relay ends quietly. (Wine may
            # hand a reset on as end of stream, which is no failure.) The line is written once
            # the tunnel has ended both ways, which may be after the far side learnt of it.
            def lines():
                with open(self.stderr) as f:
                    return [l for l in f.read().splitlines() if "tunnel error" in l]

            wait_until(lambda: len(lines()) >= 2, 30)
            self.assertEqual(len(lines()), 2, lines())
            for line in lines():
                self.assertRegex(line, r"^sandbox: CONNECT tunnel error \(session=[^)]+\): "
                                       r"proxy request error: ")

    def test_bytes_sent_before_the_tunnel_opens_arrive_first(self):
        cases = [("connect", "with the request"), ("socks", "with the request"),
                 ("connect", "right after the answer"), ("socks", "right after the answer")]
        for kind, when in cases:
            with self.subTest(kind=kind, when=when):
                if when == "with the request":
                    client, upstream = self.open(kind, early=b"EARLY")
                else:
                    client, upstream = self.open(kind)
                    client.sendall(b"EARLY")
                self.assertEqual(read_exactly(upstream, 5), b"EARLY")
                client.sendall(b" then more")
                client.shutdown(socket.SHUT_WR)
                self.assertEqual(read_to_end(upstream), b" then more")
                upstream.sendall(b"answer")
                upstream.shutdown(socket.SHUT_WR)
                self.assertEqual(read_to_end(client), b"answer")
                client.close()
                upstream.close()

    @unittest.skipUnless(NATIVE and os.path.isdir("/proc/self/fd"), "counts /proc descriptors")
    def test_idle_tunnels_hold_no_pipe(self):
        pid = self.p.proc.pid

        def pipes():
            count = 0
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("pipe:")
                except OSError:
                    pass  # closed while listed
            return count

        before = pipes()
        tunnels = []
        for i in range(100):
            client, upstream = self.open(KINDS[i % 2])
            # Data both ways, so that each direction has moved bytes and is idle again.
            client.sendall(b"ping %d" % i)
            self.assertEqual(read_exactly(upstream, len(b"ping %d" % i)), b"ping %d" % i)
            upstream.sendall(b"pong")
            self.assertEqual(read_exactly(client, 4), b"pong")
            tunnels.append((client, upstream))
        # The process may keep two empty pipes (four descriptors) for its next bursts, however
        # many worker threads it runs. Nothing grows with the number of tunnels.
        pooled = 4
        self.assertTrue(wait_until(lambda: pipes() <= before + pooled, 30),
                        "pipes: %d before, %d with 100 idle tunnels" % (before, pipes()))
        for client, upstream in tunnels:
            client.close()
            upstream.close()


if __name__ == "__main__":
    unittest.main()
