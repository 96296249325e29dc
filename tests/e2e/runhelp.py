"""Shared pieces of the sandboxed-run tests: policy files, the profile folder the program
uses, child commands that report what they see, and the command log."""
import os
import pwd
import uuid

from sbxtest import BUILD, WINDOWS, WINE, TempDirTestCase, exit_code, run, to_windows_path

# Variables the tests' own environment may carry that would change what a child sees.
CLEAN_ENV = {k: None for k in (
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY", "no_proxy", "SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy",
    "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY", "GIT_SSH_COMMAND", "GIT_ALLOW_PROTOCOLS", "GIT_PAGER",
    "PAGER", "LESS", "SBX_DEBUG", "SBX_NONET_ACTIVE", "PIP_NO_INDEX", "NPM_CONFIG_OFFLINE",
    "CARGO_NET_OFFLINE", "PIP_DISABLE_PIP_VERSION_CHECK", "__ORVANE_SANDBOX_ENV_RESTORE",
    "ORVANE_SANDBOX_SESSION_ID")}

SEP = "\\" if WINDOWS else "/"


def wine_profile():
    """The prefix's user profile as a host path (C:\\users\\<user>)."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(WINE)))
    prefix = os.environ.get("WINEPREFIX") or os.path.join(top, "build", "wineprefix")
    return os.path.join(prefix, "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name)


class RunTestCase(TempDirTestCase):
    """A per-test profile natively (HOME); the prefix's shared profile under Wine, where each
    run is told apart in the command log by a unique token in its command."""

    def setUp(self):
        super().setUp()
        if WINDOWS:
            self.profile = wine_profile()
        else:
            self.profile = os.path.join(self.tmp, "home")
            os.makedirs(self.profile)
        self.shim_dir = os.path.join(self.profile, ".sbx-denybin")
        self.log_file = os.path.join(self.profile, ".orvane-sandbox", "sandbox_commands.native.log")

    def shim_dir_text(self):
        """The shim directory as the child's PATH names it."""
        if WINDOWS:
            return "C:\\users\\" + os.path.basename(self.profile) + "\\.sbx-denybin"
        return self.shim_dir

    def env(self, **extra):
        e = dict(CLEAN_ENV)
        if not WINDOWS:
            e["HOME"] = self.profile
        e.update(extra)
        return e

    def policy(self, sandbox=None, network=None, strict=None, name="policy.json", raw=None):
        import json
        if raw is None:
            doc = {"sandbox": sandbox or {"type": "insecure_none"}}
            if network is not None:
                doc["networkPolicy"] = network
            if strict is not None:
                doc["networkPolicyStrict"] = strict
            raw = json.dumps(doc)
        return self.write(name, raw)

    def workspace(self, network_access, kind="workspace_readonly", cwd=None):
        return {"type": kind, "cwd": cwd or to_windows_path(self.tmp), "networkAccess": network_access}

    def sandboxed(self, policy_path, command, env=None, extra_args=(), timeout=60):
        args = list(extra_args) + ["--policy", to_windows_path(policy_path), "--"] + command
        return run(args, env=self.env(**(env or {})), cwd=self.tmp, timeout=timeout)

    def token(self):
        return "t" + uuid.uuid4().hex[:12]

    def shell(self, posix, cmd, token=None):
        """A child command: sh -c on Linux, cmd /c under Wine; the token marks its log lines."""
        token = token or self.token()
        if WINDOWS:
            return ["cmd", "/c", f"{cmd} & rem {token}"]
        return ["sh", "-c", posix, token]

    def env_dump_command(self, out):
        """A child that writes the environment it was given to out."""
        if WINDOWS:
            return self.shell(None, f"set > {to_windows_path(out)}")
        return self.shell('env -0 > "$1"', None) [:3] + ["dump", out]

    def read_env_dump(self, out):
        with open(out, "rb") as f:
            data = f.read()
        env = {}
        if WINDOWS:
            lines = data.decode("utf-8", "replace").split("\r\n")
        else:
            lines = data.decode("utf-8", "surrogateescape").split("\0")
        for line in lines:
            if "=" in line[1:]:
                i = line.index("=", 1)
                env[line[:i]] = line[i + 1:]
        return env

    def child_env(self, policy_path, env=None):
        out = os.path.join(self.tmp, "env-" + self.token() + ".txt")
        p = self.sandboxed(policy_path, self.env_dump_command(out), env=env)
        self.assertEqual(exit_code(p), 0, p.stderr)
        return self.read_env_dump(out), p

    def all_log_lines(self):
        if not os.path.exists(self.log_file):
            return []
        with open(self.log_file, "rb") as f:
            data = f.read()
        self.assertNotIn(b"\r", data)
        return data.decode("utf-8").split("\n")

    def log_lines(self, marker):
        """The command-log lines that mention the marker."""
        return [l for l in self.all_log_lines() if marker in l]

    def log_after_start(self, marker, count):
        """The START line of the run marked so, and the count lines after it."""
        lines = self.all_log_lines()
        for i, l in enumerate(lines):
            if l.startswith("START: ") and marker in l:
                return lines[i:i + 1 + count]
        return []
