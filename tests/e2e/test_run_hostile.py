"""Sandboxed runs against what a hostile command or a careless host can set up: a profile
whose folders and files are links or open to others, commands that try to forge log lines,
signals and closed streams at start, policy paths that are not files, policies too large for
a command line, a relative or missing HOME and PATH. Each attack is paired with the ordinary
run that must stay as it was."""
import json
import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from runhelp import WINDOWS, RunTestCase
from sbxtest import exit_code, full_env, program_argv, to_windows_path

STUBS = ["ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"] if WINDOWS else ["ssh", "scp"]
STUB_BYTES = b"@echo off\r\nexit /b 1\r\n" if WINDOWS else b"#!/bin/sh\nexit 1\n"
native_only = unittest.skipIf(WINDOWS, "POSIX profile, signal and stream rules")


class HostileCase(RunTestCase):
    def start(self, args, env=None, preexec_fn=None, stderr=subprocess.PIPE, via_sh=None):
        """Popen of the program; via_sh: a shell prefix run before exec (umask, closing fds)."""
        full = full_env(self.env(**(env or {})))
        argv = program_argv(args)
        if via_sh:
            argv = ["sh", "-c", via_sh + ' exec "$@"', "sh"] + argv
        return subprocess.Popen(argv, env=full, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr, preexec_fn=preexec_fn)

    def run_args(self, policy, command):
        return ["--policy", to_windows_path(policy), "--"] + command

    def wait_for_file(self, path, proc):
        # Waits for the child to get going; the bound only keeps a broken build from hanging.
        for _ in range(3000):
            if os.path.exists(path) or proc.poll() is not None:
                return os.path.exists(path)
            time.sleep(0.01)
        return False


@native_only
class PrivateProfileFolders(HostileCase):
    def test_folders_and_log_are_private_whatever_the_umask(self):
        policy = self.policy(self.workspace(False))
        p = self.start(self.run_args(policy, ["sh", "-c", "exit 0"]), via_sh="umask 0;")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        log_dir = os.path.dirname(self.log_file)
        for path, mode in ((self.shim_dir, 0o700), (log_dir, 0o700), (self.log_file, 0o600)):
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)
        for name in STUBS:
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.shim_dir, name)).st_mode),
                             0o755, name)

    def test_a_folder_open_to_others_is_refused(self):
        log_dir = os.path.dirname(self.log_file)
        cases = [(self.shim_dir, 0o777, self.workspace(False)), (self.shim_dir, 0o770, self.workspace(False)),
                 (log_dir, 0o757, None)]
        for folder, mode, sandbox in cases:
            with self.subTest(folder=os.path.basename(folder), mode=oct(mode)):
                os.makedirs(folder, exist_ok=True)
                os.chmod(folder, mode)
                marker = os.path.join(self.tmp, "ran")
                p = self.sandboxed(self.policy(sandbox), ["sh", "-c", 'echo > "$1"', "x", marker])
                self.assertEqual(p.returncode, 1)
                self.assertIn(b"Error: Failed to apply sandbox: ", p.stderr)
                self.assertIn(folder.encode(), p.stderr)
                self.assertIn(b"writable by other users", p.stderr)
                self.assertFalse(os.path.exists(marker))
                # The owner's own folder, closed to others again: the ordinary run.
                os.chmod(folder, 0o700)
                p = self.sandboxed(self.policy(sandbox), ["sh", "-c", 'echo > "$1"', "x", marker])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(os.path.exists(marker))
                os.remove(marker)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a folder away")
    def test_a_folder_owned_by_another_user_is_refused(self):
        os.makedirs(self.shim_dir, mode=0o700)
        os.chown(self.shim_dir, 65534, 65534)
        p = self.sandboxed(self.policy(self.workspace(False)), ["sh", "-c", "exit 0"])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"owned by another user", p.stderr)
        os.chown(self.shim_dir, os.getuid(), os.getgid())
        p = self.sandboxed(self.policy(self.workspace(False)), ["sh", "-c", "exit 0"])
        self.assertEqual(p.returncode, 0, p.stderr)


@native_only
class LinksInTheProfile(HostileCase):
    def victim(self, content=b"precious\n"):
        path = self.write("victim", content)
        os.chmod(path, 0o600)
        return path

    def test_a_linked_shim_folder_is_unusable(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere, mode=0o700)
        curl = os.path.join(elsewhere, "curl")
        with open(curl, "wb") as f:
            f.write(b"someone's curl")
        os.symlink(elsewhere, self.shim_dir)
        p = self.sandboxed(self.policy(self.workspace(False)), ["sh", "-c", "exit 0"])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Error: Failed to apply sandbox: ", p.stderr)
        self.assertIn(b"symbolic link", p.stderr)
        self.assertEqual(sorted(os.listdir(elsewhere)), ["curl"])
        # The same run with the folder in place.
        os.remove(self.shim_dir)
        p = self.sandboxed(self.policy(self.workspace(False)), ["sh", "-c", "exit 0"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(os.listdir(self.shim_dir)), sorted(STUBS))

    def test_a_linked_command_log_or_log_folder_is_unusable(self):
        for linked in ("file", "folder"):
            with self.subTest(linked=linked):
                victim = self.victim()
                log_dir = os.path.dirname(self.log_file)
                shutil.rmtree(log_dir, ignore_errors=True)
                if linked == "file":
                    os.makedirs(log_dir, mode=0o700, exist_ok=True)
                    os.symlink(victim, self.log_file)
                else:
                    target = os.path.join(self.tmp, "logs-elsewhere")
                    os.makedirs(target, mode=0o700)
                    os.symlink(target, log_dir)
                p = self.sandboxed(self.policy(), ["sh", "-c", "exit 0"])
                self.assertEqual(p.returncode, 1)
                self.assertIn(b"symbolic link", p.stderr)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious\n")
                if linked == "folder":
                    self.assertEqual(os.listdir(target), [])
                os.remove(self.log_file if linked == "file" else log_dir)
                p = self.sandboxed(self.policy(), ["sh", "-c", "exit 0"])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(self.all_log_lines()[-2].startswith("SUCCESS: "))


class CommandLog(HostileCase):
    def test_a_command_word_cannot_forge_log_lines(self):
        token = self.token()
        forged = "x\nSUCCESS: forged " + token + "\rDEBUG: \x1b[2J"
        if WINDOWS:
            command = ["cmd", "/c", "exit 3 & rem " + token, forged]
        else:
            command = ["sh", "-c", "exit 3", token, forged]
        p = self.sandboxed(self.policy(), command)
        self.assertEqual(exit_code(p), 3, p.stderr)
        lines = self.log_lines(token)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("START: "), lines)
        self.assertTrue(lines[1].startswith("FAILURE: "), lines)
        self.assertTrue(lines[1].endswith(" (exit code 3)"), lines)
        self.assertIn("x\\nSUCCESS: forged " + token + "\\rDEBUG: \\x1b[2J", lines[0])

    def test_an_ordinary_command_is_logged_as_given(self):
        token = self.token()
        command = (["cmd", "/c", "exit 0 & rem " + token + " C:\\dir\\ \u00e9"] if WINDOWS
                   else ["sh", "-c", "exit 0", token, "C:\\dir\\ \u00e9"])
        p = self.sandboxed(self.policy(), command)
        self.assertEqual(exit_code(p), 0, p.stderr)
        summary = " ".join(command)
        self.assertEqual(self.log_after_start(token, 1), ["START: " + summary, "SUCCESS: " + summary])


@native_only
class Interrupts(HostileCase):
    CHILD = ('trap \'echo "$1" > "$3"; exit 7\' TERM INT HUP; echo > "$2"; '
             'while :; do sleep 0.05; done')

    def interrupted_run(self, sig, child_script):
        ready = os.path.join(self.tmp, "ready")
        caught = os.path.join(self.tmp, "caught")
        for path in (ready, caught):
            if os.path.exists(path):
                os.remove(path)
        policy = self.policy(self.workspace(False))
        token = self.token()
        p = self.start(self.run_args(policy, ["sh", "-c", child_script, "sh", token, ready, caught]))
        self.assertTrue(self.wait_for_file(ready, p), p.stderr.read() if p.poll() is not None else "")
        p.send_signal(sig)
        out, err = p.communicate(timeout=60)
        return p, err, token, policy, caught

    def test_a_signal_goes_to_the_command_and_the_run_finishes(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                p, err, token, policy, caught = self.interrupted_run(sig, self.CHILD)
                self.assertEqual(p.returncode, 7, err)
                with open(caught) as f:
                    self.assertEqual(f.read().strip(), token)
                self.assertFalse(os.path.exists(policy))
                end = self.log_after_start(token, 1)[1]
                self.assertTrue(end.startswith("FAILURE: ") and end.endswith("(exit code 7)"), end)

    def test_a_command_ended_by_the_signal_gives_its_status(self):
        p, err, token, policy, _ = self.interrupted_run(
            signal.SIGTERM, 'echo > "$2"; while :; do sleep 0.05; done')
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
        self.assertFalse(os.path.exists(policy))
        end = self.log_after_start(token, 1)[1]
        self.assertTrue(end.endswith("(exit code 143)"), end)


@native_only
class HostSignalsAndStreams(HostileCase):
    def test_sigchld_ignored_by_the_host(self):
        token = self.token()
        p = self.start(self.run_args(self.policy(), ["sh", "-c", "exit 3", token]),
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, err), (3, b""))
        self.assertTrue(self.log_after_start(token, 1)[1].endswith("(exit code 3)"))

    def test_the_command_gets_default_dispositions_and_an_empty_mask(self):
        out = os.path.join(self.tmp, "status")

        def odd_host():
            for s in (signal.SIGPIPE, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1):
                signal.signal(s, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGUSR2})

        # dash blocks signals while it waits for a child, so the shell's own status would
        # race: grep reads its own, which it inherited unchanged through exec.
        for host in (None, odd_host):
            with self.subTest(odd_host=host is not None):
                p = self.start(self.run_args(self.policy(self.workspace(False)),
                                             ["sh", "-c", 'exec grep -E "^Sig(Ign|Blk)" /proc/self/status > "$1"',
                                              "x", out]),
                               preexec_fn=host)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                with open(out) as f:
                    fields = dict(line.split(":\t") for line in f.read().splitlines())
                # The standard signals; the C library keeps two real-time ones for itself.
                self.assertEqual(int(fields["SigBlk"], 16) & 0x7FFFFFFF, 0)
                self.assertEqual(int(fields["SigIgn"], 16) & 0x7FFFFFFF, 0)

    def test_closed_stderr_at_start_keeps_diagnostics_out_of_our_files(self):
        decisions = os.path.join(self.tmp, "decisions.jsonl")
        network = {"version": 1, "default": "deny", "logging": {"decisionLogPath": decisions}}
        marker = os.path.join(self.tmp, "ran")
        for closed in ("2>&-", "0<&- 1>&- 2>&-"):
            with self.subTest(closed=closed):
                policy = self.policy(self.workspace(False), network=network)
                p = self.start(self.run_args(policy, ["sh", "-c", 'echo oops >&2; echo > "$1"', "x", marker]),
                               via_sh=f"exec {closed};")
                p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0)
                self.assertTrue(os.path.exists(marker))
                with open(decisions, "rb") as f:
                    content = f.read()
                self.assertNotIn(b"sandbox: network policy provided", content)
                self.assertNotIn(b"oops", content)
                os.remove(marker)

    def test_a_broken_stderr_pipe_does_not_end_the_run(self):
        marker = os.path.join(self.tmp, "ran")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            policy = self.policy(self.workspace(False), network={"allow": ["x"]})
            p = self.start(self.run_args(policy, ["sh", "-c", 'echo > "$1"', "x", marker]),
                           stderr=write_end)
        finally:
            os.close(write_end)
        p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(os.path.exists(marker))
        self.assertFalse(os.path.exists(policy))

    def test_a_relative_profile_is_unavailable(self):
        for home in ("rel", "./rel", "rel/"):
            with self.subTest(home=home):
                for sandbox in (None, self.workspace(False)):
                    p = self.sandboxed(self.policy(sandbox), ["sh", "-c", "exit 0"], env={"HOME": home})
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertIn(p.stderr, (b"Error: Failed to apply sandbox: no home dir\n",
                                             b"Error: Failed to apply sandbox: Could not determine "
                                             b"home directory\n"))
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "rel")))

    def test_without_path_the_child_gets_the_system_default_after_the_shims(self):
        out = os.path.join(self.tmp, "path")
        command = ["/bin/sh", "-c", 'printf %s "$PATH" > "$1"; ls / > /dev/null', "x", out]
        p = self.sandboxed(self.policy(self.workspace(False)), command, env={"PATH": None})
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), self.shim_dir + ":" + os.confstr("CS_PATH"))
        # A PATH of the host's own is kept as it was.
        p = self.sandboxed(self.policy(self.workspace(False)), command, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), self.shim_dir + ":/usr/bin:/bin")


class PolicyPaths(HostileCase):
    def test_a_policy_path_that_is_not_a_regular_file(self):
        fifo = os.path.join(self.tmp, "fifo")
        folder = os.path.join(self.tmp, "folder")
        os.mkdir(folder)
        big = self.write("big.json", '{"sandbox":{"type":"insecure_none"}}' + " " * (5 << 20))
        cases = [folder, big]
        if not WINDOWS:
            os.mkfifo(fifo)
            cases += [fifo, "/dev/zero"]
        for path in cases:
            with self.subTest(path=os.path.basename(path)):
                p = self.sandboxed(path, self.shell("exit 0", "exit 0"), timeout=60)
                self.assertEqual(exit_code(p), 1, p.stderr)
                self.assertTrue(p.stderr.startswith(b"Error: Failed to read policy file " +
                                                    to_windows_path(path).encode() + b": "), p.stderr)
                self.assertTrue(os.path.exists(path))
        # A regular file of a few hundred kilobytes is read as always.
        ok = self.write("ok.json", '{"sandbox":{"type":"insecure_none"}}' + " " * (300 << 10))
        p = self.sandboxed(ok, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)


class LargeNetworkPolicy(HostileCase):
    def test_a_policy_too_large_for_a_command_line_reaches_the_proxy(self):
        # Natively one argument may hold 128 KiB; a Windows command line 32767 characters.
        count = 2000 if WINDOWS else 9000
        hosts = ["host%05d.example.org" % i for i in range(count)]
        for strict in (True, False):
            with self.subTest(strict=strict):
                network = {"version": 1, "default": "deny", "allow": hosts,
                           "deny": ["blocked.example"]}
                policy = self.policy(self.workspace(True), network=network, strict=strict)
                self.assertGreater(os.path.getsize(policy), 40000 if WINDOWS else 200000)
                env, p = self.child_env(policy)
                self.assertEqual(p.stderr, b"")
                self.assertIn("__ORVANE_SANDBOX_ENV_RESTORE", env)
                self.assertTrue(env.get("HTTP_PROXY", "").startswith("http://127.0.0.1:"), env)
        # A small policy still goes on the command line, and a broken one still fails there.
        broken = self.policy(self.workspace(True), network={"version": 2, "allow": hosts})
        env, p = self.child_env(broken)
        self.assertIn(b"Error: Failed to start network proxy: proxy startup failed: ", p.stderr)
        self.assertIn(b"unsupported_policy_version_2", p.stderr)


if __name__ == "__main__":
    unittest.main()
