# What a sandboxed run costs on top of the bare command, measured in one go, interleaved.
# Not a test: it asserts nothing and times everything (docs/benchmarks.md holds the figures).
#
# usage: python3 tests/e2e/bench_run_overhead.py native|windows N [--exe LABEL=PATH]...
#   native:  /bin/true bare, and `orvanesandbox --policy p.json -- /bin/true` per mode
#   windows: `cmd /c exit 0` under Wine (cmake/wine-run), and the same under the .exe
#   --exe    the program(s) to measure, each under a label (default: the preset's build); with
#            several, every round runs each of them once per mode, so that a before and an
#            after build meet the same machine load
# Rows: bare; "wrapper" (one program start more than bare: natively coreutils' env, a small C
# program that execs the command in its own place; under Wine a cmd.exe that starts the bare
# command, one more Windows process inside Wine); "start" (the program's
# --help: its own start and exit, nothing else); one per network mode. Columns: median, p90,
# median minus bare's median, median over bare's median.
import argparse, json, os, shutil, statistics, subprocess, tempfile, time

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("target", choices=["native", "windows"])
ap.add_argument("n", type=int)
ap.add_argument("--exe", action="append", default=[], metavar="LABEL=PATH")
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


def once(argv):
    t = time.perf_counter()
    subprocess.run(argv, env=env, check=False, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - t) * 1000


def label(row, exe_label):
    return f"{row} ({exe_label})" if exe_label else row


rows = {"bare": [], "wrapper": []}
for exe_label, _ in exes:
    for row in ["start"] + list(policies):
        rows[label(row, exe_label)] = []
load = os.getloadavg()[0]
for i in range(args.n):  # interleaved, so that drift in machine load hits every row alike
    rows["bare"].append(once(pre + bare))
    rows["wrapper"].append(once(pre + wrapper))
    for exe_label, exe in exes:
        rows[label("start", exe_label)].append(once(pre + [exe, "--help"]))
        for mode, doc in policies.items():
            path = os.path.join(work, f"p-{mode}.json")
            with open(path, "w") as f:
                json.dump(doc, f)
            rows[label(mode, exe_label)].append(once(pre + [exe, "--policy", zpath(path), "--"] + bare))
base = statistics.median(rows["bare"])
print(f"load average {load:.2f} at the start, {os.getloadavg()[0]:.2f} at the end")
print(f"| {args.target} | runs | median ms | p90 ms | over bare ms | ratio to bare |")
print("|---|---|---|---|---|---|")
for k, v in rows.items():
    v.sort()
    p90 = v[int(0.9 * (len(v) - 1))]
    m = statistics.median(v)
    print(f"| {k} | {len(v)} | {m:.1f} | {p90:.1f} | {m - base:+.1f} | {m / base:.2f} |")
shutil.rmtree(work, True)
