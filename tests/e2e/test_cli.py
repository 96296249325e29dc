"""The program's command line and run-mode dispatch, as a host sees it: exit codes,
standard output and standard error, natively and (the .exe) under Wine."""
import os
import unittest

from sbxtest import TempDirTestCase, exit_code, run, to_windows_path


class Dispatch(TempDirTestCase):
    def check(self, args, code, stderr=b"", stdout=b""):
        p = run(args)
        self.assertEqual(exit_code(p), code, p.stderr)
        self.assertEqual(p.stdout, stdout)
        self.assertEqual(p.stderr, stderr)
        return p

    def test_failures_of_the_dispatch(self):
        cases = [
            ([], b"Error: No command specified to execute\n"),
            (["--policy", "p.json"], b"Error: No command specified to execute\n"),
            (["--policy", "p.json", "--preflight-only"], b"Error: No command specified to execute\n"),
            (["--", "cmd"], b"Error: --policy is required\n"),
            (["cmd", "/c", "exit", "0"], b"Error: --policy is required\n"),
            (["--run-socket-forwarder"],
             b"Error: --forwarder-socket is required in socket forwarder mode\n"),
            (["--run-socket-forwarder", "--forwarder-socket", "s"],
             b"Error: --forwarder-http-port is required in socket forwarder mode\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.check(args, 1, stderr=err)

    @unittest.skipIf(os.environ.get("SBX_TARGET") != "windows",
                     "Linux runs the forwarder (test_kernel_confinement)")
    def test_socket_forwarder_is_refused(self):
        unsupported = b"Socket forwarder is only supported on Unix platforms"
        # The SOCKS options are never checked in this mode.
        for extra in ([], ["--forwarder-socks-socket", "t", "--forwarder-socks-port", "1"]):
            with self.subTest(extra=extra):
                self.check(["--run-socket-forwarder", "--forwarder-socket", "s",
                            "--forwarder-http-port", "8080"] + extra, 1,
                           stderr=b"Error: Socket forwarder failed: " + unsupported + b"\n")

    def test_proxy_mode_wins_and_needs_its_policy(self):
        for args in (["--run-proxy"], ["--run-proxy", "--run-socket-forwarder"],
                     ["--run-socket-forwarder", "--run-proxy", "--policy", "p", "--", "cmd"]):
            with self.subTest(args=args):
                self.check(args, 1, stdout=b"ERR missing_policy\n",
                           stderr=b"Error: --policy-json is required in proxy mode\n")

    def test_rejected_command_lines_exit_2(self):
        for args in (["--forwarder-http-port", "70000"], ["--policy", "a", "--policy", "b", "--", "x"],
                     ["--run-proxy", "--run-proxy"], ["--bogus"], ["--policy"],
                     ["--run-proxy=false", "--policy-json", "{}"],
                     ["--run-socket-forwarder", "--forwarder-socket", "s",
                      "--forwarder-http-port", "0x50"]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(exit_code(p), 2)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(p.stderr.endswith(b"\n") and b"\r" not in p.stderr, p.stderr)

    def test_help(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                p = run([flag])
                self.assertEqual(exit_code(p), 0)
                self.assertEqual(p.stderr, b"")
                self.assertIn(b"--policy", p.stdout)
                self.assertIn(b"--preflight-only", p.stdout)
                self.assertNotIn(b"--run-proxy", p.stdout)
                self.assertNotIn(b"\r\n", p.stdout)


class PolicyFileErrors(TempDirTestCase):
    """A policy file that cannot be read or parsed stops the run before anything else."""

    def test_unreadable_file_names_the_path_as_given(self):
        for name in ("missing.json", "nicht-da-\u00fc\u00df-\u4e2d.json"):
            with self.subTest(name=name):
                path = to_windows_path(os.path.join(self.tmp, name))
                p = run(["--policy", path, "--", "cmd"])
                self.assertEqual(exit_code(p), 1)
                prefix = ("Error: Failed to read policy file %s: " % path).encode()
                self.assertTrue(p.stderr.startswith(prefix), p.stderr)
                self.assertTrue(p.stderr.endswith(b"\n"))
                self.assertEqual(p.stderr.count(b"\n"), 1)

    def test_invalid_utf8_is_a_read_failure(self):
        path = self.write("bad.json", b'{"sandbox":{"type":"insecure_none"},"x":"\xff"}')
        p = run(["--policy", to_windows_path(path), "--", "cmd"])
        self.assertEqual(exit_code(p), 1)
        self.assertIn(b": stream did not contain valid UTF-8\n", p.stderr)
        self.assertTrue(os.path.exists(path))

    def test_malformed_files_are_parse_failures_and_stay(self):
        cases = [
            b"",
            b'{"sandbox":{"type":"insecure_none"}} x',
            b'\xef\xbb\xbf{"sandbox":{"type":"insecure_none"}}',
            b'{"sandbox":{"type":"workspace_readonly"}}',
            b'{"sandbox":{"type":"readonly","cwd":"C:\\\\w"}}',
            b'{"sandbox":{"type":"insecure_none"},"networkPolicyStrict":null}',
            b"[]",
        ]
        for i, data in enumerate(cases):
            with self.subTest(data=data):
                path = self.write("p%d.json" % i, data)
                p = run(["--policy", to_windows_path(path), "--", "cmd"])
                self.assertEqual(exit_code(p), 1)
                self.assertTrue(p.stderr.startswith(b"Error: Failed to parse policy file: "), p.stderr)
                self.assertIn(b" at line ", p.stderr)
                self.assertEqual(p.stderr.count(b"\n"), 1)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
