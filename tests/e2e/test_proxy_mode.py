"""The proxy process: its handshake line, its failures, its session identifier and debug records."""
import json
import os
import re
import socket
import unittest

import sbxtest
from proxyproc import ProxyProcess, read_records, recv_all


class ProxyModeTest(sbxtest.TempDirTestCase):
    def test_ok_line_names_two_listening_loopback_ports(self):
        with ProxyProcess({"default": "allow"}) as p:
            self.assertRegex(p.line, rb"^OK [1-9][0-9]* [1-9][0-9]*\n$")
            self.assertNotEqual(p.http_port, p.socks_port)
            # Both listeners accept at once after the line: SOCKS5 greets, HTTP answers.
            with socket.create_connection(("127.0.0.1", p.socks_port)) as s:
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(s.recv(2), b"\x05\x00")
            with socket.create_connection(("127.0.0.1", p.http_port)) as s:
                s.sendall(b"CONNECT / HTTP/1.1\r\n\r\n")
                answer = recv_all(s)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nMissing CONNECT authority"), answer)
            self.assertIsNone(p.proc.poll())

    def test_policy_failures_write_an_err_line_and_exit_1(self):
        cases = [
            ("{", "proxy_policy_error__policy_parse_error__",
             "Error: Failed to start proxy: proxy policy error: policy parse error ("),
            ('{"default":"allow","deny":[""]}', "proxy_policy_error__policy_validation_error__",
             "Error: Failed to start proxy: proxy policy error: policy validation error ("),
        ]
        for policy, token, line in cases:
            with self.subTest(policy=policy):
                r = sbxtest.run(["--run-proxy", "--policy-json", policy], env={"SBX_DEBUG": None})
                self.assertEqual(sbxtest.exit_code(r), 1)
                out = r.stdout.decode()
                self.assertTrue(out.startswith("ERR " + token), out)
                self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
                self.assertRegex(out, r"^ERR [A-Za-z0-9*._-]+\n$")
                err = r.stderr.decode()
                self.assertTrue(err.startswith(line), err)
                self.assertTrue(err.endswith(")\n"), err)

    def test_session_identifier_and_debug_records(self):
        log = os.path.join(self.tmp, "d.jsonl")
        policy = {"default": "deny", "allow": ["a.example", "b.example"], "deny": ["c.example"],
                  "logging": {"decisionLogPath": sbxtest.to_windows_path(log)}}
        with ProxyProcess(policy, env={"SBX_DEBUG": "", "ORVANE_SANDBOX_SESSION_ID": "sbx-42-1"}) as p:
            ports = (p.http_port, p.socks_port)
            with socket.create_connection(("127.0.0.1", p.http_port)) as s:
                s.sendall(b"CONNECT c.example:443 HTTP/1.1\r\n\r\n")
                self.assertIn(b"Matched rule: c.example\n", recv_all(s))
        records = read_records(log)
        debug = [r["message"] for r in records if r.get("event") == "debug"]
        self.assertEqual(debug, [
            "proxy server starting (session_id=sbx-42-1, allow_rules=2, deny_rules=1)",
            "proxy server ready (http_port=%d, socks_port=%d)" % ports,
        ])
        decisions = [r for r in records if r.get("event") != "debug"]
        self.assertEqual(len(decisions), 1)
        self.assertEqual(decisions[0]["session_id"], "sbx-42-1")
        self.assertEqual((decisions[0]["decision"], decisions[0]["reason"]), ("deny", "deny_list"))

    def test_without_a_session_variable_it_makes_its_own(self):
        log = os.path.join(self.tmp, "d.jsonl")
        policy = {"default": "allow", "logging": {"decisionLogPath": sbxtest.to_windows_path(log)}}
        with ProxyProcess(policy, env={"SBX_DEBUG": "1"}):
            pass
        records = read_records(log)
        self.assertTrue(records)
        for r in records:
            self.assertRegex(r["session_id"], r"^sbx-%d-[0-9]+$" % r["pid"])
        self.assertTrue(all("debug" == r.get("event") for r in records))


if __name__ == "__main__":
    unittest.main()
