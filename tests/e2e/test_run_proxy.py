"""Proxy-mode runs of the built program with the real proxy process: the child's proxy
environment, a child that reaches an allowed loopback origin through the proxy while a
denied one gets the block text, one decision log for the parent and its proxy, a proxy that
cannot start (strict and not), and a proxy that does not outlive its parent.

The client is the host's curl natively. Under Wine, which has no curl, it is a small client
in the build's own test_proxy_start.exe (its "fetch" mode), and the long-running command of
the kill test is the same program's "hold" mode."""
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import unittest

from runhelp import WINDOWS, RunTestCase
from sbxtest import (BIN, enforcement_line, exit_code, kernel_enforcement, program_argv,
                     to_windows_path, wait_until)

CURL = shutil.which("curl")
SH = "/bin/sh"


HELPER = os.path.join(BIN, "test_proxy_start.exe")


def fetch_command(url):
    """A child that GETs url through the proxy of its environment, printing the body, a line
    feed and the status code; with the variables it needs."""
    if WINDOWS:
        # The url as an argument too, only so that the command log names it.
        return [to_windows_path(HELPER), url], {"SBX_TEST_FAKE_PROXY": "fetch:" + url}
    return [CURL, "-s", "-w", "\\n%{http_code}", url], {}


class Origin:
    """A loopback HTTP origin on its own address, port chosen by the system unless given."""

    def __init__(self, address, body, port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, port), Handler)
        self.url = f"http://{address}:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def port_open(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class ProxyRuns(RunTestCase):
    def network(self, **extra):
        doc = {"allow": ["127.0.0.2"], "default": "deny"}
        doc.update(extra)
        return doc

    def test_proxy_environment(self):
        for sandbox in ({"type": "insecure_none"}, self.workspace(True)):
            with self.subTest(sandbox=sandbox["type"]):
                env, p = self.child_env(self.policy(sandbox, network=self.network()),
                                        env={"NO_PROXY": " intranet , ,localhost",
                                             "GIT_SSH_COMMAND": "ssh -v"})
                self.assertEqual(p.stderr, b"")
                if WINDOWS:
                    # Names ignore case there: http_proxy is HTTP_PROXY, one variable each.
                    uppers = [n.upper() for n in env]
                    self.assertEqual(len(uppers), len(set(uppers)), sorted(env))
                    env = {n.upper(): v for n, v in env.items()}
                    env = {**env, **{n.lower(): v for n, v in env.items()}}
                http = env["HTTP_PROXY"]
                self.assertRegex(http, r"^http://127\.0\.0\.1:[0-9]+$")
                socks = env["SOCKS_PROXY"]
                self.assertRegex(socks, r"^socks5://127\.0\.0\.1:[0-9]+$")
                for name in ("HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY",
                             "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
                    self.assertEqual(env[name], http, name)
                for name in ("SOCKS5_PROXY", "socks_proxy", "socks5_proxy"):
                    self.assertEqual(env[name], socks, name)
                for name in ("NO_PROXY", "no_proxy"):
                    self.assertEqual(env[name], "127.0.0.1,::1,intranet,localhost")
                self.assertEqual(env["GIT_SSH_COMMAND"], "ssh -v")
                self.assertEqual(env["GIT_ALLOW_PROTOCOLS"], "http,https")
                self.assertNotIn("SBX_NONET_ACTIVE", env)
                script = env["__ORVANE_SANDBOX_ENV_RESTORE"].split("; ")
                self.assertEqual(len(script), 14)
                self.assertEqual(script[0], f"builtin export HTTP_PROXY='{http}'")
                self.assertEqual(script[6], f"builtin export SOCKS_PROXY='{socks}'")
                self.assertTrue(env["PATH"].startswith(self.shim_dir_text()), env["PATH"])
                # The run ended its proxy: the port no longer answers.
                self.assertTrue(wait_until(lambda: not port_open(int(http.rsplit(":", 1)[1])), 10))

    @unittest.skipIf(CURL is None and not WINDOWS, "needs curl")
    def test_allowed_origin_through_the_proxy_denied_one_blocked(self):
        allowed = Origin("127.0.0.2", "hello from the allowed origin")
        denied = Origin("127.0.0.3", "must not be seen")
        self.addCleanup(allowed.close)
        self.addCleanup(denied.close)
        log = os.path.join(self.tmp, "decisions.jsonl")
        results = {}
        for name, origin in (("allowed", allowed), ("denied", denied)):
            token = self.token()
            policy = self.policy(network=self.network(
                logging={"decisionLogPath": to_windows_path(log)}))
            cmd, extra = fetch_command(origin.url + token)
            p = self.sandboxed(policy, cmd, env=dict(extra, SBX_DEBUG=""))
            self.assertEqual(exit_code(p), 0, p.stderr)
            results[name] = p.stdout.decode()
            kernel = kernel_enforcement()
            note = ("on Windows, network filtering is via proxy env vars only (no kernel egress block)"
                    if WINDOWS else
                    "network filtering is enforced by the kernel: the command runs in a network "
                    f"namespace whose only way out is the proxy ({kernel})"
                    if kernel else
                    "network filtering is via proxy env vars only (no kernel egress block)")
            self.assertIn(note.encode(), p.stderr)
            start = self.log_after_start(token, 2)
            self.assertEqual(start[1], "DEBUG: sandbox: note - " + note)
            self.assertTrue(start[2].startswith("SUCCESS: "), start)
        self.assertEqual(results["allowed"], "hello from the allowed origin\n200")
        body, _, status = results["denied"].rpartition("\n")
        self.assertEqual(status, "403")
        self.assertNotIn("must not be seen", body)
        self.assertTrue(body)

        with open(log, "rb") as f:
            records = [json.loads(line) for line in f.read().splitlines()]
        decisions = [r for r in records if "decision" in r]
        self.assertEqual([(r["host"], r["decision"]) for r in decisions],
                         [("127.0.0.2", "allow"), ("127.0.0.3", "deny")])
        started = [r for r in records if r.get("message", "").startswith("network proxy started")]
        self.assertEqual(len(started), 2)
        for run_record, decision in zip(started, decisions):
            # Parent and proxy: one session, two processes.
            self.assertEqual(run_record["session_id"], decision["session_id"])
            self.assertNotEqual(run_record["pid"], decision["pid"])

    def test_proxy_that_cannot_start(self):
        log = os.path.join(self.tmp, "d.jsonl")
        bad = {"version": 2, "logging": {"decisionLogPath": to_windows_path(log)}}
        reason = ("proxy startup failed: "
                  "proxy_policy_error__policy_validation_error__unsupported_policy_version_2_")
        for strict in (None, True, False):
            for debug in (False, True):
                with self.subTest(strict=strict, debug=debug):
                    if os.path.exists(log):
                        os.remove(log)
                    shutil.rmtree(self.shim_dir, ignore_errors=True)
                    logged = len([l for l in self.all_log_lines() if l])
                    out = os.path.join(self.tmp, "env.txt")
                    path = self.policy(network=bad, strict=strict)
                    p = self.sandboxed(path, self.env_dump_command(out),
                                       env={"SBX_DEBUG": ""} if debug else {})
                    self.assertEqual(exit_code(p), 0, p.stderr)
                    # The fallback to Deny has its shims; the one to Direct makes none, though
                    # the run prepares what it can while its proxy starts.
                    self.assertEqual(os.path.isdir(self.shim_dir), strict is not False)
                    self.assertEqual([l.split(":")[0] for l in self.all_log_lines() if l][logged:],
                                     ["START", "SUCCESS"])
                    env = self.read_env_dump(out)
                    expected = [f"Error: Failed to start network proxy: {reason}"]
                    if strict is not False:
                        expected.append("sandbox: policy strict enabled; network access disabled")
                    lines = p.stderr.decode().splitlines()
                    # The proxy's own report reaches us under SBX_DEBUG only, ahead of ours:
                    # a proxy that answered ERR is let finish it.
                    own = [l for l in lines if l.startswith("Error: Failed to start proxy: ")]
                    self.assertEqual(len(own), 1 if debug else 0, p.stderr)
                    if debug:
                        self.assertEqual(lines[0], own[0])
                    self.assertEqual([l for l in lines if l not in own], expected)
                    self.assertEqual(env.get("SBX_NONET_ACTIVE"), None if strict is False else "1")
                    with open(log) as f:
                        messages = [json.loads(l)["message"] for l in f if '"debug"' in l]
                    want = [f"failed to start network proxy: {reason}",
                            "policy strict disabled; falling back to direct network access"
                            if strict is False else
                            "policy strict enabled; forcing network mode to deny"] if debug else []
                    kernel = kernel_enforcement()
                    if debug and kernel and strict is not False:
                        want.append(f"network enforcement: kernel network namespace ({kernel})")
                    self.assertEqual(messages, want)

    def test_preflight_never_starts_a_proxy(self):
        log = os.path.join(self.tmp, "d.jsonl")
        for sandbox in ({"type": "insecure_none"}, self.workspace(True)):
            with self.subTest(sandbox=sandbox["type"]):
                path = self.policy(sandbox, network=self.network(
                    logging={"decisionLogPath": to_windows_path(log)}))
                p = self.sandboxed(path, self.shell("exit 5", "exit 5"), env={"SBX_DEBUG": ""},
                                   extra_args=["--preflight-only"])
                self.assertEqual(exit_code(p), 0, p.stderr)
                # No proxy, so no proxy-only note either; the enforcement a run would have.
                kernel = kernel_enforcement()
                self.assertEqual(p.stderr, enforcement_line(kernel) if kernel else b"")
                # The run opened the log; no proxy process ever wrote to it.
                with open(log, "rb") as f:
                    self.assertEqual(f.read(), b"")

    def test_the_proxy_does_not_outlive_a_killed_run(self):
        info = os.path.join(self.tmp, "info.txt")
        policy = self.policy(network=self.network())
        if WINDOWS:
            command = [to_windows_path(HELPER)]
            extra = {"SBX_TEST_FAKE_PROXY": "hold:" + to_windows_path(info)}
        else:
            command = [SH, "-c", f'echo "$HTTP_PROXY $$" > {info}; exec sleep 60']
            # Watched through its port on the host, which only an environment-only run's proxy
            # has (test_kernel_confinement watches a kernel-confined run's proxy end).
            extra = {"ORVANE_SANDBOX_KERNEL_CONFINEMENT": "off"}
        args = ["--policy", to_windows_path(policy), "--"] + command
        env = dict(os.environ)
        for k, v in self.env(**extra).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        run = subprocess.Popen(program_argv(args), env=env, cwd=self.tmp,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(info) and
                                       open(info).read().endswith("\n"), 30))
            proxy, child = open(info).read().split()
            port = int(proxy.rsplit(":", 1)[1])
            self.assertTrue(port_open(port))
            run.kill()
            run.wait(30)
            self.assertTrue(wait_until(lambda: not port_open(port), 15),
                            "the proxy outlived its parent")
        finally:
            run.kill()
            run.wait(30)
            if os.path.exists(info):
                # The command outlives the killed run by design; end it too.
                child = open(info).read().split()
                os.remove(info)  # ends the Windows helper, which watches it
                if not WINDOWS and len(child) == 2:
                    try:
                        os.kill(int(child[1]), 9)
                    except ProcessLookupError:
                        pass


if __name__ == "__main__":
    unittest.main()
