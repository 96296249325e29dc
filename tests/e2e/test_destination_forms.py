"""Destinations written so that a connection reaches somewhere other than what a naive check
sees, against the real proxy process with raw-socket clients: IPv4-mapped and unspecified
addresses, an allow rule for one of a name's addresses, names the resolver would rewrite,
the proxy's own listeners, and diagnostic lines built from hostile host texts.

The cases that need a name with chosen records run in a private network and mount namespace
(as root, with unshare): this module starts itself again there, with its own /etc/hosts and a
small DNS responder on the namespace's loopback. Natively only: under Wine the proxy's sockets
belong to the wineserver, outside that namespace."""
import json
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import sbxtest
from proxyproc import EchoOrigin, ProxyProcess, read_head, read_records, recv_all
from test_http_proxy import ipv6_loopback

IO_TIMEOUT = 30
IN_NAMESPACE = os.environ.get("SBX_TEST_IN_NAMESPACE") == "1"
DNS_LOG = os.environ.get("SBX_TEST_DNS_LOG", "")


def hello_origin(v6=False):
    """A raw origin that answers any request with one fixed response and closes."""
    def handle(sock):
        sock.settimeout(IO_TIMEOUT)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(4096)
            if not piece:
                return
            data += piece
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin")
    return EchoOrigin(handle, v6=v6)


class ProxyCase(sbxtest.TempDirTestCase):
    def proxy(self, policy):
        self.log = os.path.join(self.tmp, "decisions.jsonl")
        policy = dict(policy)
        policy["logging"] = {"decisionLogPath": sbxtest.to_windows_path(self.log)}
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        p = ProxyProcess(policy, stderr_path=self.stderr_path)
        self.addCleanup(p.stop)
        return p

    def stderr_lines(self, predicate=lambda lines: True):
        """Standard error once it satisfies the predicate (a line is written as its
        connection's task ends, which may be just after the client saw its answer)."""
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            with open(self.stderr_path, "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def open_to(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.addCleanup(s.close)
        return s

    def http_connect(self, p, authority):
        """CONNECT authority; the status code, and on 200 what a GET through the tunnel got."""
        s = self.open_to(p.http_port)
        s.sendall(b"CONNECT " + authority + b" HTTP/1.1\r\nHost: " + authority + b"\r\n\r\n")
        head, rest = read_head(s)
        status = int(head.split(" ")[1])
        if status != 200:
            return status, (rest + recv_all(s)).decode("latin-1")
        s.sendall(rest + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        return status, recv_all(s).decode("latin-1")

    def http_get(self, p, url):
        """A plain GET of url through the proxy: the status code and the body."""
        s = self.open_to(p.http_port)
        s.sendall(b"GET " + url + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, rest = read_head(s)
        return int(head.split(" ")[1]), (rest + recv_all(s)).decode("latin-1")

    def socks_connect(self, p, address_part, port):
        """A SOCKS5 CONNECT with ATYP and address already encoded: the reply code, and on
        success what a GET through the relay got."""
        s = self.open_to(p.socks_port)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        s.sendall(b"\x05\x01\x00" + address_part + struct.pack(">H", port))
        reply = b""
        while len(reply) < 2:
            piece = s.recv(2 - len(reply))
            if not piece:
                return None, ""
            reply += piece
        if reply[1] != 0:
            return reply[1], ""
        # The rest of the reply: RSV, ATYP, address, port.
        rsv_atyp = b""
        while len(rsv_atyp) < 2:
            rsv_atyp += s.recv(2 - len(rsv_atyp))
        want = {1: 4, 4: 16}[rsv_atyp[1]] + 2
        got = b""
        while len(got) < want:
            got += s.recv(want - len(got))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        return 0, recv_all(s).decode("latin-1")


def atyp_v4(text):
    return b"\x01" + socket.inet_pton(socket.AF_INET, text)


def atyp_v6(text):
    return b"\x04" + socket.inet_pton(socket.AF_INET6, text)


def atyp_name(text):
    data = text.encode("latin-1")
    return b"\x03" + bytes([len(data)]) + data


LOOPBACK_DENY = {"default": "allow", "deny": ["127.0.0.0/8", "::1", "localhost"]}


class AddressForms(ProxyCase):
    """An IPv4-mapped address is judged as the IPv4 address it carries, and an unspecified
    address as the loopback address it reaches."""

    def test_forms_of_a_denied_loopback_are_denied(self):
        p = self.proxy(LOOPBACK_DENY)
        with hello_origin() as origin:
            P = origin.port
            connects = [b"[::ffff:127.0.0.1]:%d" % P, b"[::ffff:7f00:1]:%d" % P,
                        b"0.0.0.0:%d" % P, b"0:%d" % P, b"[::ffff:0.0.0.0]:%d" % P]
            for authority in connects:
                with self.subTest(connect=authority):
                    status, body = self.http_connect(p, authority)
                    self.assertEqual(status, 403, body)
                    self.assertIn("Reason: deny list", body)
            for url in (b"http://0.0.0.0:%d/" % P, b"http://[::ffff:127.0.0.1]:%d/" % P):
                with self.subTest(get=url):
                    status, body = self.http_get(p, url)
                    self.assertEqual(status, 403, body)
            socks = [atyp_v4("0.0.0.0"), atyp_v6("::ffff:127.0.0.1"), atyp_name("0.0.0.0"),
                     atyp_name("::ffff:127.0.0.1")]
            for part in socks:
                with self.subTest(socks=part):
                    self.assertEqual(self.socks_connect(p, part, P)[0], 2)
            self.assertEqual(origin.connections, 0)
        # The record lists every form that was judged.
        records = read_records(self.log)
        mapped = [r for r in records if r["host"] == "__ffff_127.0.0.1"]
        self.assertTrue(mapped, records)
        mapped = mapped[0]
        self.assertEqual(mapped["decision"], "deny")
        self.assertEqual(mapped["matched_rule"], "127.0.0.0_8")
        self.assertEqual(len(mapped["resolved_ips"]), 2)

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback here")
    def test_unspecified_ipv6_is_judged_as_its_loopback(self):
        p = self.proxy(LOOPBACK_DENY)
        with hello_origin(v6=True) as origin:
            status, body = self.http_get(p, b"http://[::]:%d/" % origin.port)
            self.assertEqual(status, 403, body)
            status, body = self.http_connect(p, b"[::]:%d" % origin.port)
            self.assertEqual(status, 403, body)
            self.assertEqual(self.socks_connect(p, atyp_v6("::"), origin.port)[0], 2)
            self.assertEqual(origin.connections, 0)

    def test_control_the_same_forms_reach_an_allowed_loopback(self):
        # Connected in the form the kernel uses, so the same on every platform.
        p = self.proxy({"default": "allow", "deny": ["10.0.0.0/8"]})
        with hello_origin() as origin:
            P = origin.port
            for authority in (b"[::ffff:127.0.0.1]:%d" % P, b"0.0.0.0:%d" % P, b"127.0.0.1:%d" % P):
                with self.subTest(connect=authority):
                    status, body = self.http_connect(p, authority)
                    self.assertEqual(status, 200)
                    self.assertTrue(body.endswith("origin"), body)
            status, body = self.http_get(p, b"http://[::ffff:127.0.0.1]:%d/" % P)
            self.assertEqual((status, body), (200, "origin"))
            for part in (atyp_v4("0.0.0.0"), atyp_v6("::ffff:127.0.0.1")):
                with self.subTest(socks=part):
                    code, body = self.socks_connect(p, part, P)
                    self.assertEqual(code, 0)
                    self.assertTrue(body.endswith("origin"), body)

    def test_an_allow_rule_for_the_carried_address_allows_the_mapped_form(self):
        p = self.proxy({"default": "deny", "allow": ["127.0.0.1"]})
        with hello_origin() as origin:
            status, body = self.http_connect(p, b"[::ffff:127.0.0.1]:%d" % origin.port)
            self.assertEqual(status, 200)
            self.assertTrue(body.endswith("origin"), body)


class OwnListeners(ProxyCase):
    """The proxy never connects to its own listeners, whatever form names them."""

    def test_requests_for_the_proxy_itself_fail_as_connects(self):
        p = self.proxy({"default": "allow"})
        for port in (p.http_port, p.socks_port):
            for host in (b"127.0.0.1", b"0.0.0.0", b"[::ffff:127.0.0.1]"):
                authority = host + b":%d" % port
                with self.subTest(connect=authority):
                    status, body = self.http_connect(p, authority)
                    self.assertEqual(status, 502)
                    self.assertTrue(body.startswith("Failed to connect to target: "), body)
                with self.subTest(get=authority):
                    status, body = self.http_get(p, b"http://" + authority + b"/")
                    self.assertEqual(status, 400)
                    self.assertTrue(body.startswith("client error (Connect): "), body)
            for part in (atyp_v4("127.0.0.1"), atyp_v4("0.0.0.0"), atyp_v6("::ffff:127.0.0.1")):
                with self.subTest(socks=part, port=port):
                    self.assertEqual(self.socks_connect(p, part, port)[0], 5)
        # Still decided and recorded as allowed; and the proxy still serves.
        records = read_records(self.log)
        self.assertTrue(records)
        self.assertTrue(all(r["decision"] == "allow" for r in records))
        with hello_origin() as origin:
            status, body = self.http_get(p, b"http://127.0.0.1:%d/" % origin.port)
            self.assertEqual((status, body), (200, "origin"))


class Diagnostics(ProxyCase):
    def test_hosts_with_control_bytes_stay_on_one_line(self):
        p = self.proxy({"default": "deny"})
        host = "a\nsandbox: forged\r\x1b[2Jb\\"
        self.assertEqual(self.socks_connect(p, atyp_name(host), 80)[0], 2)
        lines = self.stderr_lines(lambda ls: len(ls) >= 1)
        self.assertEqual(lines, [b"sandbox: SOCKS5 client error: SOCKS policy denied: "
                                 b"a\\x0asandbox: forged\\x0d\\x1b[2Jb\\\\:80 denied by policy"])

    def test_connect_failures_stay_on_one_line(self):
        # Allowed, then unresolvable: the SOCKS5 line names the host, the CONNECT line its
        # error; each stays one line.
        p = self.proxy({"default": "allow"})
        self.assertEqual(self.socks_connect(p, atyp_name("x\ny"), 80)[0], 4)
        status, _ = self.http_connect(p, b"x%0Ay:80")
        self.assertEqual(status, 502)
        lines = self.stderr_lines(lambda ls: len(ls) >= 2)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn(b"sandbox: SOCKS5 client error: SOCKS IO error: failed to connect to "
                      b"x\\x0ay:80: could not resolve to any address", lines)


# ---- Names with chosen records, in a private namespace --------------------------------------

HOSTS = b"""127.0.0.1 localhost
::1 dual.test
127.0.0.1 dual.test
"""


class DnsResponder(socketserver.ThreadingUDPServer):
    """Answers every A query with 127.0.0.1 and every other query with no records; appends
    each queried name (dotted, as the wire carried it) to a file."""

    def __init__(self, log_path):
        self.log_path = log_path
        outer = self

        class H(socketserver.BaseRequestHandler):
            def handle(self):
                data, sock = self.request
                labels, i = [], 12
                while data[i]:
                    labels.append(data[i + 1:i + 1 + data[i]])
                    i += 1 + data[i]
                qtype = struct.unpack(">H", data[i + 1:i + 3])[0]
                question = data[12:i + 5]
                with open(outer.log_path, "ab") as f:
                    f.write(b".".join(labels) + b"\n")
                answers = b""
                if qtype == 1:
                    answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])
                head = data[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1 if answers else 0, 0, 0)
                sock.sendto(head + question + answers, self.client_address)

        super().__init__(("127.0.0.1", 53), H)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def namespace_available():
    if IN_NAMESPACE:
        return True
    # Wine creates every socket in its wineserver, which stays in the namespace it was
    # started in: a proxy .exe run inside a private network namespace listens outside it.
    if sbxtest.WINDOWS or os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(namespace_available(), "needs root, unshare and a native build")
class ChosenRecords(ProxyCase):
    """Run inside the namespace; from outside, the one test below starts this class there."""

    @classmethod
    def setUpClass(cls):
        if not IN_NAMESPACE:
            return
        cls.dns = DnsResponder(DNS_LOG)

    @classmethod
    def tearDownClass(cls):
        if IN_NAMESPACE:
            cls.dns.shutdown()
            cls.dns.server_close()

    def setUp(self):
        super().setUp()
        if not IN_NAMESPACE:
            self.skipTest("runs inside the namespace")

    def queried(self):
        if not os.path.exists(DNS_LOG):
            return []
        with open(DNS_LOG, "rb") as f:
            return f.read().split(b"\n")[:-1]

    def test_allow_by_address_rule_opens_only_that_address(self):
        # dual.test is ::1 and 127.0.0.1; the origin listens on 127.0.0.1 only.
        with hello_origin() as origin:
            p = self.proxy({"default": "deny", "allow": ["::1"]})
            P = origin.port
            status, body = self.http_connect(p, b"dual.test:%d" % P)
            self.assertEqual(status, 502, body)
            status, body = self.http_get(p, b"http://dual.test:%d/" % P)
            self.assertEqual(status, 400, body)
            self.assertEqual(self.socks_connect(p, atyp_name("dual.test"), P)[0], 5)
            self.assertEqual(origin.connections, 0)
            records = read_records(self.log)
            self.assertEqual({(r["decision"], r["matched_rule"]) for r in records},
                             {("allow", "__1")}, records)

    def test_control_a_host_rule_or_a_matching_address_rule_reaches_it(self):
        with hello_origin() as origin:
            P = origin.port
            for allow in (["dual.test"], ["127.0.0.0/8"], ["::1", "127.0.0.1"]):
                with self.subTest(allow=allow):
                    p = self.proxy({"default": "deny", "allow": allow})
                    status, body = self.http_connect(p, b"dual.test:%d" % P)
                    self.assertEqual(status, 200)
                    self.assertTrue(body.endswith("origin"), body)
                    status, body = self.http_get(p, b"http://dual.test:%d/" % P)
                    self.assertEqual((status, body), (200, "origin"))
                    code, body = self.socks_connect(p, atyp_name("dual.test"), P)
                    self.assertEqual(code, 0)
                    self.assertTrue(body.endswith("origin"), body)
                    p.stop()

    def test_names_the_resolver_would_rewrite_are_not_looked_up(self):
        with hello_origin() as origin:
            P = origin.port
            p = self.proxy({"default": "allow", "deny": ["evil.test"]})
            # White space cannot stand in a request line; SOCKS5 carries any byte.
            for name in ("ev\\il.test", "\\101vil.test", "evil.test\\", "evil%.test",
                         "evil .test", "evil\t.test"):
                with self.subTest(name=name):
                    if " " not in name and "\t" not in name:
                        status, body = self.http_connect(p, name.encode("latin-1") + b":%d" % P)
                        self.assertEqual(status, 502, body)
                        self.assertIn("could not resolve to any address", body)
                    self.assertEqual(self.socks_connect(p, atyp_name(name), P)[0], 4)
            self.assertEqual(origin.connections, 0)
            self.assertNotIn(b"evil.test", self.queried())
            # Control: an allowed name the responder answers is looked up and reached, and
            # the denied one itself is refused.
            status, body = self.http_connect(p, b"good.test:%d" % P)
            self.assertEqual(status, 200)
            self.assertIn(b"good.test", self.queried())
            self.assertEqual(self.http_connect(p, b"evil.test:%d" % P)[0], 403)


@unittest.skipUnless(namespace_available() and not IN_NAMESPACE,
                     "needs root, unshare and a native build")
class InNamespace(unittest.TestCase):
    def test_chosen_records_in_a_private_namespace(self):
        work = tempfile.mkdtemp(prefix="sbx-ns-", dir=os.path.join(sbxtest.BUILD, "e2e-tmp")
                                if sbxtest.BUILD else None)
        self.addCleanup(shutil.rmtree, work, True)
        hosts = os.path.join(work, "hosts")
        resolv = os.path.join(work, "resolv.conf")
        with open(hosts, "wb") as f:
            f.write(HOSTS)
        with open(resolv, "wb") as f:
            f.write(b"nameserver 127.0.0.1\noptions attempts:1 timeout:2\n")
        script = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && '
                  'ip link set lo up && shift 2 && exec "$@"')
        env = dict(os.environ, SBX_TEST_IN_NAMESPACE="1",
                   SBX_TEST_DNS_LOG=os.path.join(work, "queries.txt"))
        p = subprocess.run(["unshare", "-n", "-m", "sh", "-c", script, "sh", hosts, resolv,
                            sys.executable, "-m", "unittest", "-v",
                            "test_destination_forms.ChosenRecords"],
                           env=env, capture_output=True, timeout=900)
        out = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, out)
        self.assertNotIn("skipped", out, out)


if __name__ == "__main__":
    unittest.main()
