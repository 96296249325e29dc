"""Sandboxed runs of the built program: modes, the child's environment, shims, the command
log, exit codes and the policy file. Natively with sh -c children and a private HOME; the
.exe under Wine with cmd /c children and the prefix's profile."""
import os
import time
import unittest

from runhelp import SEP, WINDOWS, RunTestCase
from sbxtest import enforcement_line, exit_code, kernel_enforcement, to_windows_path

PAGER = "more.com" if WINDOWS else "cat"
SSH_COMMAND = "cmd /c exit 1" if WINDOWS else "false"
STUBS = ["ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"] if WINDOWS else ["ssh", "scp"]
STUB_BYTES = b"@echo off\r\nexit /b 1\r\n" if WINDOWS else b"#!/bin/sh\nexit 1\n"
STALE = ["curl.bat", "curl.cmd", "wget.bat", "wget.cmd"] if WINDOWS else ["curl", "wget"]
DEAD = "http://127.0.0.1:9"
DENY_VARS = {
    "SBX_NONET_ACTIVE": "1", "HTTP_PROXY": DEAD, "HTTPS_PROXY": DEAD, "ALL_PROXY": DEAD,
    "NO_PROXY": "localhost,127.0.0.1,::1", "PIP_NO_INDEX": "1",
    "PIP_DISABLE_PIP_VERSION_CHECK": "1", "NPM_CONFIG_OFFLINE": "true",
    "CARGO_NET_OFFLINE": "true", "GIT_HTTP_PROXY": DEAD, "GIT_HTTPS_PROXY": DEAD,
    "GIT_SSH_COMMAND": SSH_COMMAND, "GIT_ALLOW_PROTOCOLS": "",
}
PROXY_ONLY = ["http_proxy", "https_proxy", "SOCKS_PROXY", "all_proxy", "no_proxy",
              "__ORVANE_SANDBOX_ENV_RESTORE"]


class Modes(RunTestCase):
    def assert_direct(self, env):
        self.assertEqual(env.get("GIT_PAGER"), PAGER)
        self.assertEqual(env.get("PAGER"), PAGER)
        self.assertEqual(env.get("LESS"), "")
        for name in list(DENY_VARS) + PROXY_ONLY:
            self.assertNotIn(name, env)
        self.assertFalse(env.get("PATH", "").startswith(self.shim_dir_text()))

    def deny_vars(self, env):
        """DENY_VARS as this run should have them: on Windows the dead proxy is a port the
        launcher holds for the run (any user may listen on 9 there), one for every variable."""
        if not WINDOWS:
            return DENY_VARS
        dead = env.get("HTTPS_PROXY", "")
        self.assertRegex(dead, r"^http://127\.0\.0\.1:\d+$")
        self.assertNotEqual(dead, DEAD)
        return {k: dead if v == DEAD else v for k, v in DENY_VARS.items()}

    def assert_deny(self, env):
        for name, value in self.deny_vars(env).items():
            self.assertEqual(env.get(name), value, name)
        for name in PROXY_ONLY:
            self.assertNotIn(name, env)
        self.assertTrue(env["PATH"].startswith(self.shim_dir_text() + (";" if WINDOWS else ":")),
                        env["PATH"])
        if WINDOWS:
            self.assertEqual(env["PATHEXT"].upper().split(";")[:2], [".BAT", ".CMD"])

    def test_direct_without_network_policy(self):
        for sandbox in ({"type": "insecure_none"}, self.workspace(True, "workspace_readwrite")):
            with self.subTest(sandbox=sandbox["type"]):
                env, p = self.child_env(self.policy(sandbox))
                self.assert_direct(env)
                self.assertEqual(p.stderr, b"")

    def test_deny_when_network_access_is_false(self):
        env, p = self.child_env(self.policy(self.workspace(False)),
                                env={"HTTP_PROXY": "http://corp.example:3128", "GIT_PAGER": ""})
        self.assertEqual(p.stderr, b"")
        # Set-if-absent keeps what the host gave; the marker is always written.
        self.assertEqual(env["HTTP_PROXY"], "http://corp.example:3128")
        self.assertEqual(env["GIT_PAGER"], "")
        for name, value in self.deny_vars(env).items():
            if name != "HTTP_PROXY":
                self.assertEqual(env.get(name), value, name)

    def test_deny_with_a_network_policy_warns_and_starts_no_proxy(self):
        env, p = self.child_env(self.policy(self.workspace(False), network={"allow": ["x"]}))
        self.assertEqual(p.stderr, b"sandbox: network policy provided but network_access is false\n")
        self.assert_deny(env)

    def test_null_device_values(self):
        env, _ = self.child_env(self.policy(), env={"SBX_OUT_A": " /DEV/NULL ",
                                                   "SBX_OUT_B": "/dev/nullx"})
        self.assertEqual(env["SBX_OUT_A"], "NUL" if WINDOWS else " /DEV/NULL ")
        self.assertEqual(env["SBX_OUT_B"], "/dev/nullx")


class Shims(RunTestCase):
    def stub_paths(self):
        return [os.path.join(self.shim_dir, n) for n in STUBS]

    def test_created_once_and_left_alone(self):
        if not WINDOWS:
            self.assertFalse(os.path.exists(self.shim_dir))
        deny = self.policy(self.workspace(False))
        p = self.sandboxed(deny, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)
        stats = {}
        for path in self.stub_paths():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), STUB_BYTES, path)
            if not WINDOWS:
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
            stats[path] = os.stat(path).st_mtime_ns
        edited = self.stub_paths()[0]

        def put_back():
            # Under Wine every run shares one profile: the next test must find the stub whole,
            # whatever became of this one.
            if os.path.exists(edited):
                os.remove(edited)
            with open(edited, "wb") as f:
                f.write(STUB_BYTES)
            os.chmod(edited, 0o755)

        self.addCleanup(put_back)
        with open(edited, "wb") as f:
            f.write(b"edited by hand\n")
        stats[edited] = os.stat(edited).st_mtime_ns
        deny = self.policy(self.workspace(False))
        p = self.sandboxed(deny, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)
        for path in self.stub_paths():
            self.assertEqual(os.stat(path).st_mtime_ns, stats[path], path)
        with open(edited, "rb") as f:
            self.assertEqual(f.read(), b"edited by hand\n")

    def test_stale_tool_stubs_go_in_deny_mode_only(self):
        os.makedirs(self.shim_dir, exist_ok=True)
        stale = [os.path.join(self.shim_dir, n) for n in STALE]
        for path in stale:
            with open(path, "wb") as f:
                f.write(b"old")
        p = self.sandboxed(self.policy(), self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)
        for path in stale:
            self.assertTrue(os.path.exists(path), path)
        p = self.sandboxed(self.policy(self.workspace(False)), self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)
        for path in stale:
            self.assertFalse(os.path.exists(path), path)

    def test_ssh_by_name_finds_the_stub(self):
        token = self.token()
        p = self.sandboxed(self.policy(self.workspace(False)),
                           self.shell("ssh -V", "ssh -V", token=token))
        self.assertEqual(exit_code(p), 1, p.stderr)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(len(self.log_lines(token)), 2)
        self.assertTrue(self.log_lines(token)[1].endswith("(exit code 1)"))


class ExitAndLog(RunTestCase):
    def test_start_and_end_lines(self):
        for code in (0, 2, 3):
            with self.subTest(code=code):
                token = self.token()
                cmd = self.shell(f"exit {code}", f"exit {code}", token=token)
                p = self.sandboxed(self.policy(), cmd)
                self.assertEqual(exit_code(p), code, p.stderr)
                summary = " ".join(cmd)
                end = f"SUCCESS: {summary}" if code == 0 else f"FAILURE: {summary} (exit code {code})"
                self.assertEqual(self.log_lines(token), [f"START: {summary}", end])

    def test_summary_is_cut_at_200_bytes(self):
        token = self.token()
        long_word = token + "é" * 150  # 2-byte characters: byte 200 falls inside one
        cmd = self.shell("exit 0", "exit 0", token=long_word)
        p = self.sandboxed(self.policy(), cmd)
        self.assertEqual(exit_code(p), 0, p.stderr)
        lines = self.log_lines(token)
        self.assertEqual(len(lines), 2)
        joined = " ".join(cmd).encode()
        start = lines[0].encode()[len("START: "):]
        self.assertLessEqual(len(start), 200)
        self.assertGreaterEqual(len(start), 199)
        self.assertTrue(joined.startswith(start))

    @unittest.skipIf(WINDOWS, "signals are a POSIX matter")
    def test_a_signal_gives_128_plus_its_number(self):
        token = self.token()
        p = self.sandboxed(self.policy(), self.shell("kill -TERM $$", None, token=token))
        self.assertEqual(exit_code(p), 143)
        self.assertTrue(self.log_lines(token)[-1].endswith("(exit code 143)"))

    @unittest.skipUnless(WINDOWS, "32-bit exit codes are a Windows matter")
    def test_a_32_bit_status_passes_through_whole(self):
        # Wine hands only the low byte to the host, so an outer run of the program reads the
        # inner one's full exit code from Windows and logs it.
        from sbxtest import EXE
        token = self.token()
        inner_policy = self.policy(name="inner.json")
        outer = self.policy(name="outer.json")
        cmd = [to_windows_path(EXE), "--policy", to_windows_path(inner_policy), "--",
               "cmd", "/c", f"exit -1073741819 & rem {token}"]
        p = self.sandboxed(outer, cmd)
        self.assertEqual(exit_code(p) & 0xFF, 0x05)
        ends = [l for l in self.log_lines(token) if l.startswith("FAILURE")]
        self.assertEqual(len(ends), 2, self.log_lines(token))
        for line in ends:
            self.assertTrue(line.endswith("(exit code -1073741819)"), line)

    def test_preflight_prepares_everything_and_starts_nothing(self):
        token = self.token()
        marker = os.path.join(self.tmp, "ran")
        cmd = self.shell(f"echo x > {marker}", f"echo x > {to_windows_path(marker)}", token=token)
        for debug in (False, True):
            with self.subTest(debug=debug):
                path = self.policy(self.workspace(False), network={"allow": ["x"]})
                env = {"SBX_DEBUG": ""} if debug else {}
                p = self.sandboxed(path, cmd, env=env, extra_args=["--preflight-only"])
                self.assertEqual(exit_code(p), 0, p.stderr)
                kernel = kernel_enforcement()
                self.assertEqual(p.stderr,
                                 b"sandbox: network policy provided but network_access is false\n"
                                 + (enforcement_line(kernel) if kernel else b""))
                self.assertFalse(os.path.exists(marker))
                self.assertEqual(os.path.exists(path), debug)
                for stub in STUBS:
                    self.assertTrue(os.path.exists(os.path.join(self.shim_dir, stub)))
        self.assertEqual([l.split(":")[0] for l in self.log_lines(token)], ["START", "START"])

    def test_a_command_that_cannot_start(self):
        token = self.token()
        cmd = ["sbx-no-such-program-" + token]
        for debug in (False, True):
            with self.subTest(debug=debug):
                path = self.policy()
                p = self.sandboxed(path, cmd, env={"SBX_DEBUG": "1"} if debug else {})
                self.assertEqual(exit_code(p), 1)
                fn = "CreateProcessW" if WINDOWS else "posix_spawn"
                lines = p.stderr.decode().split("\n")
                self.assertEqual(lines[-2], f"Error: Failed to apply sandbox: {fn} failed: 2")
                if debug:
                    self.assertTrue(lines[0].startswith(f"{fn} failed: 2 ("), lines)
                    self.assertIn(f"| cmd={cmd[0]} |", lines[0])
                self.assertEqual(os.path.exists(path), debug)
        lines = self.log_lines(token)
        self.assertEqual(lines[0], "START: " + cmd[0])
        self.assertEqual([l.split(":")[0] for l in lines], ["START", "START", "DEBUG"])

    def test_a_missing_working_directory(self):
        missing = os.path.join(self.tmp, "no-such-dir")
        token = self.token()
        path = self.policy(self.workspace(True, cwd=to_windows_path(missing)))
        p = self.sandboxed(path, self.shell("exit 0", "exit 0", token=token), env={"SBX_DEBUG": ""})
        self.assertEqual(exit_code(p), 1)
        err = p.stderr.decode()
        fn = "CreateProcessW" if WINDOWS else "posix_spawn"
        self.assertIn(f"cwd={to_windows_path(missing)} |", err)
        self.assertRegex(err.split("\n")[-2], f"^Error: Failed to apply sandbox: {fn} failed: [0-9]+$")
        self.assertTrue(os.path.exists(path))  # SBX_DEBUG keeps the policy file


class PolicyFile(RunTestCase):
    def test_read_and_parse_failures_keep_the_file(self):
        missing = os.path.join(self.tmp, "missing.json")
        p = self.sandboxed(missing, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 1)
        self.assertTrue(p.stderr.startswith(
            b"Error: Failed to read policy file " + to_windows_path(missing).encode() + b": "), p.stderr)
        bad = self.policy(raw='{"sandbox":')
        p = self.sandboxed(bad, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 1)
        self.assertTrue(p.stderr.startswith(b"Error: Failed to parse policy file: "), p.stderr)
        self.assertTrue(os.path.exists(bad))

    def test_deleted_after_a_run_unless_debugging(self):
        for env, kept in (({}, False), ({"SBX_DEBUG": ""}, True), ({"SBX_DEBUG": "0"}, True)):
            with self.subTest(env=env):
                path = self.policy()
                p = self.sandboxed(path, self.shell("exit 4", "exit 4"), env=env)
                self.assertEqual(exit_code(p), 4, p.stderr)
                self.assertEqual(os.path.exists(path), kept)

    def test_decision_log_appears_without_debug(self):
        log = os.path.join(self.tmp, "decisions.jsonl")
        path = self.policy(self.workspace(False),
                           network={"logging": {"decisionLogPath": to_windows_path(log)}})
        p = self.sandboxed(path, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertTrue(os.path.exists(log))
        self.assertEqual(os.path.getsize(log), 0)


if __name__ == "__main__":
    unittest.main()
