# What a sandboxed run costs on top of the bare command, measured in one go, interleaved.
# Not a test: it asserts nothing and times everything (docs/benchmarks.md holds the figures).
#
# usage: python3 tests/e2e/bench_run_overhead.py native|windows N [--exe LABEL=PATH]...
#            [--throughput MIB]
#   native:  /bin/true bare, and `orvanesandbox --policy p.json -- /bin/true` per mode
#   windows: `cmd /c exit 0` under Wine (cmake/wine-run), and the same under the .exe
#   --exe    the program(s) to measure, each under a label (default: the preset's build); with
#            several, every round runs each of them once per mode, so that a before and an
#            after build meet the same machine load
# Rows: bare; "wrapper" (one program start more than bare: natively coreutils' env, a small C
# program that execs the command in its own place; under Wine a cmd.exe that starts the bare
# command, one more Windows process inside Wine); "start" (the program's
# --help: its own start and exit, nothing else); one per network mode. Columns: median, p90,
# median minus bare's median, median over bare's median; natively also the median CPU time
# (user + system) of the run and every process it waited for.
# Natively, Deny and Proxy are measured twice: as a run gets them here ("deny", "proxy": in
# namespaces of their own where they can be made) and confined by the environment alone
# ("deny env-only", "proxy env-only": ORVANE_SANDBOX_KERNEL_CONFINEMENT=off).
# --throughput MIB (native): also a tunnel's throughput in Proxy mode, both ways, each way
# alternating: a child that CONNECTs through HTTP_PROXY to a local origin and reads MIB MiB.
import argparse, json, os, shutil, statistics, subprocess, tempfile, time

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("target", choices=["native", "windows"])
ap.add_argument("n", type=int)
ap.add_argument("--exe", action="append", default=[], metavar="LABEL=PATH")
ap.add_argument("--throughput", type=int, default=0, metavar="MIB")
args = ap.parse_args()
win = args.target == "windows"
exes = [e.split("=", 1) for e in args.exe] or [
    ["", f"{top}/build/windows/bin/orvanesandbox.exe" if win else f"{top}/build/native/bin/orvanesandbox"]]
pre = [f"{top}/cmake/wine-run"] if win else []
bare = ["cmd", "/c", "exit 0"] if win else ["/bin/true"]
wrapper = ["cmd", "/c", "cmd /c exit 0"] if win else ["env", "/bin/true"]
work = tempfile.mkdtemp()
env = dict(os.environ, HOME=os.path.join(work, "home"))
env.pop("SBX_DEBUG", None)
zpath = (lambda p: "Z:" + p.replace("/", "\\")) if win else (lambda p: p)
policies = {
    "direct": {"sandbox": {"type": "insecure_none"}},
    "deny": {"sandbox": {"type": "workspace_readonly", "cwd": zpath(work), "networkAccess": False}},
    "proxy": {"sandbox": {"type": "insecure_none"}, "networkPolicy": {"allow": ["example.org"]}},
}
# (row, policy, extra environment)
modes = [(m, m, {}) for m in policies]
if not win:
    modes += [(f"{m} env-only", m, {"ORVANE_SANDBOX_KERNEL_CONFINEMENT": "off"})
              for m in ("deny", "proxy")]
cpu = {}


def once(argv, extra=None, row=None, out=subprocess.DEVNULL):
    t = time.perf_counter()
    p = subprocess.Popen(argv, env=dict(env, **(extra or {})), stdout=out)
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    wall = (time.perf_counter() - t) * 1000
    if row is not None:
        cpu.setdefault(row, []).append((usage.ru_utime + usage.ru_stime) * 1000)
    return wall


def label(row, exe_label):
    return f"{row} ({exe_label})" if exe_label else row


rows = {"bare": [], "wrapper": []}
for exe_label, _ in exes:
    for row in ["start"] + [m[0] for m in modes]:
        rows[label(row, exe_label)] = []
load = os.getloadavg()[0]
for i in range(args.n):  # interleaved, so that drift in machine load hits every row alike
    rows["bare"].append(once(pre + bare, row="bare"))
    rows["wrapper"].append(once(pre + wrapper, row="wrapper"))
    for exe_label, exe in exes:
        row = label("start", exe_label)
        rows[row].append(once(pre + [exe, "--help"], row=row))
        for mode, policy, extra in modes:
            path = os.path.join(work, f"p-{policy}.json")
            with open(path, "w") as f:
                json.dump(policies[policy], f)
            row = label(mode, exe_label)
            rows[row].append(once(pre + [exe, "--policy", zpath(path), "--"] + bare, extra, row))
base = statistics.median(rows["bare"])
print(f"load average {load:.2f} at the start, {os.getloadavg()[0]:.2f} at the end")
cpu_column = "" if win else " CPU ms |"
print(f"| {args.target} | runs | median ms | p90 ms | over bare ms | ratio to bare |{cpu_column}")
print("|---|---|---|---|---|---|" + ("" if win else "---|"))
for k, v in rows.items():
    v.sort()
    p90 = v[int(0.9 * (len(v) - 1))]
    m = statistics.median(v)
    used = "" if win else f" {statistics.median(cpu[k]):.1f} |"
    print(f"| {k} | {len(v)} | {m:.1f} | {p90:.1f} | {m - base:+.1f} | {m / base:.2f} |{used}")

if args.throughput and not win:
    import socket, threading
    # An origin that sends MIB MiB to each connection and closes it.
    origin = socket.socket()
    origin.bind(("127.0.0.2", 0))
    origin.listen(8)
    block = b"x" * (1 << 20)

    def serve():
        while True:
            try:
                conn, _ = origin.accept()
            except OSError:
                return
            with conn:
                try:
                    for _ in range(args.throughput):
                        conn.sendall(block)
                except OSError:
                    pass
    threading.Thread(target=serve, daemon=True).start()
    child = (
        "import os, socket, sys, time\n"
        "p = os.environ['HTTP_PROXY'].rsplit(':', 1)[1]\n"
        "s = socket.create_connection(('127.0.0.1', int(p)))\n"
        "s.sendall(b'CONNECT %s HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' % sys.argv[1].encode())\n"
        "head = b''\n"
        "while b'\\r\\n\\r\\n' not in head: head += s.recv(1)\n"
        "t = time.perf_counter(); n = 0\n"
        "buf = bytearray(1 << 20)\n"
        "while True:\n"
        "    k = s.recv_into(buf)\n"
        "    if not k: break\n"
        "    n += k\n"
        "print(n / (1 << 20) / (time.perf_counter() - t))\n")
    target = "127.0.0.2:%d" % origin.getsockname()[1]
    doc = {"sandbox": {"type": "insecure_none"},
           "networkPolicy": {"default": "deny", "allow": ["127.0.0.2"]}}
    speeds = {}
    for i in range(args.n):
        for exe_label, exe in exes:
            for mode, extra in (("proxy", {}),
                                ("proxy env-only", {"ORVANE_SANDBOX_KERNEL_CONFINEMENT": "off"})):
                path = os.path.join(work, "p-tunnel.json")
                with open(path, "w") as f:
                    json.dump(doc, f)
                out = subprocess.run([exe, "--policy", path, "--", "python3", "-c", child, target],
                                     env=dict(env, **extra), capture_output=True, check=True)
                speeds.setdefault(label(mode, exe_label), []).append(float(out.stdout))
    print()
    print(f"| tunnel, {args.throughput} MiB down | runs | median MiB/s | ratio to env-only |")
    print("|---|---|---|---|")
    for k, v in speeds.items():
        base_k = k.replace("proxy", "proxy env-only", 1) if "env-only" not in k else k
        ratio = statistics.median(v) / statistics.median(speeds[base_k])
        print(f"| {k} | {len(v)} | {statistics.median(v):.0f} | {ratio:.2f} |")
    origin.close()
shutil.rmtree(work, True)
