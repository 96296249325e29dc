# Cost of kernel confinement on Linux: Deny and Proxy runs with the namespace made by bwrap,
# by unshare(2), and with none possible (environment-only confinement), each against the bare
# command started the same way, interleaved so that drift in machine load hits every row
# alike. Needs root (it hides bwrap in a private mount namespace, and takes away user
# namespaces with an unmapped one).
# usage: python3 tests/e2e/bench_namespace_overhead.py N   (after building the native preset)
import json, os, shutil, statistics, subprocess, sys, tempfile, time
n = int(sys.argv[1])
top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
exe = f"{top}/build/native/bin/orvanesandbox"
bwrap = shutil.which("bwrap")
hide = (["unshare", "-m", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', bwrap]
        if bwrap else [])
ways = {"environment only": hide + ["unshare", "--user"], "unshare": hide}
if bwrap:
    ways["bwrap"] = []
bare = ["sh", "-c", "exit 0"]
work = tempfile.mkdtemp()
env = dict(os.environ, HOME=os.path.join(work, "home"))
env.pop("SBX_DEBUG", None)
policies = {
    "deny": {"sandbox": {"type": "workspace_readonly", "cwd": work, "networkAccess": False},
             "networkPolicyStrict": False},
    "proxy": {"sandbox": {"type": "insecure_none"}, "networkPolicy": {"allow": ["example.org"]},
              "networkPolicyStrict": False},
}
def once(argv):
    t = time.perf_counter(); subprocess.run(argv, env=env, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); return (time.perf_counter() - t) * 1000
rows = {(w, m): [] for w in ways for m in ["bare"] + list(policies)}
for i in range(n):
    for way, pre in ways.items():
        rows[(way, "bare")].append(once(pre + bare))
        for mode, doc in policies.items():
            path = os.path.join(work, f"p-{mode}.json")
            with open(path, "w") as f: json.dump(doc, f)
            rows[(way, mode)].append(once(pre + [exe, "--policy", path, "--"] + bare))
print("| namespace | mode | runs | median ms | p90 ms | median overhead ms |")
print("|---|---|---|---|---|---|")
for (way, mode), v in rows.items():
    base = statistics.median(rows[(way, "bare")])
    v.sort(); p90 = v[int(0.9 * (len(v) - 1))]
    print(f"| {way} | {mode} | {len(v)} | {statistics.median(v):.1f} | {p90:.1f} | {statistics.median(v) - base:+.1f} |")
shutil.rmtree(work, True)
