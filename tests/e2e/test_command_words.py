"""The command's words reach the child exactly as given, list-like ones ("[a,b]", "[]")
included, and option values that look like lists stay whole. Natively the child is printf
and python3; under Wine it is the build's test_proxy_start.exe in its "args" mode, which
prints the words the system split from its command line."""
import json
import os
import sys
import unittest

from runhelp import WINDOWS, RunTestCase
from sbxtest import BIN, EXE, exit_code, run, to_windows_path

HELPER = os.path.join(BIN, "test_proxy_start.exe")
# Words a list-reading command-line parser would split, unwrap or drop.
LIST_LIKE = ["[1,2]", "[]", "[%s]", "[a]", "[ ]", "[,]", "[", "]", "a,b", "[x,,y]"]


class CommandWords(RunTestCase):
    def words_seen(self, policy_path, words, separator=True):
        """The words the child received after its own name; the command follows "--", or
        without it starts at the first positional word."""
        if WINDOWS:
            command, env = [to_windows_path(HELPER)] + words, {"SBX_TEST_FAKE_PROXY": "args"}
        else:
            code = "import json, sys; print(json.dumps(sys.argv[1:]))"
            command, env = [sys.executable, "-c", code] + words, {}
        args = ["--policy", to_windows_path(policy_path)] + (["--"] if separator else []) + command
        p = run(args, env=self.env(**env), cwd=self.tmp)
        self.assertEqual(exit_code(p), 0, p.stderr)
        if WINDOWS:
            return p.stdout.decode().split("\n")[:-1]
        return json.loads(p.stdout)

    def test_list_like_words_reach_the_child_unchanged(self):
        # A run removes its policy file at the end: each run gets its own.
        for separator in (True, False):
            with self.subTest(separator=separator):
                policy = self.policy(name="policy-%s.json" % separator)
                self.assertEqual(self.words_seen(policy, LIST_LIKE, separator), LIST_LIKE)

    @unittest.skipIf(WINDOWS, "printf is a POSIX program")
    def test_printf_format_in_brackets(self):
        p = self.sandboxed(self.policy(), ["printf", "[%s]", "a"])
        self.assertEqual((exit_code(p), p.stdout), (0, b"[a]"), p.stderr)

    @unittest.skipUnless(WINDOWS, "UTF-16 words are a Windows matter")
    def test_an_unpaired_surrogate_reaches_the_child_unchanged(self):
        # The helper starts the program with a word no shell can write (the "hex:" word),
        # then the child prints what it got, as WTF-8.
        word = "a\ud800b"
        args = ["--policy", to_windows_path(self.policy()), "--", to_windows_path(HELPER),
                "hex:" + word.encode("utf-8", "surrogatepass").hex(), "plain"]
        p = run(args, env=self.env(SBX_TEST_FAKE_PROXY="path-prefix:", SBX_TEST_THEN="args"),
                cwd=self.tmp, exe=HELPER,
                wrap=lambda argv: argv[:2] + [to_windows_path(EXE)] + argv[2:])
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertEqual(p.stdout, word.encode("utf-8", "surrogatepass") + b"\nplain\n")

    def test_policy_path_in_brackets(self):
        for name in ("[a].json", "[a,b]"):
            with self.subTest(name=name):
                policy = self.policy(name=name)
                self.assertEqual(self.words_seen(policy, ["x"]), ["x"])


if __name__ == "__main__":
    unittest.main()
