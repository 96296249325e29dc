# Overhead of a sandboxed run against the bare command, measured in one go, interleaved.
# usage: python3 tests/e2e/bench_run_overhead.py native|windows N   (after building the preset)
import json, os, shutil, statistics, subprocess, sys, tempfile, time
target, n = sys.argv[1], int(sys.argv[2])
top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
win = target == "windows"
exe = f"{top}/build/windows/bin/orvanesandbox.exe" if win else f"{top}/build/native/bin/orvanesandbox"
pre = [f"{top}/cmake/wine-run"] if win else []
bare = ["cmd", "/c", "exit 0"] if win else ["sh", "-c", "exit 0"]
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
    t = time.perf_counter(); subprocess.run(argv, env=env, check=False, stdout=subprocess.DEVNULL); return (time.perf_counter() - t) * 1000
rows = {k: [] for k in ["bare"] + list(policies)}
for i in range(n):  # interleaved, so that drift in machine load hits every row alike
    rows["bare"].append(once(pre + bare))
    for mode, doc in policies.items():
        path = os.path.join(work, f"p-{mode}.json")
        with open(path, "w") as f: json.dump(doc, f)
        rows[mode].append(once(pre + [exe, "--policy", zpath(path), "--"] + bare))
base = statistics.median(rows["bare"])
print(f"| {target} | runs | median ms | p90 ms | median overhead ms |")
print("|---|---|---|---|---|")
for k, v in rows.items():
    v.sort(); p90 = v[int(0.9 * (len(v) - 1))]
    print(f"| {k} | {len(v)} | {statistics.median(v):.1f} | {p90:.1f} | {statistics.median(v) - base:+.1f} |")
shutil.rmtree(work, True)
