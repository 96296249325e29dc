"""The name the proxy looks up is the name it judged, on every front (CONNECT, plain requests,
SOCKS5), against a private name server in a namespace of the test's own.

A search list turns a short name into a longer one that the deny rules never saw; the name that
answered is judged too. Bytes beyond ASCII are read differently by every resolver, so a name
holding them is never looked up at all and is answered as a name that does not exist.

Each case runs inside `unshare -m -n` under resolver_ns.py: this file, started again with
--inside, drives the proxy there and prints what each request got.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import unittest

import sbxtest

UNSHARE = shutil.which("unshare")
PYTHON = shutil.which("python3")
RESOLVER_NS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resolver_ns.py")
PATIENCE = 60


def private_namespaces():
    """Whether a private mount and network namespace can be made here (root, as in CI)."""
    if UNSHARE is None or os.geteuid() != 0:
        return False
    return subprocess.run([UNSHARE, "-m", "-n", "true"], capture_output=True).returncode == 0


def http_status(port, request):
    s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    with s:
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0


def socks_reply(port, host, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    with s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return -1
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + target_port.to_bytes(2, "big"))
        reply = s.recv(2)
    return reply[1] if len(reply) == 2 else -1


def inside(spec):
    """Runs the requests of spec (policy, [front, host]...) through a proxy and an origin in
    this namespace; prints each answer, the origin's connection count and the records. The
    origin accepts on a thread of its own, after the proxy's connect has completed: the count
    is read once it has reached the number spec expects (or after a bounded wait)."""
    from proxyproc import Origin, ProxyProcess
    log = os.path.join(os.getcwd(), "decisions.jsonl")
    policy = dict(spec["policy"], logging={"decisionLogPath": log})
    results = []
    with Origin() as origin, ProxyProcess(policy) as proxy:
        for front, host in spec["requests"]:
            name = host.encode("latin-1")
            authority = name + b":%d" % origin.port
            if front == "connect":
                got = http_status(proxy.http_port, b"CONNECT " + authority + b" HTTP/1.1\r\nHost: " +
                                  authority + b"\r\n\r\n")
            elif front == "get":
                got = http_status(proxy.http_port, b"GET http://" + authority + b"/ HTTP/1.1\r\n"
                                  b"Host: " + authority + b"\r\nConnection: close\r\n\r\n")
            else:
                got = socks_reply(proxy.socks_port, name, origin.port)
            results.append(got)
        sbxtest.wait_until(lambda: origin.connections >= spec["connections"], PATIENCE)
        connections = origin.connections
    records = []
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            records = [json.loads(l) for l in f if '"decision"' in l]
    print(json.dumps({"results": results, "connections": connections,
                      "records": [[r["host"], r["decision"]] for r in records]}))


@unittest.skipIf(sbxtest.WINDOWS, "a private name server needs Linux namespaces")
@unittest.skipIf(not private_namespaces(), "needs root for a private resolver namespace")
class ResolvedNames(sbxtest.TempDirTestCase):
    def run_inside(self, policy, requests, search=None, answers=(), connections=0):
        argv = [UNSHARE, "-m", "-n", PYTHON, RESOLVER_NS]
        if search:
            argv += ["--search", search]
        for a in answers:
            argv += ["--answer", a]
        spec = json.dumps({"policy": policy, "requests": requests, "connections": connections})
        argv += [PYTHON, os.path.abspath(__file__), "--inside", spec]
        p = subprocess.run(argv, capture_output=True, timeout=PATIENCE * 3, cwd=self.tmp,
                           env=sbxtest.full_env({"PYTHONPATH": os.path.dirname(
                               os.path.abspath(__file__))}))
        self.assertEqual(p.returncode, 0, p.stderr)
        out = json.loads(p.stdout)
        self.assertEqual(out["rc"], 0, out["stderr"])
        inner = json.loads(out["stdout"])
        inner["names"] = out["names"]
        return inner

    def test_a_search_list_does_not_lead_past_a_deny_rule(self):
        policy = {"version": 1, "default": "allow", "deny": ["secret.corp.test", "*.corp.test"]}
        requests = [["connect", "secret"], ["get", "SECRET"], ["socks", "secret"],
                    ["get", "inner.secret"],
                    # The controls: a name that answers as itself is still allowed.
                    ["connect", "public.test"], ["get", "public.test"], ["socks", "public.test"]]
        out = self.run_inside(policy, requests, search="corp.test",
                              answers=["secret.corp.test=127.0.0.1",
                                       "inner.secret.corp.test=127.0.0.1",
                                       "public.test=127.0.0.1"], connections=3)
        # The search list did answer for the short names: the attack is real here.
        self.assertIn("secret.corp.test", out["names"])
        self.assertEqual(out["results"], [403, 403, 2, 403, 200, 200, 0])
        self.assertEqual(out["connections"], 3, "only the controls reach the origin")
        self.assertEqual(out["records"], [["secret", "deny"], ["secret", "deny"],
                                          ["secret", "deny"], ["inner.secret", "deny"],
                                          ["public.test", "allow"], ["public.test", "allow"],
                                          ["public.test", "allow"]])

    def test_an_allowed_short_name_still_resolves_through_the_search_list(self):
        policy = {"version": 1, "default": "deny", "allow": ["intranet"]}
        out = self.run_inside(policy, [["get", "intranet"], ["connect", "intranet"],
                                       ["get", "elsewhere"]],
                              search="corp.test",
                              answers=["intranet.corp.test=127.0.0.1",
                                       "elsewhere.corp.test=127.0.0.1"], connections=2)
        self.assertEqual(out["results"], [200, 200, 403])
        self.assertEqual(out["connections"], 2)

    def test_names_beyond_ascii_are_never_looked_up(self):
        policy = {"version": 1, "default": "allow", "deny": ["github.com"]}
        soft_hyphen = "git\xadhub.com"
        utf8 = "g\xc3\xafthub.com"  # as its UTF-8 bytes
        requests = [["connect", soft_hyphen], ["get", soft_hyphen], ["socks", utf8],
                    ["connect", utf8], ["get", utf8],
                    # A name that does not exist gets the same answers.
                    ["connect", "nosuch.test"], ["get", "nosuch.test"], ["socks", "nosuch.test"],
                    # The control: an international name as an A-label is looked up.
                    ["get", "xn--bcher-kva.test"], ["socks", "xn--bcher-kva.test"]]
        out = self.run_inside(policy, requests, answers=["xn--bcher-kva.test=127.0.0.1"],
                              connections=2)
        nosuch = out["results"][5:8]
        self.assertEqual(out["results"][:5], [nosuch[0], nosuch[1], nosuch[2], nosuch[0],
                                              nosuch[1]])
        self.assertNotIn(200, nosuch)
        self.assertEqual(out["results"][8:], [200, 0])
        asked = [n for n in out["names"] if not n.isascii()]
        self.assertEqual(asked, [], "bytes beyond ASCII reached the resolver")
        self.assertIn("nosuch.test", out["names"])
        self.assertIn("xn--bcher-kva.test", out["names"])
        self.assertEqual(out["connections"], 2, "only the controls reach the origin")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(json.loads(sys.argv[2]))
    else:
        unittest.main()
