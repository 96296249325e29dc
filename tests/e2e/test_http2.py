"""HTTP/2 with prior knowledge on the proxy's HTTP port, driven by Python's h2 over loopback:
every request on every stream gets what the same request gets over HTTP/1.1 (answers, texts,
decision records), tunnels and bodies respect both flow-control windows, and floods end
only the connection that sends them.

Each refusal is compared with the HTTP/1.1 answer to the same request from the same proxy,
so that the two protocols cannot drift apart."""
import hashlib
import os
import select
import socket
import struct
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hpack
import hyperframe.frame

import sbxtest
from proxyproc import EchoOrigin, Origin, ProxyProcess, read_head, read_records, recv_all

IO_TIMEOUT = 60
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Stream:
    def __init__(self):
        self.status = None
        self.headers = []
        self.interim = []  # the heads of 1xx answers, in order
        self.data = bytearray()
        self.ended = False
        self.reset = None

    def header(self, name):
        return dict(self.headers).get(name)

    @property
    def done(self):
        return self.ended or self.reset is not None


class H2Client:
    """One HTTP/2 connection with prior knowledge. Reading and writing go on together
    (select), so that a transfer in both directions never waits on itself, and received
    DATA is acknowledged as it is consumed: the proxy sees the client's window open only
    as fast as the client reads."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.sock.setblocking(False)
        # h2 4.1 wants a :path on every request it sends, CONNECT included, against RFC 9113
        # section 8.5: the test writes its heads as a real client does, and some malformed.
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                           validate_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config)
        self.conn.initiate_connection()
        self.out = bytearray()
        self.streams = {}
        self.terminated = None  # the GOAWAY error code, once one arrives
        self.eof = False
        self.remote_settings_seen = False
        self.wait_for(lambda: self.remote_settings_seen, "the proxy's SETTINGS")

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def ended(self):
        return self.eof or self.terminated is not None

    def io(self, wait):
        """One round of reading and writing; True when something moved."""
        self.out += self.conn.data_to_send()
        readable, writable, _ = select.select([self.sock], [self.sock] if self.out else [], [], wait)
        if writable:
            try:
                del self.out[:self.sock.send(self.out)]
            except BlockingIOError:
                pass
            except OSError:
                self.eof = True
                self.out.clear()
        if readable and not self.eof:
            try:
                data = self.sock.recv(1 << 20)
            except BlockingIOError:
                return True
            except OSError:
                data = b""
            if not data:
                self.eof = True
            elif self.terminated is None:
                for event in self.conn.receive_data(data):
                    self._event(event)
        return bool(readable or writable)

    def _event(self, ev):
        st = self.streams.get(getattr(ev, "stream_id", None))
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            self.remote_settings_seen = True
        elif isinstance(ev, h2.events.ResponseReceived):
            st.headers = list(ev.headers)
            st.status = int(st.header(":status"))
        elif isinstance(ev, h2.events.InformationalResponseReceived):
            st.interim.append(list(ev.headers))
        elif isinstance(ev, h2.events.DataReceived):
            st.data += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            st.ended = True
        elif isinstance(ev, h2.events.StreamReset):
            st.reset = ev.error_code
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.terminated = ev.error_code

    def wait_for(self, predicate, what, seconds=IO_TIMEOUT):
        deadline = time.monotonic() + seconds
        while not predicate():
            if self.eof or time.monotonic() > deadline:
                if predicate():
                    break
                raise AssertionError("no %s (connection %s)" % (
                    what, "closed" if self.eof else "still open"))
            self.io(0.2)

    def open(self, headers, end=False):
        sid = self.conn.get_next_available_stream_id()
        self.streams[sid] = Stream()
        self.conn.send_headers(sid, headers, end_stream=end)
        return sid

    def send(self, sid, data, end=False):
        """Sends within the proxy's windows, reading meanwhile (which is what opens them)."""
        view = memoryview(data)
        while view:
            n = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                    len(view))
            if n <= 0 or len(self.out) > (1 << 20):
                if self.ended:
                    raise AssertionError("connection ended while sending")
                self.io(0.2)
                continue
            self.conn.send_data(sid, bytes(view[:n]), end_stream=end and n == len(view))
            view = view[n:]
            self.io(0)
        if end and not data:
            self.conn.end_stream(sid)
        self.io(0)

    def request(self, headers, body=b""):
        sid = self.open(headers, end=not body)
        if body:
            self.send(sid, body, end=True)
        return sid

    def finish(self, sid, what="the stream's end"):
        st = self.streams[sid]
        self.wait_for(lambda: st.done, what)
        return st


def get_headers(authority, path="/", method="GET", scheme="http", extra=()):
    return [(":method", method), (":scheme", scheme), (":authority", authority),
            (":path", path)] + list(extra)


def connect_headers(authority):
    return [(":method", "CONNECT"), (":authority", authority)]


def http1_answer(port, raw):
    """(status, content-type, body) of the HTTP/1.1 answer to one raw request."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(raw)
        head, body = read_head(s)
        lines = head.split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        length = int(fields.get("content-length", "0"))
        while len(body) < length:
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
    return int(lines[0].split(" ")[1]), fields.get("content-type"), body


def echo(sock):
    """An origin that sends back what it receives, and ends its side after the client's."""
    while True:
        data = sock.recv(1 << 16)
        if not data:
            break
        sock.sendall(data)
    sock.shutdown(socket.SHUT_WR)


def read_frames(sock, on_frame, done):
    """Reads raw HTTP/2 frames from sock, handing each to on_frame, until done() holds."""
    data = b""
    while not done():
        piece = sock.recv(1 << 16)
        if not piece:
            raise AssertionError("the proxy closed the connection")
        data += piece
        while len(data) >= 9:
            frame, length = hyperframe.frame.Frame.parse_frame_header(memoryview(data[:9]))
            if len(data) < 9 + length:
                break
            frame.parse_body(memoryview(data[9:9 + length]))
            data = data[9 + length:]
            on_frame(frame)


class BusyOrigin(Origin):
    # Every stream of one connection may reach the origin at once: a deeper accept queue
    # than the usual five, so that no connection of the proxy is dropped before it is seen.
    request_queue_size = 128


class BusyEchoOrigin(EchoOrigin):
    request_queue_size = 128


class HoldingOrigin(BusyEchoOrigin):
    """A target that takes what it is sent and never answers; it counts the connections it
    has seen and those that have ended, which end only when the proxy lets go of them. With
    deaf=True it does not read either (its receive buffer small), so that the proxy's writes
    to it stall; with ends=True it ends its own side at once."""

    def __init__(self, deaf=False, ends=False):
        self.deaf = deaf
        self.ends = ends
        self.lock = threading.Condition()
        self.seen = 0
        self.open = 0
        self.ended = 0
        self.release = threading.Event()
        super().__init__(self._hold)

    def server_bind(self):
        if self.deaf:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        super().server_bind()

    def _hold(self, sock):
        with self.lock:
            self.seen += 1
            self.open += 1
            self.lock.notify_all()
        try:
            if self.ends:
                sock.shutdown(socket.SHUT_WR)
            if self.deaf:
                self.release.wait(IO_TIMEOUT)
            while sock.recv(1 << 16):
                pass
        except OSError:
            pass
        finally:
            with self.lock:
                self.open -= 1
                self.ended += 1
                self.lock.notify_all()

    def wait(self, predicate, seconds=IO_TIMEOUT):
        with self.lock:
            return self.lock.wait_for(lambda: predicate(self), seconds)

    def close(self):
        self.release.set()
        super().close()


class Http2Case(sbxtest.TempDirTestCase):
    def proxy(self, policy, env=None):
        self.log = os.path.join(self.tmp, "decisions.jsonl")
        policy = dict(policy)
        policy["logging"] = {"decisionLogPath": sbxtest.to_windows_path(self.log)}
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        p = ProxyProcess(policy, env=env, stderr_path=self.stderr_path)
        self.addCleanup(p.stop)
        return p

    def client(self, p):
        c = H2Client(p.http_port)
        self.addCleanup(c.close)
        return c

    def origin(self):
        o = BusyOrigin()
        self.addCleanup(o.close)
        return o

    def echo_origin(self, handler=echo):
        o = BusyEchoOrigin(handler)
        self.addCleanup(o.close)
        return o

    def assert_http1_still_served(self, p, origin):
        status, _, body = http1_answer(p.http_port, b"GET http://127.0.0.1:%d/hello HTTP/1.1\r\n"
                                       b"Host: x\r\nConnection: close\r\n\r\n" % origin.port)
        self.assertEqual((status, body), (200, b"hello from origin\n"))

    def assert_same_answer(self, st, http1):
        status, ctype, body = http1
        # A complete answer ends the stream; the proxy may then reset the client's side with
        # NO_ERROR (RFC 9113 section 8.1), nothing else.
        self.assertTrue(st.ended)
        self.assertIn(st.reset, (None, h2.errors.ErrorCodes.NO_ERROR))
        self.assertEqual((st.status, st.header("content-type"), bytes(st.data)), (status, ctype, body))


class ForwardingTest(Http2Case):
    def test_get_and_post_reach_the_origin_as_http1_requests(self):
        p = self.proxy({"default": "deny", "allow": ["127.0.0.1"]})
        origin = self.origin()
        authority = "127.0.0.1:%d" % origin.port
        upload = os.urandom(200 * 1024)  # more than the initial 64 KiB window
        with self.client(p) as c:
            get = c.request(get_headers(authority, "/echo?a=1", extra=[
                ("cookie", "a=1"), ("x-trace", "t1"), ("cookie", "b=2")]))
            post = c.request(get_headers(authority, "/sink", method="POST", extra=[
                ("content-length", str(len(upload)))]), upload)
            big = c.request(get_headers(authority, "/big?n=%d" % (3 << 20)))
            st = c.finish(get)
            self.assertEqual(st.status, 200)
            lines = st.data.decode().splitlines()
            self.assertEqual(lines[0], "GET /echo?a=1 HTTP/1.1")
            self.assertIn("Host: %s" % authority, lines)
            self.assertIn("x-trace: t1", lines)
            # HTTP/2 lets a client split cookies; the origin gets them as one field.
            self.assertEqual([l.lower() for l in lines if l.lower().startswith("cookie")],
                             ["cookie: a=1; b=2"])
            st = c.finish(post)
            self.assertEqual((st.status, bytes(st.data)), (200, b"received %d\n" % len(upload)))
            st = c.finish(big)
            self.assertEqual((st.status, len(st.data), st.reset), (200, 3 << 20, None))
            # Hop-by-hop fields of the origin's HTTP/1.1 answer do not come back.
            self.assertFalse({"connection", "keep-alive", "transfer-encoding"} & {k for k, _ in st.headers})
        self.assertEqual(origin.uploads, [len(upload)])
        self.assertEqual([(r["protocol"], r["decision"]) for r in read_records(self.log)],
                         [("http", "allow")] * 3)

    def test_paths_origin_form_accepts_go_on_in_every_form(self):
        # Characters strict URI grammar wants escaped, sent as clients send them: what origin
        # form forwards, absolute form and HTTP/2 forward too, unchanged.
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        authority = b"127.0.0.1:%d" % origin.port
        for path in (b"/echo/\xc3\xa9", b"/echo/a|b{c}", b"/echo/%zz?q=\"x\""):
            with self.subTest(path=path):
                line = lambda body: body.split(b"\n")[0]
                status, _, body = http1_answer(p.http_port, b"GET " + path + b" HTTP/1.1\r\nHost: " +
                                               authority + b"\r\nConnection: close\r\n\r\n")
                self.assertEqual(status, 200)
                expected = line(body)
                status, _, body = http1_answer(p.http_port, b"GET http://" + authority + path +
                                               b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual((status, line(body)), (200, expected))
                with self.client(p) as c:
                    st = c.finish(c.request([(b":method", b"GET"), (b":scheme", b"http"),
                                             (b":authority", authority), (b":path", path)]))
                self.assertEqual((st.status, line(bytes(st.data))), (200, expected))

    def test_a_client_that_expects_100_continue_gets_it_before_it_sends(self):
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        body = b"x" * 5000
        with self.client(p) as c:
            sid = c.open(get_headers("127.0.0.1:%d" % origin.port, "/sink", method="POST", extra=[
                ("content-length", str(len(body))), ("expect", "100-continue")]))
            st = c.streams[sid]
            c.wait_for(lambda: st.interim, "100 Continue")
            self.assertEqual(st.interim, [[(":status", "100")]])
            c.send(sid, body, end=True)
            st = c.finish(sid)
            self.assertEqual((st.status, bytes(st.data)), (200, b"received %d\n" % len(body)))

    def test_interim_answers_go_on_as_interim_heads(self):
        # The origin's own 100 is not passed on (the proxy gives that one itself); the others
        # reach the client in order, without the HTTP/1 connection's fields, then the final one.
        count = 150

        def interim_then_final(sock):
            read_head(sock)
            out = b"HTTP/1.1 100 Continue\r\n\r\n"
            for i in range(count):
                out += b"HTTP/1.1 103 Early Hints\r\nLink: </s%d.css>; rel=preload\r\n" \
                       b"Connection: keep-alive\r\n\r\n" % i
            out += b"HTTP/1.1 102 Processing\r\n\r\n"
            sock.sendall(out + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")

        p = self.proxy({"default": "allow"})
        origin = self.echo_origin(interim_then_final)
        with self.client(p) as c:
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % origin.port)))
        self.assertEqual(st.interim, [[(":status", "103"), ("link", "</s%d.css>; rel=preload" % i)]
                                      for i in range(count)] + [[(":status", "102")]])
        self.assertEqual((st.status, bytes(st.data)), (200, b"final"))

    def test_a_protocol_switch_from_the_origin_fails_the_exchange(self):
        # An HTTP/2 stream cannot switch protocols: the origin's 101 ends the exchange as a
        # failed one, and the connection goes on.
        def switch(sock):
            read_head(sock)
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n")
            time.sleep(1)

        p = self.proxy({"default": "allow"})
        origin = self.echo_origin(switch)
        plain = self.origin()
        with self.client(p) as c:
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % origin.port)))
            self.assertEqual((st.status, st.header("content-type"), st.interim), (400, "text/plain", []))
            self.assertIn(b"SendRequest", bytes(st.data))
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % plain.port, "/hello")))
            self.assertEqual((st.status, bytes(st.data)), (200, b"hello from origin\n"))

    def test_refusals_match_http1_and_leave_the_connection_usable(self):
        # "localhost" is denied by name, the same origin by its address is not.
        p = self.proxy({"default": "allow", "deny": ["localhost"]})
        origin = self.origin()
        port = origin.port
        dead = sbxtest.dead_port(self)
        cases = [
            # (label, HTTP/2 request fields, the same request in HTTP/1.1)
            ("denied plain request", get_headers("localhost:%d" % port, "/hello"),
             b"GET http://localhost:%d/hello HTTP/1.1\r\nHost: x\r\n\r\n" % port),
            ("denied CONNECT", connect_headers("localhost:%d" % port),
             b"CONNECT localhost:%d HTTP/1.1\r\n\r\n" % port),
            ("https as a plain request", get_headers("127.0.0.1:%d" % port, "/", scheme="https"),
             b"GET https://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % port),
            ("ftp as a plain request", get_headers("unresolvable.invalid", "/", scheme="ftp"),
             b"GET ftp://unresolvable.invalid/ HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("CONNECT refused by the target", connect_headers("127.0.0.1:%d" % dead),
             b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % dead),
            ("CONNECT to an unclosed IPv6 literal", connect_headers("[::1"),
             b"CONNECT [::1 HTTP/1.1\r\n\r\n"),
            ("CONNECT with an empty port", connect_headers("127.0.0.1:"),
             b"CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n"),
            ("CONNECT with a port too large", connect_headers("127.0.0.1:70000"),
             b"CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n"),
        ]
        # The HTTP/1.1 answers first (they need nothing of HTTP/2), then the same requests as
        # streams of one connection.
        answers = [http1_answer(p.http_port, raw) for _, _, raw in cases]
        self.assertEqual([(a[0], a[1]) for a in answers],
                         [(403, "text/plain")] * 4 + [(502, "text/plain")] + [(400, "text/plain")] * 3)
        with self.client(p) as c:
            for (label, fields, _), http1 in zip(cases, answers):
                with self.subTest(label):
                    # A CONNECT leaves its side open, as a client waiting for its tunnel does.
                    sid = c.open(fields, end=fields[0][1] != "CONNECT")
                    self.assert_same_answer(c.finish(sid), http1)
                    self.assertFalse(c.ended)
            self.assertEqual(origin.connections, 0)
            # The same connection still serves an allowed request.
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % port, "/hello")))
            self.assertEqual((st.status, bytes(st.data)), (200, b"hello from origin\n"))
        # Every refusal over HTTP/2 wrote the record its HTTP/1.1 twin wrote, and no lookup
        # was made for the refused schemes.
        records = read_records(self.log)
        pairs = [(a["protocol"], a["decision"], a["reason"], a["resolved_ips"]) for a in records]
        self.assertEqual(pairs[0:5], pairs[5:10])
        self.assertEqual([p[:3] for p in pairs[0:5]],
                         [("http", "deny", "deny_list"), ("connect", "deny", "deny_list"),
                          ("https", "deny", "unsupported_protocol"),
                          ("ftp", "deny", "unsupported_protocol"),
                          ("connect", "allow", "default_allow")])
        self.assertEqual((pairs[2][3], pairs[3][3]), ([], []))
        self.assertEqual(len(records), 11)  # the malformed ones write none; the last GET one
        p.stop()
        with open(self.stderr_path, "rb") as f:
            failed = [l for l in f.read().splitlines() if b"CONNECT target connection failed" in l]
        self.assertEqual(len(failed), 2)

    def test_decision_records_match_http1(self):
        p = self.proxy({"default": "deny", "allow": ["127.0.0.1"]},
                       env={"ORVANE_SANDBOX_SESSION_ID": "sbx-11-22"})
        origin = self.origin()
        tunnel = self.echo_origin()
        http1_answer(p.http_port, b"GET http://127.0.0.1:%d/hello HTTP/1.1\r\nHost: x\r\n"
                     b"Connection: close\r\n\r\n" % origin.port)
        with socket.create_connection(("127.0.0.1", p.http_port), timeout=IO_TIMEOUT) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % tunnel.port)
            s.recv(4096)
        with self.client(p) as c:
            c.finish(c.request(get_headers("127.0.0.1:%d" % origin.port, "/hello")))
            sid = c.open(connect_headers("127.0.0.1:%d" % tunnel.port))
            c.send(sid, b"", end=True)
            c.finish(sid)
        records = read_records(self.log)
        self.assertEqual(len(records), 4)
        for one, two in ((records[0], records[2]), (records[1], records[3])):
            self.assertEqual(list(one), list(two))  # the same keys in the same order
            del one["timestamp"], two["timestamp"]
            self.assertEqual(one, two)
        self.assertEqual(records[0]["session_id"], "sbx-11-22")


class TunnelTest(Http2Case):
    def test_connect_carries_data_both_ways_and_half_closes(self):
        p = self.proxy({"default": "allow"})
        got = []

        def collect_then_answer(sock):
            data = recv_all(sock)
            got.append(data)
            sock.sendall(b"got:" + data)

        def speak_first(sock):
            sock.sendall(b"banner")
            sock.shutdown(socket.SHUT_WR)
            got.append(recv_all(sock))

        listener = self.echo_origin(collect_then_answer)
        talker = self.echo_origin(speak_first)
        with self.client(p) as c:
            # The client's END_STREAM ends the proxy's sending to the target, whose answer
            # still comes back.
            sid = c.open(connect_headers("127.0.0.1:%d" % listener.port))
            c.wait_for(lambda: c.streams[sid].status is not None, "CONNECT answer")
            st = c.streams[sid]
            self.assertEqual(st.status, 200)
            self.assertFalse(st.ended)  # the stream is the tunnel now
            c.send(sid, b"early")
            c.send(sid, b"+late", end=True)
            c.finish(sid)
            self.assertEqual((bytes(st.data), st.ended, st.reset), (b"got:early+late", True, None))
            # The target's end of sending ends the stream; the client may still send.
            sid = c.open(connect_headers("127.0.0.1:%d" % talker.port))
            c.wait_for(lambda: c.streams[sid].ended, "the target's end")
            self.assertEqual(bytes(c.streams[sid].data), b"banner")
            c.send(sid, b"reply after the end", end=True)
            c.wait_for(lambda: len(got) == 2, "the target's read to its end")
        self.assertEqual(got, [b"early+late", b"reply after the end"])

    def test_a_reset_on_either_side_resets_the_other(self):
        p = self.proxy({"default": "allow"})
        seen = []
        done = threading.Event()

        def read_until_gone(sock):
            try:
                seen.append(recv_all(sock))
            except ConnectionResetError:
                seen.append("reset")
            done.set()

        def send_then_abort(sock):
            # Only once the tunnel is open (a reset before the proxy's connect completes
            # is a failed connection, 502).
            sock.recv(16)
            sock.sendall(b"partial")
            # An abortive close: the proxy reads a reset, not an end of stream.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()

        quiet = self.echo_origin(read_until_gone)
        aborting = self.echo_origin(send_then_abort)
        with self.client(p) as c:
            # The client cancels its tunnel: the target's connection ends with it.
            sid = c.open(connect_headers("127.0.0.1:%d" % quiet.port))
            c.wait_for(lambda: c.streams[sid].status == 200, "CONNECT answer")
            c.send(sid, b"hello")
            c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            c.io(0)
            self.assertTrue(done.wait(IO_TIMEOUT), "the target's connection stayed open")
            self.assertIn(seen[0], (b"hello", b"", "reset"))
            # The target aborts: the stream is reset (CONNECT_ERROR), not ended as if whole.
            # Under Wine the proxy's read of a reset connection completes as an end of stream
            # (Windows itself reports WSAECONNRESET), so there the stream merely ends.
            sid = c.open(connect_headers("127.0.0.1:%d" % aborting.port))
            c.wait_for(lambda: c.streams[sid].status is not None, "CONNECT answer")
            c.send(sid, b"go")
            st = c.finish(sid)
            if sbxtest.WINDOWS:
                self.assertEqual(st.status, 200)
            else:
                self.assertEqual((st.status, st.ended, st.reset),
                                 (200, False, h2.errors.ErrorCodes.CONNECT_ERROR))
            # The connection goes on.
            self.assertFalse(c.ended)
            sid = c.open(connect_headers("127.0.0.1:%d" % quiet.port))
            c.wait_for(lambda: c.streams[sid].status == 200, "CONNECT answer")

    def test_large_transfers_both_ways_keep_memory_flat(self):
        p = self.proxy({"default": "allow"})
        tunnel = self.echo_origin()
        origin = self.origin()
        size = 8 << 20
        payload = os.urandom(size)
        with self.client(p) as c:
            sid = c.open(connect_headers("127.0.0.1:%d" % tunnel.port))
            c.send(sid, payload, end=True)
            st = c.finish(sid, "the echoed 8 MiB")
            self.assertEqual((st.status, st.reset, len(st.data)), (200, None, size))
            self.assertEqual(hashlib.sha256(st.data).hexdigest(), hashlib.sha256(payload).hexdigest())
            big = 64 << 20
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % origin.port, "/big?n=%d" % big)))
            self.assertEqual((st.status, len(st.data)), (200, big))
        if not sbxtest.WINDOWS and os.environ.get("SBX_SANITIZED") != "1":
            # The proxy passed on only what the client's window let it: it never held more
            # than a small part of a body.
            self.assertLess(p.rss_kib(), 48 * 1024, "peak RSS %d KiB" % p.rss_kib())


class ConcurrencyTest(Http2Case):
    def test_many_interleaved_streams_on_one_connection(self):
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        tunnel = self.echo_origin()
        with self.client(p) as c:
            limit = c.conn.remote_settings.max_concurrent_streams
            self.assertGreaterEqual(limit, 16)
            self.assertLessEqual(limit, 1000)  # a limit is advertised
            n = min(limit, 60)
            streams = []  # (stream, what to send, what comes back)
            for i in range(n):
                if i % 3 == 0:
                    data = b"tunnel %d\n" % i * 100
                    sid = c.open(connect_headers("127.0.0.1:%d" % tunnel.port))
                    streams.append((sid, data, data))
                elif i % 3 == 1:
                    sid = c.open(get_headers("127.0.0.1:%d" % origin.port, "/echo?i=%d" % i), end=True)
                    streams.append((sid, None, b"GET /echo?i=%d HTTP/1.1\n" % i))
                else:
                    data = b"%d" % i * 1000
                    sid = c.open(get_headers("127.0.0.1:%d" % origin.port, "/sink", method="POST",
                                             extra=[("content-length", str(len(data)))]))
                    streams.append((sid, data, b"received %d\n" % len(data)))
            # Bodies and tunnel data go out only now that every stream is open.
            for sid, data, _ in streams:
                if data is not None:
                    c.send(sid, data, end=True)
            for sid, _, answer in streams:
                st = c.finish(sid)
                with self.subTest(stream=sid):
                    self.assertEqual((st.status, st.reset), (200, None), bytes(st.data[:200]))
                    self.assertEqual(bytes(st.data[:len(answer)]), answer)
        self.assertEqual(len(read_records(self.log)), n)


class FloodTest(Http2Case):
    def test_floods_end_only_their_own_connection(self):
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        with self.client(p) as bystander:
            # Rapid reset: streams opened and cancelled at once, far past any honest rate.
            with self.client(p) as c:
                try:
                    for i in range(20000):
                        sid = c.open(get_headers("127.0.0.1:%d" % origin.port, "/hello"), end=True)
                        c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
                        if i % 50 == 0:
                            c.io(0)
                        if c.ended:
                            break
                except h2.exceptions.ProtocolError:
                    pass
                self.assert_connection_ends(c.sock)
            # CONTINUATION flood: one header block that never ends.
            with socket.create_connection(("127.0.0.1", p.http_port), timeout=IO_TIMEOUT) as s:
                block = hpack.Encoder().encode(get_headers("127.0.0.1:%d" % origin.port, "/hello"))
                s.sendall(PREFACE + hyperframe.frame.SettingsFrame(0).serialize() +
                          hyperframe.frame.HeadersFrame(1, data=block).serialize())
                piece = hyperframe.frame.ContinuationFrame(1, data=b"\x40\x03x-a\x10" + b"b" * 16).serialize()
                try:
                    for _ in range(100000):
                        s.sendall(piece * 100)
                except OSError:
                    pass  # the proxy stopped reading and closed: the point
                self.assert_connection_ends(s)
            # The connection opened before both floods is still served, and so is HTTP/1.1.
            st = bystander.finish(bystander.request(get_headers("127.0.0.1:%d" % origin.port, "/hello")))
            self.assertEqual((st.status, bytes(st.data)), (200, b"hello from origin\n"))
        self.assert_http1_still_served(p, origin)
        self.assertIsNone(p.proc.poll())

    def test_streams_past_the_advertised_limit_are_refused_alone(self):
        p = self.proxy({"default": "allow"})
        tunnel = self.echo_origin()
        with self.client(p) as probe:
            limit = probe.conn.remote_settings.max_concurrent_streams
        # Raw frames: h2 itself would not let a client open more streams than the limit.
        encoder = hpack.Encoder()
        ids = [1 + 2 * i for i in range(limit + 1)]
        frames = [PREFACE, hyperframe.frame.SettingsFrame(0).serialize()]
        for sid in ids:
            block = encoder.encode(connect_headers("127.0.0.1:%d" % tunnel.port))
            frames.append(hyperframe.frame.HeadersFrame(sid, data=block,
                                                        flags=["END_HEADERS"]).serialize())
        with socket.create_connection(("127.0.0.1", p.http_port), timeout=IO_TIMEOUT) as s:
            s.sendall(b"".join(frames))
            answered, reset = set(), {}

            def note(frame):
                if isinstance(frame, hyperframe.frame.HeadersFrame):
                    answered.add(frame.stream_id)
                elif isinstance(frame, hyperframe.frame.RstStreamFrame):
                    reset[frame.stream_id] = frame.error_code
                elif isinstance(frame, hyperframe.frame.GoAwayFrame):
                    self.fail("the connection was ended: %r" % frame)

            read_frames(s, note, lambda: len(answered) + len(reset) >= len(ids))
        # Only the stream past the limit is refused; every other one is a tunnel.
        self.assertEqual(answered, set(ids[:-1]))
        self.assertEqual(list(reset), [ids[-1]])
        self.assertIn(reset[ids[-1]], (h2.errors.ErrorCodes.REFUSED_STREAM,
                                       h2.errors.ErrorCodes.PROTOCOL_ERROR))

    def assert_connection_ends(self, sock):
        """Reads (and drops) until the proxy closes the connection."""
        sock.setblocking(True)
        sock.settimeout(IO_TIMEOUT)
        try:
            while sock.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass
        except TimeoutError:
            self.fail("the proxy kept the flooding connection open")


class HeaderLimitTest(Http2Case):
    def test_an_oversized_head_gets_the_http1_answer_and_the_connection_goes_on(self):
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        authority = "127.0.0.1:%d" % origin.port
        # Ten fields of 8 KiB: no single field is out of bounds, the head as a whole is.
        big = [("x-big-%d" % i, "v" * 8192) for i in range(10)]
        fields = "".join("%s: %s\r\n" % f for f in big).encode()
        http1 = http1_answer(p.http_port, b"GET http://%s/hello HTTP/1.1\r\nHost: x\r\n%s\r\n"
                             % (authority.encode(), fields))
        self.assertEqual(http1[0], 431)
        with self.client(p) as c:
            st = c.finish(c.request(get_headers(authority, "/hello", extra=big)))
            self.assert_same_answer(st, http1)
            # A head just inside the bound is served, on the same connection.
            st = c.finish(c.request(get_headers(authority, "/hello", extra=big[:6])))
            self.assertEqual((st.status, bytes(st.data)), (200, b"hello from origin\n"))
        # The oversized heads were never judged.
        self.assertEqual(len(read_records(self.log)), 1)


class Http1AfterwardsTest(Http2Case):
    def test_http1_and_the_preface_check_share_the_port(self):
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        with self.client(p) as c:
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % origin.port, "/hello")))
            self.assertEqual(st.status, 200)
            # A request line that starts like the preface but is not it stays HTTP/1.1.
            # (The origin has no PRIX method: its own 501 shows the request reached it.)
            status, _, _ = http1_answer(p.http_port, b"PRIX http://127.0.0.1:%d/ HTTP/1.1\r\n"
                                        b"Host: x\r\nConnection: close\r\n\r\n" % origin.port)
            self.assertEqual(status, 501)
            self.assert_http1_still_served(p, origin)
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % origin.port, "/hello")))
            self.assertEqual((st.status, bytes(st.data)), (200, b"hello from origin\n"))


NATIVE = not sbxtest.WINDOWS
SANITIZED = os.environ.get("SBX_SANITIZED") == "1"
CLK_TCK = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100
NO_ERROR = h2.errors.ErrorCodes.NO_ERROR


def proc_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connections_to(pid, port):
    """How many of the process's sockets are TCP connections to the given port: a count of
    the connections themselves, which a descriptor count taken at some moment before (another
    descriptor may have been open just then) does not give."""
    inodes = set()
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[9] in inodes:
                    count += 1
    return count


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def settled_rss_kib(pid, seconds=5):
    """The proxy's resident memory once it has stopped growing (two readings a quarter of a
    second apart within 256 KiB), or after `seconds`."""
    last = proc_rss_kib(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = proc_rss_kib(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


class ResourceCase(Http2Case):
    def holding_origin(self, deaf=False, ends=False):
        o = HoldingOrigin(deaf, ends)
        self.addCleanup(o.close)
        return o

    def fill_windows(self, c, sids, quiet=1.0, cap=256 << 20):
        """Sends on every stream whatever its window allows until no window has opened for
        `quiet` seconds: the proxy holds all it was given and its targets take no more."""
        chunk = b"x" * 16384
        last, total = time.monotonic(), 0
        while time.monotonic() - last < quiet:
            for sid in sids:
                n = min(c.conn.local_flow_control_window(sid), len(chunk))
                if n > 0:
                    c.conn.send_data(sid, chunk[:n])
                    total += n
                    last = time.monotonic()
            self.assertLess(total, cap, "the targets took everything")
            c.io(0.05)
        return total


class StreamResetTest(ResourceCase):
    def test_a_reset_before_the_answer_closes_the_target_whatever_its_code(self):
        p = self.proxy({"default": "allow"})
        target = self.holding_origin()
        plain = self.origin()

        def banner_then_read(sock):
            sock.sendall(b"banner")
            sock.shutdown(socket.SHUT_WR)
            recv_all(sock)

        talker = self.echo_origin(banner_then_read)
        authority = "127.0.0.1:%d" % target.port
        with self.client(p) as c:
            for kind in ("GET", "CONNECT"):
                for code in (NO_ERROR, h2.errors.ErrorCodes.CANCEL,
                             h2.errors.ErrorCodes.INTERNAL_ERROR):
                    with self.subTest(kind=kind, code=code):
                        seen, ended = target.seen, target.ended
                        if kind == "GET":
                            sid = c.open(get_headers(authority, "/never"), end=True)
                        else:
                            sid = c.open(connect_headers(authority))
                            c.wait_for(lambda: c.streams[sid].status == 200, "CONNECT answer")
                        c.wait_for(lambda: target.seen > seen, "the target's connection")
                        c.conn.reset_stream(sid, code)
                        c.io(0)
                        self.assertTrue(target.wait(lambda o: o.ended > ended, 10),
                                        "the target's connection stayed open")
            # A reset once the answer is whole is harmless: the answer stays whole and the
            # connection goes on.
            sid = c.open(connect_headers("127.0.0.1:%d" % talker.port))
            c.wait_for(lambda: c.streams[sid].ended, "the target's end")
            c.conn.reset_stream(sid, NO_ERROR)
            c.io(0)
            self.assertEqual(bytes(c.streams[sid].data), b"banner")
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % plain.port, "/hello")))
            self.assertEqual((st.status, bytes(st.data)), (200, b"hello from origin\n"))
            self.assertFalse(c.ended)
        self.assert_http1_still_served(p, plain)

    def test_rounds_of_reset_streams_leave_no_target_open(self):
        # Each round opens as many streams as the connection allows, each waiting on a target
        # that never answers, and resets them all with NO_ERROR.
        p = self.proxy({"default": "allow"})
        target = self.holding_origin()
        plain = self.origin()
        authority = "127.0.0.1:%d" % target.port
        pid = p.proc.pid
        with self.client(p) as c:
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % plain.port, "/hello")))
            if NATIVE:
                base_fds, base_rss = proc_fds(pid), proc_rss_kib(pid)
            streams = min(c.conn.remote_settings.max_concurrent_streams, 100)
            for r in range(3):
                sids = [c.open(get_headers(authority, "/never/%d" % i), end=True)
                        for i in range(streams)]
                c.wait_for(lambda: target.seen == streams * (r + 1), "every target connection")
                for sid in sids:
                    c.conn.reset_stream(sid, NO_ERROR)
                c.io(0)
                self.assertTrue(target.wait(lambda o: o.open == 0, 10),
                                "round %d: %d target connections stayed open" % (r, target.open))
            st = c.finish(c.request(get_headers("127.0.0.1:%d" % plain.port, "/hello")))
            self.assertEqual(st.status, 200)
        if NATIVE:
            self.assertTrue(sbxtest.wait_until(lambda: proc_fds(pid) <= base_fds + 4, 10),
                            "descriptors: baseline %d, now %d" % (base_fds, proc_fds(pid)))
            if not SANITIZED:
                rss = settled_rss_kib(pid)
                self.assertLess(rss - base_rss, 16 * 1024, "RSS %d KiB, baseline %d" % (rss, base_rss))
        self.assert_http1_still_served(p, plain)

    @unittest.skipUnless(NATIVE, "under Wine the sockets are the Wine server's: the proxy's "
                         "descriptors show nothing of them")
    def test_the_connection_end_reaches_a_tunnel_whose_stream_has_ended(self):
        # Both sides ended the stream, but what the client sent last still waits for a target
        # that does not read: the stream is over for the session, not for its target, and
        # the client's going away must end it.
        p = self.proxy({"default": "allow"})
        target = self.holding_origin(deaf=True, ends=True)
        pid = p.proc.pid
        c = H2Client(p.http_port)
        try:
            sid = c.open(connect_headers("127.0.0.1:%d" % target.port))
            c.wait_for(lambda: c.streams[sid].ended, "the target's end")
            self.fill_windows(c, [sid])
            c.conn.end_stream(sid)
            c.io(0)
            c.wait_for(lambda: connections_to(pid, target.port) == 1, "the target's connection")
        finally:
            c.close()
        self.assertTrue(sbxtest.wait_until(lambda: connections_to(pid, target.port) == 0, 10),
                        "the target's connection outlived the client's")


class WindowCreditTest(ResourceCase):
    def test_data_held_for_reset_tunnels_gives_its_window_back(self):
        # Tunnels to a target that does not read hold the connection's whole window; once
        # they are cancelled, another request on the same connection still gets through.
        p = self.proxy({"default": "allow"})
        target = self.holding_origin(deaf=True)
        origin = self.origin()
        upload = os.urandom(512 * 1024)
        with self.client(p) as c:
            sids = []
            for _ in range(8):
                sids.append(c.open(connect_headers("127.0.0.1:%d" % target.port)))
            c.wait_for(lambda: all(c.streams[s].status == 200 for s in sids), "CONNECT answers")
            self.fill_windows(c, sids)
            self.assertEqual(c.conn.outbound_flow_control_window, 0)
            for sid in sids:
                c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            c.io(0)
            c.wait_for(lambda: c.conn.outbound_flow_control_window > 0,
                       "the connection's window opening again", seconds=10)
            post = c.request(get_headers("127.0.0.1:%d" % origin.port, "/sink", method="POST",
                                         extra=[("content-length", str(len(upload)))]), upload)
            st = c.finish(post)
            self.assertEqual((st.status, bytes(st.data)), (200, b"received %d\n" % len(upload)))


class InterimFloodTest(ResourceCase):
    def test_endless_interim_answers_wait_for_a_client_that_does_not_read(self):
        # The origin sends interim answers as fast as it can; the client reads nothing. The
        # proxy stops reading the origin until they have gone out, so the origin is held back;
        # once the client reads, every interim answer and the final one arrive.
        limit = 128 << 20
        sent = {"bytes": 0, "heads": 0}
        held, release = threading.Event(), threading.Event()

        def hints_forever(sock):
            read_head(sock)
            sock.setblocking(False)
            pending = b""
            deadline = time.monotonic() + 30
            while sent["bytes"] < limit and time.monotonic() < deadline:
                if not pending:
                    pending = b"HTTP/1.1 103 Early Hints\r\nLink: </%d/%s>; rel=preload\r\n\r\n" % (
                        sent["heads"], b"p" * 1000)
                    sent["heads"] += 1
                _, writable, _ = select.select([], [sock], [], 1.0)
                if not writable:
                    held.set()
                    break
                n = sock.send(pending)
                sent["bytes"] += n
                pending = pending[n:]
            release.wait(IO_TIMEOUT)
            sock.setblocking(True)
            sock.sendall(pending + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")
            recv_all(sock)

        p = self.proxy({"default": "allow"})
        origin = self.echo_origin(hints_forever)
        self.addCleanup(release.set)
        pid = p.proc.pid
        with self.client(p) as c:
            before = proc_rss_kib(pid) if NATIVE else 0
            sid = c.open(get_headers("127.0.0.1:%d" % origin.port))
            c.io(0)
            # Nothing is read from here on until the origin is held back.
            self.assertTrue(held.wait(IO_TIMEOUT), "the origin was never held back (%d bytes sent)"
                            % sent["bytes"])
            self.assertLess(sent["bytes"], 64 << 20)
            if NATIVE and not SANITIZED:
                grown = settled_rss_kib(pid) - before
                self.assertLess(grown, 32 * 1024, "RSS grew by %d KiB" % grown)
            release.set()
            st = c.finish(sid)
        self.assertEqual((st.status, bytes(st.data)), (200, b"final"))
        self.assertEqual(len(st.interim), sent["heads"])


class HeaderBlockCostTest(ResourceCase):
    # A field block that names one large field of the dynamic table thousands of times is
    # small on the wire and huge once decoded.
    FIELD = 4000  # what fits in the default 4 KiB dynamic table with its name
    REFS = 16000

    @staticmethod
    def literal(name, value):
        """A field without indexing and with a literal name."""
        return (b"\x00" + bytes(hpack.hpack.encode_integer(len(name), 7)) + name +
                bytes(hpack.hpack.encode_integer(len(value), 7)) + value)

    def head(self, authority, path):
        return (b"\x82\x86" + self.literal(b":authority", authority.encode()) +
                self.literal(b":path", path.encode()))

    def test_a_block_far_past_the_head_limit_costs_little(self):
        p = self.proxy({"default": "allow"})
        origin = self.origin()
        authority = "127.0.0.1:%d" % origin.port
        pid = p.proc.pid
        # The large field enters the dynamic table once (literal with incremental indexing,
        # index 62 from then on), then every block refers to it REFS times, in request heads
        # and in trailers.
        insert = (b"\x40" + bytes(hpack.hpack.encode_integer(5, 7)) + b"x-big" +
                  bytes(hpack.hpack.encode_integer(self.FIELD, 7)) + b"v" * self.FIELD)
        refs = b"\xbe" * self.REFS
        frames = [PREFACE, hyperframe.frame.SettingsFrame(0).serialize()]

        def block(sid, data, flags):
            # In frames of the default maximum size: HEADERS, then CONTINUATION.
            pieces = [data[i:i + 16384] for i in range(0, len(data), 16384)]
            out = []
            for i, piece in enumerate(pieces):
                last = i == len(pieces) - 1
                if i == 0:
                    f = hyperframe.frame.HeadersFrame(sid, data=piece, flags=[
                        x for x in flags + (["END_HEADERS"] if last else [])])
                else:
                    f = hyperframe.frame.ContinuationFrame(
                        sid, data=piece, flags=["END_HEADERS"] if last else [])
                out.append(f.serialize())
            return b"".join(out)

        heads, trailers = [1 + 2 * i for i in range(40)], [81 + 2 * i for i in range(24)]
        for sid in heads:
            first = insert if sid == 1 else b""
            frames.append(block(sid, self.head(authority, "/hello") + first + refs, ["END_STREAM"]))
        for sid in trailers:
            # A POST whose body ends with a trailer block of the same kind.
            frames.append(block(sid, b"\x83\x86" + self.literal(b":authority", authority.encode())
                                + self.literal(b":path", b"/sink")
                                + self.literal(b"content-length", b"2"), []))
            frames.append(hyperframe.frame.DataFrame(sid, data=b"ok").serialize())
            frames.append(block(sid, refs, ["END_STREAM"]))
        control = 81 + 2 * len(trailers)
        frames.append(block(control, self.head(authority, "/hello"), ["END_STREAM"]))
        wire = b"".join(frames)
        cpu = proc_cpu_seconds(pid) if NATIVE else 0
        outcome = {}
        every = set(heads) | set(trailers) | {control}
        with socket.create_connection(("127.0.0.1", p.http_port), timeout=IO_TIMEOUT) as s:
            s.sendall(wire)

            def note(frame):
                if isinstance(frame, hyperframe.frame.HeadersFrame):
                    outcome.setdefault(frame.stream_id, "answered")
                elif isinstance(frame, hyperframe.frame.RstStreamFrame):
                    outcome.setdefault(frame.stream_id, frame.error_code)
                elif isinstance(frame, hyperframe.frame.GoAwayFrame):
                    self.fail("the connection was ended: %r" % frame)

            read_frames(s, note, lambda: set(outcome) == every)
        spent = proc_cpu_seconds(pid) - cpu if NATIVE else 0
        # Every such head is refused with a reset (a head only a little past the limit still
        # gets 431: HeaderLimitTest), every stream got an answer or a reset, and the
        # connection went on.
        self.assertEqual({outcome[sid] for sid in heads}, {h2.errors.ErrorCodes.ENHANCE_YOUR_CALM})
        self.assertEqual(outcome[control], "answered")
        if NATIVE and not SANITIZED:
            # About 1.3 MB of blocks: decoding them field by field would cost seconds.
            self.assertLess(spent, 0.5, "%.2f CPU seconds for %d bytes" % (spent, len(wire)))
        self.assertIsNone(p.proc.poll())


class ConnectionMemoryTest(ResourceCase):
    @unittest.skipUnless(NATIVE and not SANITIZED, "reads the native program's resident memory")
    def test_streams_held_for_a_closed_window_are_bounded_per_connection(self):
        # Clients that grant no window open as many downloads as they may: what the proxy
        # holds for them is bounded per connection, and given back once they are gone.
        connections = 4
        piece = b"d" * 65536

        def endless_body(sock):
            read_head(sock)
            try:
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 40))
                while True:
                    sock.sendall(piece)
            except OSError:
                pass

        p = self.proxy({"default": "allow"})
        origin = self.echo_origin(endless_body)
        pid = p.proc.pid
        with self.client(p) as warm:
            sid = warm.request(get_headers("127.0.0.1:%d" % origin.port))
            warm.wait_for(lambda: len(warm.streams[sid].data) > (1 << 20), "a first download")
        base = settled_rss_kib(pid)
        clients = []
        for _ in range(connections):
            c = H2Client(p.http_port)
            self.addCleanup(c.close)
            c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
            c.io(0)
            clients.append(c)
        for c in clients:
            n = min(c.conn.remote_settings.max_concurrent_streams, 100)
            sids = [c.open(get_headers("127.0.0.1:%d" % origin.port), end=True) for _ in range(n)]
            c.wait_for(lambda: all(c.streams[s].status == 200 for s in sids), "every answer's head")
        held = settled_rss_kib(pid)
        for c in clients:
            c.close()
        # The allocator's free pages go back to the system within a second of the ends.
        sbxtest.wait_until(lambda: proc_rss_kib(pid) - base < 16 * 1024, 10)
        after = proc_rss_kib(pid)
        per_connection = (held - base) / connections
        self.assertLess(per_connection, 4 * 1024, "RSS: baseline %d KiB, %d while held, %d after"
                        % (base, held, after))
        self.assertLess(after - base, 16 * 1024, "RSS: baseline %d KiB, %d while held, %d after"
                        % (base, held, after))


if __name__ == "__main__":
    unittest.main()
