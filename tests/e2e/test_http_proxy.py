"""The HTTP proxy of the real proxy process, driven by curl and raw sockets over loopback."""
import hashlib
import os
import queue
import shutil
import socket
import subprocess
import unittest

import sbxtest
from proxyproc import EchoOrigin, Origin, ProxyProcess, read_head, read_records, recv_all

CURL = shutil.which("curl")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def curl(*args, output="-", timeout=120):
    """Runs curl; returns (exit code, body bytes, HTTP status)."""
    out = subprocess.run([CURL, "-sS", "--noproxy", "", "-o", output, "-w", "\n%{http_code}"] +
                         list(args), capture_output=True, timeout=timeout,
                         env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    body, _, code = out.stdout.rpartition(b"\n")
    return out.returncode, body, int(code or b"0")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(CURL, "curl is not installed")
class HttpProxyTest(sbxtest.TempDirTestCase):
    def proxy(self, policy, **kw):
        log = os.path.join(self.tmp, "decisions.jsonl")
        policy = dict(policy)
        policy["logging"] = {"decisionLogPath": sbxtest.to_windows_path(log)}
        p = ProxyProcess(policy, stderr_path=os.path.join(self.tmp, "stderr.txt"), **kw)
        self.addCleanup(p.stop)
        return p, log

    def stderr(self):
        with open(os.path.join(self.tmp, "stderr.txt"), "rb") as f:
            return f.read().decode()

    def test_curl_plain_and_connect_to_an_allowed_origin(self):
        p, log = self.proxy({"default": "deny", "allow": ["127.0.0.1"]})
        with Origin() as origin:
            url = "http://127.0.0.1:%d/echo" % origin.port
            proxy = "http://127.0.0.1:%d" % p.http_port
            rc, body, code = curl("-x", proxy, "-H", "Cookie: a=1", "-H", "Cookie: b=2", url)
            self.assertEqual((rc, code), (0, 200))
            lines = body.decode().splitlines()
            self.assertEqual(lines[0], "GET /echo HTTP/1.1")
            self.assertIn("Host: 127.0.0.1:%d" % origin.port, lines)
            self.assertEqual([l for l in lines if l.startswith("Cookie")], ["Cookie: a=1", "Cookie: b=2"])
            self.assertFalse([l for l in lines if l.lower().startswith("proxy-")])
            # The same origin through a CONNECT tunnel.
            rc, body, code = curl("-p", "-x", proxy, "http://127.0.0.1:%d/hello" % origin.port)
            self.assertEqual((rc, code, body), (0, 200, b"hello from origin\n"))
        records = read_records(log)
        self.assertEqual([r["protocol"] for r in records], ["http", "connect"])
        for r in records:
            self.assertEqual(r["decision"], "allow")
            self.assertEqual(r["reason"], "allow_list")
            self.assertEqual(r["matched_rule"], "127.0.0.1")
            self.assertEqual(r["host"], "127.0.0.1")
            self.assertEqual(r["resolved_ips"], [sha("127.0.0.1")])
            self.assertEqual(r["host_hash"], sha("127.0.0.1"))

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback here")
    def test_ipv6_loopback_through_a_tunnel_and_plain(self):
        p, log = self.proxy({"default": "allow"})
        with Origin(v6=True) as origin:
            proxy = "http://127.0.0.1:%d" % p.http_port
            url = "http://[::1]:%d/hello" % origin.port
            self.assertEqual(curl("-p", "-x", proxy, url), (0, b"hello from origin\n", 200))
            self.assertEqual(curl("-x", proxy, url), (0, b"hello from origin\n", 200))
        records = read_records(log)
        self.assertEqual([r["url"] for r in records],
                         ["connect://__1:%d" % origin.port, "http://__1:%d" % origin.port])
        self.assertEqual(records[0]["resolved_ips"], [sha("::1")])

    def test_denied_destinations_get_the_block_text_and_never_reach_the_origin(self):
        p, log = self.proxy({"default": "allow", "deny": ["127.0.0.0/8"]})
        with Origin() as origin:
            proxy = "http://127.0.0.1:%d" % p.http_port
            rc, body, code = curl("-x", proxy, "http://127.0.0.1:%d/hello" % origin.port)
            block = ("Blocked by sandbox network policy\nDestination: 127.0.0.1:%d\n"
                     "Reason: deny list\nMatched rule: 127.0.0.0_8\n" % origin.port)
            self.assertEqual((rc, code, body.decode()), (0, 403, block))
            # CONNECT: curl does not show the body, so the exact answer is read from a socket.
            with socket.create_connection(("127.0.0.1", p.http_port)) as s:
                s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
                answer = recv_all(s)  # the proxy ends the connection after a refused CONNECT
            head, _, body = answer.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 403 "), head)
            self.assertIn(b"\r\nContent-Type: text/plain", head)
            self.assertEqual(body.decode(), block)
            # An https URL sent as a plain request is refused without a lookup or connection.
            with socket.create_connection(("127.0.0.1", p.http_port)) as s:
                s.sendall(b"GET https://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n" % origin.port)
                answer = recv_all(s)
            self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nBlocked by sandbox network policy\n"
                                            b"Destination: 127.0.0.1:%d\n"
                                            b"Reason: unsupported protocol\n" % origin.port), answer)
            self.assertEqual(origin.connections, 0)
        records = read_records(log)
        self.assertEqual([(r["protocol"], r["decision"], r["reason"]) for r in records],
                         [("http", "deny", "deny_list"), ("connect", "deny", "deny_list"),
                          ("https", "deny", "unsupported_protocol")])
        self.assertEqual(records[2]["resolved_ips"], [])

    def test_nothing_listening_answers_502_and_says_so(self):
        p, log = self.proxy({"default": "allow"}, env={"ORVANE_SANDBOX_SESSION_ID": "sbx-7-8"})
        dead = sbxtest.dead_port(self)
        with socket.create_connection(("127.0.0.1", p.http_port)) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % dead)
            answer = recv_all(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer)
        self.assertIn(b"\r\n\r\nFailed to connect to target: ", answer)
        self.assertEqual(read_records(log)[0]["decision"], "allow")
        p.stop()
        self.assertIn("sandbox: CONNECT target connection failed (session=sbx-7-8): ", self.stderr())

    def test_half_close_travels_both_ways(self):
        p, _ = self.proxy({"default": "allow"})
        # What each origin read to its end. Handlers run on threads of their own that
        # stopping the server does not wait for: the test waits for the handler's word.
        got = queue.Queue()

        def collect_then_answer(sock):
            data = recv_all(sock)
            got.put(data)
            sock.sendall(b"got:" + data)

        origin = EchoOrigin(collect_then_answer)
        self.addCleanup(origin.close)
        with socket.create_connection(("127.0.0.1", p.http_port)) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nearly" % origin.port)
            head, rest = read_head(s)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            s.sendall(b"+late")
            s.shutdown(socket.SHUT_WR)          # client ends sending, keeps reading
            self.assertEqual(rest + recv_all(s), b"got:early+late")
        self.assertEqual(got.get(timeout=60), b"early+late")

        def speak_first(sock):
            sock.sendall(b"banner")
            sock.shutdown(socket.SHUT_WR)       # target ends sending, keeps reading
            got.put(recv_all(sock))

        first = EchoOrigin(speak_first)
        self.addCleanup(first.close)
        with socket.create_connection(("127.0.0.1", p.http_port)) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % first.port)
            head, rest = read_head(s)
            self.assertEqual(rest + recv_all(s), b"banner")
            s.sendall(b"reply after the end")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(s), b"")
        self.assertEqual(got.get(timeout=60), b"reply after the end")

    def test_large_bodies_stream_with_flat_memory(self):
        size = 64 << 20
        p, _ = self.proxy({"default": "allow"})
        upload = os.path.join(self.tmp, "upload.bin")
        with open(upload, "wb") as f:
            f.truncate(size)
        proxy = "http://127.0.0.1:%d" % p.http_port
        with Origin() as origin:
            base = "http://127.0.0.1:%d" % origin.port
            for tunnel in ([], ["-p"]):
                rc, body, code = curl("-x", proxy, *tunnel, base + "/big?n=%d" % size,
                                      output=os.devnull)
                self.assertEqual((rc, code), (0, 200))
                rc, body, code = curl("-x", proxy, *tunnel, "-T", upload, base + "/sink")
                self.assertEqual((rc, code, body), (0, 200, b"received %d\n" % size))
            self.assertEqual(origin.uploads, [size, size])
        if not sbxtest.WINDOWS:
            # 64 MiB went each way four times; the peak stays far below one body.
            # Under the sanitizers freed memory sits in quarantine, so resident size says
            # nothing about buffering there.
            if os.environ.get("SBX_SANITIZED") != "1":
                self.assertLess(p.rss_kib(), 48 * 1024, "peak RSS %d KiB" % p.rss_kib())

    def test_garbage_and_abrupt_disconnects_leave_it_serving(self):
        p, _ = self.proxy({"default": "allow"})
        inputs = [b"\x00\x01\x02garbage\r\n\r\n", b"GET / HTTP/1.1\r\nHost", b"CONNECT [::1 HTTP/1.1\r\n\r\n",
                  b"GET http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
                  b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b"X" * 100000]
        for data in inputs:
            with socket.create_connection(("127.0.0.1", p.http_port)) as s:
                try:
                    s.sendall(data)
                except OSError:
                    pass
        with Origin() as origin:
            rc, body, code = curl("-x", "http://127.0.0.1:%d" % p.http_port,
                                  "http://127.0.0.1:%d/hello" % origin.port)
            self.assertEqual((rc, code, body), (0, 200, b"hello from origin\n"))
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    unittest.main()
