"""Where Windows differs from what a plain port would assume, checked against the built
program: variable names that ignore case (a stock Windows spells PATH as Path), batch files
that cmd.exe runs with its own quoting rules, the policy file held open by another process,
UTF-16 text for a console, and paths beyond MAX_PATH. The Windows cases run the .exe under
Wine; the Linux build is checked for keeping its own rules where they differ."""
import fcntl
import json
import os
import pty
import select
import socket
import struct
import subprocess
import termios
import time
import unittest

from proxyproc import ProxyProcess
from runhelp import WINDOWS, RunTestCase
from sbxtest import BIN, EXE, WINE, exit_code, program_argv, run, to_windows_path

HELPER = os.path.join(BIN, "test_proxy_start.exe")


def wait_for(path, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.05)
    return False


class PathSpelling(RunTestCase):
    @unittest.skipUnless(WINDOWS, "Windows names ignore case")
    def test_a_path_spelled_Path_is_one_variable_with_the_shims_first(self):
        # Wine's prefix spells it PATH; a batch file gives the launcher a Path instead, as a
        # stock Windows does.
        out = os.path.join(self.tmp, "env.txt")
        policy = self.policy(self.workspace(False))
        script = self.write("go.bat", "\r\n".join([
            "@echo off",
            "set PATH=",
            r"set Path=C:\windows\system32;C:\windows",
            f'"{to_windows_path(os.path.join(BIN, "orvanesandbox.exe"))}" --policy '
            f'"{to_windows_path(policy)}" -- cmd /c set > "{to_windows_path(out)}"',
            "",
        ]))
        env = dict(os.environ)
        for k, v in self.env().items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        p = subprocess.run([WINE, "cmd", "/c", to_windows_path(script)], env=env, cwd=self.tmp,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        listed = self.read_env_dump(out)
        spellings = [name for name in listed if name.upper() == "PATH"]
        self.assertEqual(spellings, ["Path"], listed)
        self.assertEqual(listed["Path"], self.shim_dir_text() + r";C:\windows\system32;C:\windows")
        self.assertEqual([n for n in listed if n.upper() == "PATHEXT"], ["PATHEXT"])

    @unittest.skipIf(WINDOWS, "POSIX names are exact")
    def test_posix_keeps_Path_and_PATH_apart(self):
        env, p = self.child_env(self.policy(self.workspace(False)),
                                env={"Path": "/not/the/search/path"})
        self.assertEqual(env["Path"], "/not/the/search/path")
        self.assertTrue(env["PATH"].startswith(self.shim_dir_text() + ":"), env["PATH"])


# Words for a batch file and what cmd.exe hands the script as %1: every character cmd.exe
# treats specially stays inside quotes. Words with "%" are left to the unit test: Windows'
# cmd.exe expands the guard "%%cd:~,%" to a plain "%", but Wine's expands the text such an
# expansion produced once more, so %PATH% in an argument reaches the script expanded there
# (still inside its quotes). See docs/windows.md.
BATCH_WORDS = [
    ("plain", "plain"),
    ("v&w", '"v&w"'),
    ("p|q", '"p|q"'),
    ("r<s", '"r<s"'),
    ("t>u", '"t>u"'),
    ("x^y", '"x^y"'),
    ("a b", '"a b"'),
    ("", '""'),
    ("C:\\dir\\", '"C:\\dir\\\\"'),
    ('say "hi"', '"say ""hi"""'),
    ('a"&echo injected>pwned1.txt&"b', '"a""&echo injected>pwned1.txt&""b"'),
    ("&echo injected>pwned2.txt", '"&echo injected>pwned2.txt"'),
    ('"|echo injected>pwned3.txt', '"""|echo injected>pwned3.txt"'),
    ("a!b", '"a!b"'),
]


@unittest.skipUnless(WINDOWS, "batch files run through cmd.exe on Windows only")
class BatchFiles(RunTestCase):
    def setUp(self):
        super().setUp()
        # Writes what it was given as %1..%9, one per line, then hands %* on to a program
        # that records how the C runtime splits it.
        lines = ["@echo off"]
        lines += [f'echo [%{i}]>>"%~dp0seen.txt"' for i in range(1, 10)]
        lines += ['"%SBX_ARGS_HELPER%" %*', "exit /b 7", ""]
        self.script = self.write("args.bat", "\r\n".join(lines))
        self.seen = os.path.join(self.tmp, "seen.txt")
        self.split = os.path.join(self.tmp, "split.bin")

    def run_batch(self, first_word, words):
        for f in (self.seen, self.split):
            if os.path.exists(f):
                os.remove(f)
        return self.sandboxed(self.policy(), [first_word] + words, env={
            "SBX_ARGS_HELPER": to_windows_path(HELPER),
            "SBX_TEST_FAKE_PROXY": "args:" + to_windows_path(self.split)})

    def test_each_word_reaches_the_script_quoted_and_nothing_is_injected(self):
        # By its path, by its bare name (found in the launcher's folder, as CreateProcess
        # finds it), and with the trailing dot Windows drops from a name.
        for first in (to_windows_path(self.script), "args.bat", "ARGS.BAT."):
            for start in range(0, len(BATCH_WORDS), 9):
                chunk = BATCH_WORDS[start:start + 9]
                with self.subTest(first=first, start=start):
                    p = self.run_batch(first, [w for w, _ in chunk])
                    self.assertEqual(exit_code(p), 7, p.stderr)
                    with open(self.seen, "rb") as f:
                        seen = f.read().decode().split("\r\n")
                    expected = [f"[{q}]" for _, q in chunk]
                    self.assertEqual(seen[:len(chunk)], expected)
                    # A program given %* splits it back into the very words. (A doubled
                    # quote is read back as one by the C runtime, but the helper splits with
                    # CommandLineToArgvW, whose rule for it differs between Wine and
                    # Windows: only words without quotes are compared here.)
                    with open(self.split, "rb") as f:
                        split = f.read().decode().split("\0")[:-1]
                    if not any('"' in w for w, _ in chunk):
                        self.assertEqual(split, [w for w, _ in chunk])
        self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("pwned")], [])

    def test_the_guard_searches_the_path_that_CreateProcess_searches(self):
        # The script lies in a folder that only PATH names. A PATH entry holding an unpaired
        # surrogate (which no shell can write: the helper puts it in front) is still a PATH
        # that CreateProcess searches; a script the guard cannot find is not left to it.
        folder = os.path.join(self.tmp, "bin")
        os.makedirs(folder)
        with open(os.path.join(folder, "onpath.bat"), "w", newline="") as f:
            f.write('@echo off\r\necho [%1]>"%~dp0seen.txt"\r\nexit /b 7\r\n')
        seen = os.path.join(folder, "seen.txt")
        odd = "C:\\x\\\ud800y;"
        word = "a&echo.>pwned.txt"
        cases = [
            ("ordinary PATH", to_windows_path(folder) + ";", 7),
            ("unpaired surrogate", odd + to_windows_path(folder) + ";", 7),
            ("not on PATH", odd, 1),
        ]
        for label, prefix, code in cases:
            with self.subTest(label):
                if os.path.exists(seen):
                    os.remove(seen)
                mode = "path-prefix:" + prefix.encode("utf-8", "surrogatepass").hex()
                p = run(["--policy", to_windows_path(self.policy()), "--", "onpath.bat", word],
                        env=self.env(SBX_TEST_FAKE_PROXY=mode), cwd=self.tmp, exe=HELPER,
                        wrap=lambda argv: argv[:2] + [to_windows_path(EXE)] + argv[2:])
                self.assertEqual(exit_code(p), code, p.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "pwned.txt")))
                if code == 7:
                    with open(seen, "rb") as f:
                        self.assertEqual(f.read(), b'["a&echo.>pwned.txt"]\r\n')
                else:
                    self.assertEqual(
                        p.stderr, b"Error: Failed to apply sandbox: cannot locate batch file "
                        b"onpath.bat as CreateProcessW would find it: cmd.exe would read its "
                        b"arguments unguarded\n")

    def test_a_line_break_is_refused(self):
        # (A carriage return is refused alike, see the unit test; here it would end up in the
        # prefix's shared command log, whose lines the other tests read.)
        for word in ("first\nsecond",):
            with self.subTest(word=word):
                p = self.run_batch(to_windows_path(self.script), ["ok", word])
                self.assertEqual(exit_code(p), 1)
                self.assertRegex(p.stderr.decode(),
                                 r"^Error: Failed to apply sandbox: cannot pass an argument "
                                 r"holding a line break to batch file .*args\.bat: cmd\.exe "
                                 r"would end the command there\n$")
                self.assertFalse(os.path.exists(self.seen))

    def test_a_line_longer_than_cmd_reads_is_refused(self):
        # Each "%" is written as eight characters; 1100 of them pass cmd.exe's 8191, beyond
        # which it runs nothing at all (under Wine the run then ended 0).
        p = self.run_batch(to_windows_path(self.script), ["%" * 1100])
        self.assertEqual(exit_code(p), 1)
        self.assertRegex(p.stderr.decode(),
                         r"^Error: Failed to apply sandbox: cannot pass a command line of \d+ "
                         r"characters to batch file .*args\.bat: cmd\.exe reads at most 8191\n$")
        self.assertFalse(os.path.exists(self.seen))
        # The control: 1000 of them (8000 characters) still reach the script.
        p = self.run_batch(to_windows_path(self.script), ["%" * 1000])
        self.assertEqual(exit_code(p), 7, p.stderr)
        self.assertTrue(os.path.exists(self.seen))

    def test_a_program_is_still_started_directly(self):
        # The control: an .exe gets the C runtime's quoting, no cmd.exe in between.
        words = [w for w, _ in BATCH_WORDS]
        p = self.sandboxed(self.policy(), [to_windows_path(HELPER)] + words,
                           env={"SBX_TEST_FAKE_PROXY": "args:" + to_windows_path(self.split)})
        self.assertEqual(exit_code(p), 0, p.stderr)
        with open(self.split, "rb") as f:
            self.assertEqual(f.read().decode().split("\0")[:-1], words)


@unittest.skipUnless(WINDOWS, "CreateProcess adds only .exe to a name")
class SshStartedByName(RunTestCase):
    def test_a_program_that_starts_ssh_by_name_finds_a_stub(self):
        # A stand-in for the system's ssh.exe on the launcher's PATH (WINEPATH puts it
        # there): the program itself, which answers words it does not know with exit code 2.
        # The helper starts the name as programs do, through CreateProcess without a shell.
        folder = os.path.join(self.tmp, "openssh")
        os.makedirs(folder)
        for name in ("ssh.exe", "scp.exe"):
            os.link(EXE, os.path.join(folder, name))
        cases = [
            ("deny, ssh", self.workspace(False), [HELPER, "ssh", "-V"], 1),
            ("deny, scp", self.workspace(False), [HELPER, "scp", "a", "b"], 1),
            ("deny, cmd finds the batch stub", self.workspace(False), ["cmd", "/c", "ssh -V"], 1),
            ("direct: the stand-in is found", self.workspace(True), [HELPER, "ssh", "-V"], 2),
        ]
        for label, sandbox, command, code in cases:
            with self.subTest(label):
                words = [to_windows_path(w) if w == HELPER else w for w in command]
                p = self.sandboxed(self.policy(sandbox), words, env={
                    "SBX_TEST_FAKE_PROXY": "path-prefix:",
                    "WINEPATH": to_windows_path(folder)})
                self.assertEqual(exit_code(p), code, p.stderr)
                if code == 1:
                    self.assertEqual((p.stdout, p.stderr), (b"", b""))


@unittest.skipUnless(WINDOWS, "Linux keeps port 9, which only root can bind")
class DeadProxy(RunTestCase):
    def test_no_other_process_can_listen_where_the_dead_proxy_points(self):
        # Any local user may listen on any loopback port of Windows, 9 included (under Wine
        # as root here too). The command's own helper plays that user: it binds the port the
        # Deny mode's HTTP_PROXY names and connects there.
        p = self.sandboxed(self.policy(self.workspace(False)), [to_windows_path(HELPER)],
                           env={"SBX_TEST_FAKE_PROXY": "claim-proxy-port"})
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertEqual(p.stdout, b"port P, bind refused, connect refused\n")

    def test_the_claim_succeeds_on_a_port_nobody_holds(self):
        # The control: the same helper, in a Direct run given a free port, takes it.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        p = self.sandboxed(self.policy(self.workspace(True)), [to_windows_path(HELPER)], env={
            "SBX_TEST_FAKE_PROXY": "claim-proxy-port", "HTTP_PROXY": f"http://127.0.0.1:{free}"})
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertEqual(p.stdout, b"port P, claimed, connected\n")


class RelativeProgram(RunTestCase):
    def test_a_relative_program_is_the_one_in_the_working_directory(self):
        # The run's working directory and the launcher's own both hold a program of each
        # name; the run's one answers 5 (a script) or prints "work" (a program).
        work = os.path.join(self.tmp, "work")
        for top, code in ((work, 5), (self.tmp, 6)):
            os.makedirs(os.path.join(top, "sub"))
            for name in ("tool", os.path.join("sub", "tool")):
                if WINDOWS:
                    with open(os.path.join(top, name + ".bat"), "w", newline="") as f:
                        f.write(f"@exit /b {code}\r\n")
                else:
                    with open(os.path.join(top, name), "w") as f:
                        f.write(f"#!/bin/sh\nexit {code}\n")
                    os.chmod(os.path.join(top, name), 0o755)
        cases = [(".\\tool.bat", 5), ("sub\\tool.bat", 5)] if WINDOWS else \
            [("./tool", 5), ("sub/tool", 5)]
        if WINDOWS:
            os.link(HELPER, os.path.join(work, "sub", "prog.exe"))
            os.link(EXE, os.path.join(self.tmp, "sub", "prog.exe"))
            cases.append(("sub\\prog.exe", 0))
            cases.append(("sub\\prog", 0))
        policy = self.workspace(True, cwd=to_windows_path(work))
        for program, code in cases:
            with self.subTest(program):
                p = self.sandboxed(self.policy(policy), [program],
                                   env={"SBX_TEST_FAKE_PROXY": "hex:776f726b"})
                self.assertEqual(exit_code(p), code, p.stderr)
                if code == 0:
                    self.assertEqual(p.stdout, b"work")


class PolicyDeletion(RunTestCase):
    def hold(self, path, share):
        """Starts a Windows process that holds path open with the sharing given."""
        held = path + ".held"
        env = dict(os.environ, SBX_TEST_FAKE_PROXY=f"open:{share}:{to_windows_path(path)}")
        holder = subprocess.Popen(program_argv([], exe=HELPER), env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait, 60)
        self.addCleanup(lambda: os.path.exists(held) and os.remove(held))
        self.assertTrue(wait_for(held))
        with open(held) as f:
            self.assertEqual(f.read(), "held")
        return held

    @unittest.skipUnless(WINDOWS, "Windows sharing modes")
    def test_a_holder_that_denies_delete_is_reported_and_the_exit_code_kept(self):
        path = self.policy()
        held = self.hold(path, "r")
        p = self.sandboxed(path, self.shell(None, "exit 3"))
        self.assertEqual(exit_code(p), 3)
        self.assertRegex(p.stderr.decode(),
                         "^sandbox: failed to delete policy file " +
                         to_windows_path(path).replace("\\", "\\\\") + r": .+\(os error 32\)\n$")
        self.assertTrue(os.path.exists(path))
        os.remove(held)

    @unittest.skipUnless(WINDOWS, "Windows sharing modes")
    def test_a_holder_that_shares_delete_does_not_keep_the_file(self):
        path = self.policy()
        held = self.hold(path, "rd")
        p = self.sandboxed(path, self.shell(None, "exit 3"))
        self.assertEqual(exit_code(p), 3)
        self.assertEqual(p.stderr, b"")
        os.remove(held)
        end = time.monotonic() + 60
        while os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(path))

    def test_a_read_only_policy_is_deleted(self):
        # As unlink deletes one on POSIX. (Wine maps the read-only attribute to the file's
        # write permission, and refuses to delete it as Windows does.)
        path = self.policy()
        os.chmod(path, 0o444)
        p = self.sandboxed(path, self.shell("exit 3", "exit 3"))
        self.assertEqual(exit_code(p), 3)
        self.assertEqual(p.stderr, b"")
        self.assertFalse(os.path.exists(path))

    def test_a_file_already_gone_is_no_failure(self):
        path = self.policy()
        # Unquoted for cmd.exe, which does not read the C runtime's \" (the path has no spaces).
        gone = self.shell(f'rm -f "{path}"', f'del {to_windows_path(path)}')
        p = self.sandboxed(path, gone)
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertEqual(p.stderr, b"")
        self.assertFalse(os.path.exists(path))


class LongPaths(RunTestCase):
    def test_policy_and_decision_log_beyond_max_path(self):
        deep = self.tmp
        while len(to_windows_path(deep)) < 300:
            deep = os.path.join(deep, "d" * 40)
        os.makedirs(deep)
        log = os.path.join(deep, "decisions.jsonl")
        path = self.policy(self.workspace(False),
                           network={"logging": {"decisionLogPath": to_windows_path(log)}},
                           name=os.path.relpath(os.path.join(deep, "policy.json"), self.tmp))
        self.assertGreater(len(to_windows_path(path)), 300)
        p = self.sandboxed(path, self.shell("exit 0", "exit 0"))
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertEqual(p.stderr, b"sandbox: network policy provided but network_access is false\n")
        self.assertTrue(os.path.exists(log))
        self.assertFalse(os.path.exists(path))


@unittest.skipUnless(WINDOWS, "the console's code page is a Windows matter")
class ConsoleText(RunTestCase):
    def test_non_ascii_text_reaches_a_console_intact(self):
        # A terminal makes Wine give the program a console; a policy path that is not ASCII
        # comes back in the error line.
        missing = os.path.join(self.tmp, "p\u00f6licy-\u20ac-\u4e2d.json")
        master, slave = pty.openpty()
        # Wide enough that the console never wraps the line, whatever the temporary folder's
        # length: a wrap would put its line break inside the name.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        proc = subprocess.Popen(program_argv(["--policy", to_windows_path(missing), "--", "x"]),
                                stdin=slave, stdout=slave, stderr=slave, env=env)
        os.close(slave)
        data = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        proc.wait(60)
        os.close(master)
        self.assertEqual(exit_code(proc), 1)
        self.assertIn(("p\u00f6licy-\u20ac-\u4e2d.json: ").encode(), data)


class WineStart(unittest.TestCase):
    @unittest.skipUnless(WINDOWS, "how the tests start Wine")
    def test_programs_start_without_address_space_randomization(self):
        # Debian's Wine has no preloader: with randomization the loader's heap now and then
        # takes the page where Windows keeps the shared user data, and the new process dies in
        # start-up (cmake/wine-run). Every Windows program of the tests starts through it.
        ADDR_NO_RANDOMIZE = 0x0040000
        p = ProxyProcess({"default": "allow"})
        try:
            with open("/proc/%d/personality" % p.proc.pid) as f:
                personality = int(f.read(), 16)
        finally:
            p.stop()
        self.assertTrue(personality & ADDR_NO_RANDOMIZE, hex(personality))


if __name__ == "__main__":
    unittest.main()
