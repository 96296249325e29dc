"""The Windows release archive as a user gets it: the zip and its checksums, unpacked into a
folder whose program runs under Wine, needs no DLL beyond the system's, and carries the
release version in its file metadata.

ORVANE_ARCHIVE names the zip (scripts/release-windows.sh makes it)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ARCHIVE = os.environ.get("ORVANE_ARCHIVE", "")
VERSION = open(os.path.join(TOP, "VERSION"), encoding="utf-8").readline().strip()
WINE = os.path.join(TOP, "cmake", "wine-run")
PREFIX = os.environ.get("WINEPREFIX", os.path.join(TOP, "build", "wineprefix"))
SYSTEM32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
NAME = "orvane-%s-win32-x64" % VERSION
# A DLL the mingw runtime would add if the program were not linked statically.
MINGW_LIBSTDCXX = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll"


def imported_dlls(path):
    """The DLL names in a PE file's import and delay-import tables, as objdump reads them."""
    p = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True,
                       text=True, check=True)
    return re.findall(r"^\s*DLL Name: (\S+)\s*$", p.stdout, re.MULTILINE)


def non_system_dlls(path):
    """Imported DLLs that a clean Windows (here: Wine's system folder) does not have."""
    system = {n.lower() for n in os.listdir(SYSTEM32)}
    return [d for d in imported_dlls(path) if d.lower() not in system]


def version_strings(path):
    """FileVersion and the other texts of a PE file's VERSIONINFO, read back by windres."""
    p = subprocess.run(["x86_64-w64-mingw32-windres", "-J", "coff", "-i", path, "-O", "rc"],
                       capture_output=True, text=True, check=True)
    strings = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', p.stdout))
    fixed = re.search(r"^\s*FILEVERSION (.+)$", p.stdout, re.MULTILINE)
    return strings, fixed.group(1).replace(" ", "") if fixed else None


class WindowsArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not ARCHIVE:
            raise unittest.SkipTest("ORVANE_ARCHIVE is not set: run tests/release/run.sh")
        cls.tmp = tempfile.mkdtemp(prefix="orvane-release-")
        sums = ARCHIVE[: -len(".zip")] + ".sha256"
        shutil.copy(ARCHIVE, cls.tmp)
        shutil.copy(sums, cls.tmp)
        with zipfile.ZipFile(ARCHIVE) as z:
            cls.entries = z.namelist()
            z.extractall(cls.tmp)
        cls.folder = os.path.join(cls.tmp, NAME)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_one_folder_named_by_the_version(self):
        self.assertEqual(os.path.basename(ARCHIVE), NAME + ".zip")
        files = sorted(e for e in self.entries if not e.endswith("/"))
        self.assertEqual(files, [NAME + "/" + n for n in
                                 ("README.md", "orvane_proclist.node", "orvanesandbox.exe")])

    def test_checksums_beside_the_zip_match_it_and_its_files(self):
        with open(os.path.join(self.tmp, NAME + ".sha256")) as f:
            listed = sorted(line.split(None, 1)[1].strip() for line in f)
        self.assertEqual(listed, sorted([NAME + ".zip"] + [NAME + "/" + n for n in
                                        ("README.md", "orvane_proclist.node", "orvanesandbox.exe")]))
        p = subprocess.run(["sha256sum", "--check", "--strict", NAME + ".sha256"], cwd=self.tmp,
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_imports_name_only_system_dlls(self):
        # The control: a mingw-linked DLL is caught by the same check.
        self.assertIn("libgcc_s_seh-1.dll", non_system_dlls(MINGW_LIBSTDCXX))
        exe = os.path.join(self.folder, "orvanesandbox.exe")
        self.assertIn("KERNEL32.dll", imported_dlls(exe))
        self.assertEqual(non_system_dlls(exe), [])
        # The module binds Node-API from its host at run time (delay-loaded, "node.exe"),
        # outside the import table.
        module = os.path.join(self.folder, "orvane_proclist.node")
        self.assertIn("KERNEL32.dll", imported_dlls(module))
        self.assertEqual(non_system_dlls(module), [])

    def test_program_runs_a_direct_mode_command_under_wine(self):
        policy = os.path.join(self.tmp, "policy.json")
        with open(policy, "w") as f:
            f.write('{"sandbox":{"type":"insecure_none"}}')
        exe = os.path.join(self.folder, "orvanesandbox.exe")
        p = subprocess.run([WINE, exe, "--policy", "Z:" + policy.replace("/", "\\"), "--",
                            "cmd", "/c", "exit", "7"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 7, p.stderr)
        self.assertFalse(os.path.exists(policy), "a run deletes its policy file")

    def test_file_metadata_carries_the_version(self):
        numbers = ",".join(VERSION.split(".") + ["0"])
        for name, description in (
                ("orvanesandbox.exe", "Sandboxing helper for Zandrel shell-exec"),
                ("orvane_proclist.node", "Process tree of its Node.js host (Node-API module)")):
            with self.subTest(name=name):
                strings, fixed = version_strings(os.path.join(self.folder, name))
                self.assertEqual(fixed, numbers)
                self.assertEqual(strings["FileVersion"], VERSION)
                self.assertEqual(strings["ProductVersion"], VERSION)
                self.assertEqual(strings["OriginalFilename"], name)
                self.assertEqual(strings["FileDescription"], description)


if __name__ == "__main__":
    unittest.main()
