"""Message framing on the HTTP proxy's forwarding path, against the real proxy process.

Origins here are raw sockets that send exactly the bytes under test; clients are raw sockets,
curl and Node's keep-alive agent. A proxy must never pass on a message whose end the next hop
could find somewhere else than the proxy did.
"""
import json
import os
import shutil
import socket
import subprocess
import threading
import unittest

import sbxtest
from proxyproc import EchoOrigin, ProxyProcess, read_head, recv_all

CURL = shutil.which("curl")
NODE = shutil.which("node")
# A guard against a hang, never a measure: every wait below ends long before it on success.
PATIENCE = 60


def recv_head(sock):
    """The request head an origin receives, as bytes, and what came after it."""
    head, rest = read_head(sock)
    return head.encode("latin-1"), rest


def scripted_origin(answers):
    """An origin that reads one request head per connection and answers with the bytes that
    answers(head) returns, then holds the connection until the proxy closes it. Heads are
    kept in order of arrival."""
    heads = []

    def handle(sock):
        head, _ = recv_head(sock)
        heads.append(head)
        sock.sendall(answers(head))
        try:
            recv_all(sock)
        except OSError:
            pass

    origin = EchoOrigin(handle)
    origin.heads = heads
    return origin


def read_until(sock, ending, data=b""):
    """data and what the socket sends after it, until the whole ends with ending (or EOF)."""
    while not data.endswith(ending):
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data


def curl(*args):
    out = subprocess.run([CURL, "-sS", "--noproxy", "", "-w", "\n%{http_code}"] + list(args),
                         capture_output=True, timeout=PATIENCE * 2,
                         env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    body, _, code = out.stdout.rpartition(b"\n")
    return out.returncode, body, int(code or b"0"), out.stderr


def chunked_decode(body):
    """The data of a chunked body that is complete, with nothing after its last chunk (no
    trailer fields); raises ValueError for anything else."""
    data, rest = b"", body
    while True:
        size_line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            raise ValueError("truncated chunk size: %r" % body[-40:])
        size = int(size_line, 16)
        if size == 0:
            if rest != b"\r\n":
                raise ValueError("after the last chunk: %r" % rest[:40])
            return data
        if rest[size:size + 2] != b"\r\n":
            raise ValueError("truncated chunk")
        data, rest = data + rest[:size], rest[size + 2:]


def chunked_complete(body):
    try:
        chunked_decode(body)
        return True
    except ValueError as e:
        return not str(e).startswith("truncated")


class FramingTest(sbxtest.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.p = ProxyProcess({"default": "allow"},
                              stderr_path=os.path.join(self.tmp, "stderr.txt"))
        self.addCleanup(self.p.stop)

    def origin(self, answers):
        o = scripted_origin(answers)
        self.addCleanup(o.close)
        return o

    def client(self):
        s = socket.create_connection(("127.0.0.1", self.p.http_port))
        s.settimeout(PATIENCE)
        self.addCleanup(s.close)
        return s


CHUNKED_HELLO = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"


def bodiless_or_hello(head):
    """/body answers a chunked "hello"; /s/NNN answers status NNN with a chunked framing
    header and, as such a response must, no body; HEAD gets the head of a chunked answer."""
    line = head.split(b"\r\n", 1)[0]
    method, target = line.split(b" ")[:2]
    if b"/s/" in target:
        status = target.rsplit(b"/", 1)[1]
        return b"HTTP/1.1 " + status + b" X\r\nTransfer-Encoding: chunked\r\nETag: \"e\"\r\n\r\n"
    if method == b"HEAD":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    return CHUNKED_HELLO


class BodilessResponses(FramingTest):
    """A response to HEAD, a 204 and a 304 end with their head whatever framing header they
    carry; the connection then serves the next request."""

    def test_the_next_response_follows_the_head_directly(self):
        origin = self.origin(bodiless_or_hello)
        base = "http://127.0.0.1:%d" % origin.port
        for method, path, status in [("HEAD", "/body", 200), ("GET", "/s/204", 204),
                                     ("GET", "/s/304", 304), ("GET", "/body", 200)]:
            with self.subTest(method=method, path=path):
                s = self.client()
                s.sendall(("%s %s%s HTTP/1.1\r\nHost: x\r\n\r\n" % (method, base, path)).encode())
                head, rest = read_head(s)
                self.assertTrue(head.startswith("HTTP/1.1 %d " % status), head)
                if method == "GET" and status == 200:
                    # The control: a body that is there is passed on.
                    body = read_until(s, b"0\r\n\r\n", rest)
                    self.assertEqual(body, b"5\r\nhello\r\n0\r\n\r\n")
                    continue
                s.sendall(("GET %s/body HTTP/1.1\r\nHost: x\r\n\r\n" % base).encode())
                after = read_until(s, b"hello\r\n0\r\n\r\n", rest)
                self.assertTrue(after.startswith(b"HTTP/1.1 200 OK\r\n"), after[:40])
                self.assertTrue(after.endswith(b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), after)

    def test_an_empty_chunked_body_ends_once(self):
        # A chunked body with no data (with or without trailer fields) has one last chunk;
        # a second one would be read as the start of the next response.
        for trailer in (b"", b"X-Trailer: y\r\n"):
            with self.subTest(trailer=trailer):
                empty = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer + b"\r\n"
                origin = self.origin(lambda head: CHUNKED_HELLO if b"/body" in head else empty)
                base = "http://127.0.0.1:%d" % origin.port
                s = self.client()
                s.sendall(("GET %s/empty HTTP/1.1\r\nHost: x\r\n\r\n" % base).encode())
                head, rest = read_head(s)
                self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
                s.sendall(("GET %s/body HTTP/1.1\r\nHost: x\r\n\r\n" % base).encode())
                after = read_until(s, b"hello\r\n0\r\n\r\n", rest)
                self.assertTrue(after.startswith(b"0\r\n\r\nHTTP/1.1 200 OK\r\n"), after[:40])

    @unittest.skipUnless(NODE, "node is not installed")
    def test_nodes_keep_alive_agent_reads_head_then_get(self):
        origin = self.origin(bodiless_or_hello)
        script = r"""
const http = require('http');
const [proxyPort, base] = process.argv.slice(1);
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const sockets = new Set();
function ask(method, path) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port: Number(proxyPort), method, agent,
                              path: base + path}, res => {
      sockets.add(res.socket);
      let body = '';
      res.setEncoding('latin1');
      res.on('data', d => body += d);
      res.on('end', () => resolve([method, res.statusCode, body]));
    });
    req.on('error', reject);
    req.end();
  });
}
(async () => {
  const out = [];
  for (const [m, p] of [['HEAD', '/body'], ['GET', '/body'], ['GET', '/s/204'],
                        ['GET', '/body'], ['GET', '/s/304'], ['GET', '/body']]) {
    out.push(await ask(m, p));
  }
  agent.destroy();
  console.log(JSON.stringify({out, sockets: sockets.size}));
})().catch(e => { console.log(JSON.stringify({error: String(e)})); });
"""
        run = subprocess.run([NODE, "-e", script, str(self.p.http_port),
                              "http://127.0.0.1:%d" % origin.port],
                             capture_output=True, timeout=PATIENCE * 2,
                             env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
        got = json.loads(run.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", got)
        self.assertEqual(got["out"], [["HEAD", 200, ""], ["GET", 200, "hello"], ["GET", 204, ""],
                                      ["GET", 200, "hello"], ["GET", 304, ""],
                                      ["GET", 200, "hello"]])
        # One connection carried all six: the agent's keep-alive is what the fault broke.
        self.assertEqual(got["sockets"], 1)


class InterimResponses(FramingTest):
    """1xx answers before the final one are interim, however many there are: an HTTP/1.1
    client sees each (100 Continue aside, which the proxy gives itself), an HTTP/1.0 client
    none, and both get the final answer."""

    @staticmethod
    def interim_then_final(count):
        def answers(head):
            out = b"HTTP/1.1 100 Continue\r\n\r\n"
            for i in range(count):
                out += b"HTTP/1.1 103 Early Hints\r\nLink: </s%d.css>; rel=preload\r\n\r\n" % i
            out += b"HTTP/1.1 102 Processing\r\n\r\n"
            return out + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"
        return answers

    def test_every_interim_answer_stays_interim(self):
        for count in (1, 150):
            origin = self.origin(self.interim_then_final(count))
            url = "http://127.0.0.1:%d/" % origin.port
            for version in ("1.1", "1.0"):
                with self.subTest(interims=count, version=version):
                    s = self.client()
                    s.sendall(("GET %s HTTP/%s\r\nHost: x\r\nConnection: close\r\n\r\n" %
                               (url, version)).encode())
                    data = recv_all(s)
                    heads = []
                    while data.startswith(b"HTTP/1.1 1"):
                        head, _, data = data.partition(b"\r\n\r\n")
                        heads.append(head.split(b"\r\n")[0])
                    if version == "1.1":
                        self.assertEqual(heads, [b"HTTP/1.1 103 Early Hints"] * count +
                                         [b"HTTP/1.1 102 Processing"])
                    else:
                        self.assertEqual(heads, [])
                    head, _, body = data.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                    self.assertEqual(body, b"final")

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_curl_gets_the_final_answer(self):
        for count in (1, 150):
            with self.subTest(interims=count):
                origin = self.origin(self.interim_then_final(count))
                rc, body, code, err = curl("-x", "http://127.0.0.1:%d" % self.p.http_port,
                                           "http://127.0.0.1:%d/" % origin.port)
                self.assertEqual((rc, code, body), (0, 200, b"final"), err)


class AmbiguousFraming(FramingTest):
    """A message whose body could end in two places is never passed on: a request is refused
    with 400 before it reaches the origin, a response is replaced by a 502."""

    REQUESTS = [
        ("two coding lines", b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
        ("chunked line first", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
        ("chunked not last", b"Transfer-Encoding: chunked, gzip\r\n"),
        ("chunked twice", b"Transfer-Encoding: chunked, chunked\r\n"),
        ("no chunked", b"Transfer-Encoding: gzip\r\n"),
        ("empty coding list", b"Transfer-Encoding: ,\r\n"),
        ("chunked and length", b"Transfer-Encoding: chunked\r\nContent-Length: 9\r\n"),
        ("length and chunked", b"Content-Length: 9\r\nTransfer-Encoding: chunked\r\n"),
        ("other coding and length", b"Transfer-Encoding: gzip\r\nContent-Length: 9\r\n"),
        ("two lengths", b"Content-Length: 9\r\nContent-Length: 10\r\n"),
        ("length list", b"Content-Length: 9, 10\r\n"),
    ]

    def test_requests_are_refused_before_the_origin(self):
        origin = self.origin(lambda head: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        for name, framing in self.REQUESTS:
            with self.subTest(name):
                s = self.client()
                s.sendall(b"POST http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n" % origin.port +
                          framing + b"\r\n4\r\nbody\r\n0\r\n\r\n" +
                          b"GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % origin.port)
                data = recv_all(s)  # the refusal ends the connection
                self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:60])
                self.assertEqual(data.count(b"HTTP/1.1"), 1, data)
        self.assertEqual(origin.heads, [])
        self.assertEqual(origin.connections, 0)

    def test_sound_request_framing_goes_on(self):
        got = []

        def handle(sock):
            head, rest = recv_head(sock)
            if b"chunked" in head:
                rest = read_until(sock, b"0\r\n\r\n", rest)
            else:
                while len(rest) < 4:
                    rest += sock.recv(100)
            got.append((head, rest))
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            recv_all(sock)

        origin = EchoOrigin(handle)
        self.addCleanup(origin.close)
        url = b"http://127.0.0.1:%d/" % origin.port
        cases = [
            (b"Transfer-Encoding: chunked\r\n", b"4\r\nbody\r\n0\r\n\r\n"),
            (b"Transfer-Encoding: gzip, chunked\r\n", b"4\r\nbody\r\n0\r\n\r\n"),
            (b"Content-Length: 4\r\n", b"body"),
            (b"Content-Length: 4\r\nContent-Length: 4\r\n", b"body"),
            (b"Content-Length: 4, 4\r\n", b"body"),
        ]
        for framing, body in cases:
            with self.subTest(framing):
                s = self.client()
                s.sendall(b"POST " + url + b" HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + body)
                head, rest = read_head(s)
                self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
                fwd_head, fwd_body = got[-1]
                lines = fwd_head.lower().split(b"\r\n")
                framing_lines = [l for l in lines if l.startswith((b"content-length:",
                                                                   b"transfer-encoding:"))]
                if b"chunked" in framing:
                    self.assertEqual(framing_lines, [framing.lower().strip()])
                    self.assertTrue(fwd_body.endswith(b"0\r\n\r\n"), fwd_body)
                    self.assertIn(b"body", fwd_body)
                else:
                    # Repeated equal lengths go on as the one length they agree on.
                    self.assertEqual(framing_lines, [b"content-length: 4"])
                    self.assertEqual(fwd_body, b"body")

    def test_a_chunked_upload_ends_with_one_last_chunk(self):
        # Whatever the body's size and however the client's writes split it, the origin gets
        # the data and exactly one last chunk, with nothing after it.
        got = []

        def handle(sock):
            head, rest = recv_head(sock)
            body = rest
            while not chunked_complete(body):
                piece = sock.recv(65536)
                if not piece:
                    break
                body += piece
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            # The proxy closes the upstream after the exchange: anything before that is extra.
            got.append((body, recv_all(sock)))

        origin = EchoOrigin(handle)
        self.addCleanup(origin.close)
        head = b"POST http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % origin.port
        for size in (0, 1, 65535, 65536):
            data = bytes(i % 251 for i in range(size))
            body = (b"%x\r\n" % size + data + b"\r\n" if size else b"") + b"0\r\n\r\n"
            for split in (False, True):
                with self.subTest(size=size, split=split):
                    s = self.client()
                    if split:
                        for piece in (head, body[:len(body) // 2], body[len(body) // 2:]):
                            s.sendall(piece)
                            threading.Event().wait(0.05)
                    else:
                        s.sendall(head + body)
                    answer, rest = read_head(s)
                    self.assertTrue(answer.startswith("HTTP/1.1 200 "), answer)
                    s.close()
                    self.assertTrue(self.wait_for(lambda: len(got) == 1))
                    forwarded, after = got.pop()
                    self.assertEqual(chunked_decode(forwarded), data)
                    self.assertEqual(after, b"")

    def wait_for(self, condition):
        for _ in range(PATIENCE * 20):
            if condition():
                return True
            threading.Event().wait(0.05)
        return False

    RESPONSES = [
        ("two coding lines",
         b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ("chunked line first",
         b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ("chunked not last", b"Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ("chunked twice", b"Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ("chunked and length",
         b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ("other coding and length", b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"),
        ("two lengths", b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
        ("length list", b"Content-Length: 5, 6\r\n\r\nhello!"),
    ]

    def test_responses_become_502(self):
        for name, rest in self.RESPONSES:
            with self.subTest(name):
                origin = self.origin(lambda head, rest=rest: b"HTTP/1.1 200 OK\r\n" + rest)
                s = self.client()
                s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
                head, body = read_head(s)
                self.assertTrue(head.startswith("HTTP/1.1 502 "), head)
                length = int([l for l in head.split("\r\n")
                              if l.lower().startswith("content-length:")][0].split(":")[1])
                while len(body) < length:
                    body += s.recv(4096)
                self.assertTrue(body.startswith(b"client error (SendRequest): "), body)
                self.assertNotIn(b"hello", body)
                # The connection goes on with the next request.
                s.sendall(b"GET /x HTTP/1.1\r\n\r\n")
                head, _ = read_head(s)
                self.assertTrue(head.startswith("HTTP/1.1 400 "), head)

    def test_sound_response_framing_goes_on(self):
        cases = [
            (b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", None),
            (b"Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", None),
            (b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", b"content-length: 5"),
            (b"Content-Length: 5, 5\r\n\r\nhello", b"content-length: 5"),
        ]
        for rest, length_line in cases:
            with self.subTest(rest):
                origin = self.origin(lambda head, rest=rest: b"HTTP/1.1 200 OK\r\n" + rest)
                s = self.client()
                s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n" % origin.port)
                data = recv_all(s)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                lines = head.lower().split(b"\r\n")
                if length_line:
                    self.assertEqual([l for l in lines if l.startswith(b"content-length:")],
                                     [length_line])
                    self.assertEqual(body, b"hello")
                else:
                    self.assertIn(b"hello", body)
                    self.assertTrue(body.endswith(b"0\r\n\r\n"), body)


class AbandonedRequests(FramingTest):
    """A client that goes away while the origin is silent takes the upstream connection with
    it; a client that stays gets its answer, pipelined requests included."""

    def silent_origin(self, preamble):
        """An origin that sends preamble and then nothing; it notes when the proxy closes."""
        arrived = threading.Semaphore(0)
        closed = threading.Semaphore(0)

        def handle(sock):
            recv_head(sock)
            if preamble:
                sock.sendall(preamble)
            arrived.release()
            try:
                recv_all(sock)
            except OSError:
                pass
            closed.release()

        origin = EchoOrigin(handle)
        self.addCleanup(origin.close)
        return origin, arrived, closed

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.p.proc.pid))

    def test_a_client_gone_closes_the_upstream(self):
        cases = [("before the head", b"")]
        if not sbxtest.WINDOWS:
            # Only readiness-based I/O keeps watching the client while the body is relayed.
            cases.append(("inside the body",
                          b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"))
        count = 20
        for name, preamble in cases:
            with self.subTest(name):
                origin, arrived, closed = self.silent_origin(preamble)
                before = None if sbxtest.WINDOWS else self.descriptors()
                for _ in range(count):
                    s = socket.create_connection(("127.0.0.1", self.p.http_port))
                    s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" %
                              origin.port)
                    self.assertTrue(arrived.acquire(timeout=PATIENCE))
                    s.close()
                for i in range(count):
                    self.assertTrue(closed.acquire(timeout=PATIENCE),
                                    "%d of %d upstream connections still open" % (count - i, count))
                if before is not None:
                    # The client side closes right after the upstream: wait for it, bounded.
                    for _ in range(PATIENCE * 10):
                        if self.descriptors() <= before:
                            break
                        threading.Event().wait(0.1)
                    self.assertLessEqual(self.descriptors(), before)

    def test_a_waiting_client_gets_its_answers(self):
        release = threading.Event()
        served = []

        def handle(sock):
            head, _ = recv_head(sock)
            served.append(head.split(b"\r\n")[0])
            release.wait(PATIENCE)
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            recv_all(sock)

        origin = EchoOrigin(handle)
        self.addCleanup(origin.close)
        s = self.client()
        request = b"GET http://127.0.0.1:%d/%%s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port
        s.sendall(request % b"first")
        for _ in range(PATIENCE * 10):
            if served:
                break
            threading.Event().wait(0.1)
        # The second request comes while the first waits for the origin.
        s.sendall(request % b"second")
        release.set()
        data = b""
        while data.count(b"\r\n\r\nok") < 2:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 2, data)
        self.assertEqual(served, [b"GET /first HTTP/1.1", b"GET /second HTTP/1.1"])


if __name__ == "__main__":
    unittest.main()
