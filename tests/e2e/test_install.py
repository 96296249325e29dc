"""`cmake --install` of this build, as a packager runs it: the program and the module land
where a package for the target expects them, and nothing else besides the README."""
import json
import os
import shutil
import subprocess
import unittest

from sbxtest import BUILD, WINDOWS, TempDirTestCase, exit_code, run

SANITIZED = os.environ.get("SBX_SANITIZED") == "1"


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise KeyError(name)


class Install(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.tmp, "prefix")
        p = subprocess.run([shutil.which("cmake"), "--install", BUILD, "--prefix", self.prefix],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def installed(self):
        found = set()
        for root, _, files in os.walk(self.prefix):
            for name in files:
                found.add(os.path.relpath(os.path.join(root, name), self.prefix))
        return found

    def test_layout_for_the_target(self):
        if WINDOWS:
            program, module = "bin/orvanesandbox.exe", "bin/orvane_proclist.node"
        else:
            program = "bin/orvanesandbox"
            module = os.path.join(cache_value("CMAKE_INSTALL_LIBDIR"), "orvane", "orvane_proclist.node")
        self.assertEqual(self.installed(), {program, module, "share/doc/orvane/README.md"})
        if not WINDOWS:
            self.assertTrue(os.access(os.path.join(self.prefix, program), os.X_OK))

    def test_installed_program_runs(self):
        exe = os.path.join(self.prefix, "bin", "orvanesandbox.exe" if WINDOWS else "orvanesandbox")
        p = run(["--help"], exe=exe)
        self.assertEqual(exit_code(p), 0, p.stderr)
        self.assertIn(b"Sandboxing helper for Zandrel shell-exec", p.stdout)

    def test_installed_binaries_carry_no_debug_sections(self):
        # Stripped without --strip; the build tree keeps its copies whole (the control).
        program = "orvanesandbox.exe" if WINDOWS else "orvanesandbox"
        with open(os.path.join(BUILD, "bin", program), "rb") as f:
            self.assertTrue(b".debug_info" in f.read())
        for name in self.installed():
            if name.endswith((".exe", ".node")) or name == "bin/orvanesandbox":
                with open(os.path.join(self.prefix, name), "rb") as f:
                    self.assertFalse(b".debug_info" in f.read(), name)

    @unittest.skipIf(WINDOWS, "node.exe under Wine loads the module in the release tests")
    @unittest.skipIf(SANITIZED, "a sanitized module loads into no host")
    def test_installed_module_loads_in_node(self):
        module = os.path.join(self.prefix, cache_value("CMAKE_INSTALL_LIBDIR"), "orvane",
                              "orvane_proclist.node")
        script = ("require(process.argv[1]).orvane_proclist_scan_async()"
                  ".then((r) => console.log(JSON.stringify({pid: process.pid, first: r[0]})))")
        p = subprocess.run(["node", "-e", script, module], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = json.loads(p.stdout)
        self.assertEqual(out["first"][0], out["pid"])
        self.assertEqual(len(out["first"]), 7)


if __name__ == "__main__":
    unittest.main()
