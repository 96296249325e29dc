#!/usr/bin/env python3
"""Forwarding through the proxy for HTTP/2 clients (h2load, prior knowledge) beside HTTP/1.1
clients, one or more builds of the proxy in one run, repetitions interleaved so that ratios
share the machine's state. Run it on a quiet machine: no builds, tests or other benchmarks.

- rates: requests/s with 16 requests in flight, HTTP/1.1 keep-alive (the shared harness's load
  generator, 16 connections) and HTTP/2 (16 streams on 1 connection, and 4 each on 4; and 100
  streams on 1 connection), all to
  the harness's origin (64-byte answers), with the origin measured directly beside them;
- transfers: one large body down and one up per protocol (curl for HTTP/1.1, h2load for
  HTTP/2), directly and through a fresh proxy each, with the proxy's peak memory.

    scripts/bench-http2.py [--reps 3] [--duration 5] [--big BYTES] [--only rates|transfers]
                           [--out FILE] [NAME=PROGRAM ...]
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.environ.get("PROXY_BENCH_DIR", os.path.join(HERE, "..", "shared", "bench"))
STREAMS = 16


def harness():
    """The shared harness's driver, for its load generator and its /proc readings."""
    loader = importlib.machinery.SourceFileLoader("proxy_bench", os.path.join(BENCH, "proxy-bench"))
    spec = importlib.util.spec_from_loader("proxy_bench", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def start(argv, pb):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    return p, pb.read_line(p.stdout, 30).strip()


def start_proxy(program, pb):
    p, line = start([program, "--run-proxy", "--policy-json", '{"default":"allow"}'], pb)
    fields = line.split()
    if fields[:1] != ["OK"]:
        raise SystemExit("bench-http2: the proxy did not start: %r" % line)
    return p, int(fields[1])


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def h2load(origin_port, proxy_port, connections, streams, duration=None, requests=None, data=None):
    """h2load with prior knowledge, connected to the proxy, naming the origin as authority."""
    argv = ["h2load", "-t1", "-c%d" % connections, "-m%d" % streams,
            "--connect-to=127.0.0.1:%d" % proxy_port]
    argv += ["-d", data] if data else []
    argv += ["-D%d" % duration] if duration else ["-n%d" % requests]
    argv.append("http://127.0.0.1:%d/" % origin_port)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600).stdout
    finished = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    counts = re.search(r"requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not finished or not counts:
        return {"rate": 0.0, "seconds": 0.0, "ok": 0, "errors": 1, "error": out[-500:]}
    seconds = float(finished.group(1)) / (1000 if finished.group(2) == "ms" else 1)
    return {"rate": float(finished.group(3)), "seconds": seconds,
            "ok": int(counts.group(2)), "errors": max(int(counts.group(1)) - int(counts.group(2)),
                                                      int(counts.group(2)) == 0)}


def loadgen_http(pb, exe, origin_port, proxy_port, duration):
    argv = [exe, "http", "--via", "http" if proxy_port else "none", "--host", "127.0.0.1",
            "--port", str(origin_port), "--timeout", "10", "--mode", "keepalive",
            "--concurrency", str(STREAMS), "--count", "1000000", "--duration", str(duration),
            "--threads", "1"]
    if proxy_port:
        argv += ["--proxy-port", str(proxy_port)]
    out = json.loads(subprocess.run(argv, capture_output=True, text=True, check=True,
                                    timeout=duration + 60).stdout)
    return {"rate": out["rate"], "seconds": out["seconds"], "ok": out["ok"], "errors": out["errors"]}


class Sink:
    """An HTTP/1.1 origin that takes a request body of any size and answers 200 "ok"."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                self.take(c)

    @staticmethod
    def take(c):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = c.recv(65536)
            if not piece:
                return
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        fields = dict((k.strip().lower(), v.strip()) for k, _, v in
                      (line.partition(b":") for line in head.split(b"\r\n")[1:]))
        buf = bytearray(1 << 20)
        if b"content-length" in fields:
            left = int(fields[b"content-length"]) - len(rest)
            while left > 0:
                n = c.recv_into(buf)
                if not n:
                    return
                left -= n
        else:  # chunked; the body is zeros, so its last chunk is the only "0\r\n\r\n"
            tail = bytes(rest[-5:])
            while tail != b"0\r\n\r\n":
                n = c.recv_into(buf)
                if not n:
                    return
                tail = (tail + bytes(buf[max(0, n - 5):n]))[-5:]
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def close(self):
        self.sock.close()


def curl(args, timeout=600):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-w",
                          "%{http_code} %{size_download} %{size_upload}", *args],
                         capture_output=True, text=True, timeout=timeout).stdout.split()
    return out if len(out) == 3 else ["000", "0", "0"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("programs", nargs="*", metavar="NAME=PROGRAM",
                    help="builds to measure (default: build/native's, as orvanesandbox)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per rate measurement")
    ap.add_argument("--big", type=int, default=1 << 30, help="bytes of each large transfer")
    ap.add_argument("--only", choices=("rates", "transfers"))
    ap.add_argument("--out", help="append one JSON line per measurement here")
    a = ap.parse_args()
    programs = [p.split("=", 1) for p in a.programs] or [
        ["orvanesandbox", os.path.join(HERE, "build", "native", "bin", "orvanesandbox")]]
    for tool in ("h2load", "curl"):
        if not shutil.which(tool):
            raise SystemExit("bench-http2: %s is missing" % tool)
    pb = harness()
    exe = pb.build_loadgen()
    records = []

    def emit(rec):
        records.append(rec)
        line = json.dumps(rec)
        print(line, flush=True)
        if a.out:
            with open(a.out, "a") as f:
                f.write(line + "\n")

    if a.only != "transfers":
        rates(a, pb, exe, programs, emit)
    if a.only != "rates":
        transfers(a, pb, exe, programs, emit)
    summarize(records)


def rates(a, pb, exe, programs, emit):
    origin, line = start([exe, "origin", "--until-stdin-eof", "--max-seconds", "7200"], pb)
    origin_port = json.loads(line)["http"]
    proxies = {}
    try:
        cases = [("direct", "HTTP/1.1 keep-alive, 16 connections", None,
                  lambda port: loadgen_http(pb, exe, origin_port, None, a.duration))]
        for name, program in programs:
            proxies[name] = start_proxy(program, pb)
            cases += [
                (name, "HTTP/1.1 keep-alive, 16 connections", name,
                 lambda port: loadgen_http(pb, exe, origin_port, port, a.duration)),
                (name, "HTTP/2, 16 streams on 1 connection", name,
                 lambda port: h2load(origin_port, port, 1, STREAMS, duration=a.duration)),
                (name, "HTTP/2, 16 streams on 4 connections (4 each)", name,
                 lambda port: h2load(origin_port, port, 4, STREAMS // 4, duration=a.duration)),
                (name, "HTTP/2, 100 streams on 1 connection", name,
                 lambda port: h2load(origin_port, port, 1, 100, duration=a.duration)),
            ]
        for rep in range(a.reps):
            order = cases[rep % len(cases):] + cases[:rep % len(cases)]
            for target, case, proxy_name, run in order:
                proxy, port = proxies.get(proxy_name, (None, None))
                cpu0 = pb.cpu_seconds(proxy.pid) if proxy else None
                rec = run(port)
                cpu1 = pb.cpu_seconds(proxy.pid) if proxy else None
                rec.update({"kind": "rate", "target": target, "case": case, "rep": rep,
                            "proxy_cpu_s": round(cpu1 - cpu0, 3) if proxy else None})
                emit(rec)
                time.sleep(0.3)
    finally:
        for proxy, _ in proxies.values():
            stop(proxy)
        origin.stdin.close()
        stop(origin)


def transfers(a, pb, exe, programs, emit):
    """One large body each way per protocol, each through a proxy of its own so that the
    proxy's peak memory is that transfer's."""
    big, line = start([exe, "origin", "--body-bytes", str(a.big), "--until-stdin-eof",
                       "--max-seconds", "3600"], pb)
    down_port = json.loads(line)["http"]
    sink = Sink()
    upload = tempfile.NamedTemporaryFile(prefix="bench-http2-")
    upload.truncate(a.big)
    upload.flush()
    down_url = "http://127.0.0.1:%d/" % down_port
    up_url = "http://127.0.0.1:%d/" % sink.port

    def h1(direction, proxy_port):
        via = ["-x", "http://127.0.0.1:%d" % proxy_port] if proxy_port else []
        if direction == "download":
            code, down, _ = curl(via + [down_url])
            return code == "200" and int(down) == a.big
        code, _, up = curl(via + ["-X", "POST", "-T", upload.name, up_url])
        return code == "200" and int(up) == a.big

    def h2(direction, proxy_port):
        if direction == "download":
            return h2load(down_port, proxy_port, 1, 1, requests=1)["ok"] == 1
        return h2load(sink.port, proxy_port, 1, 1, requests=1, data=upload.name)["ok"] == 1

    cases = [("direct", "HTTP/1.1", None, h1)]
    for name, program in programs:
        cases += [(name, "HTTP/1.1", program, h1), (name, "HTTP/2", program, h2)]
    try:
        for rep in range(a.reps):
            for direction in ("download", "upload"):
                for target, protocol, program, run in cases:
                    proxy, port = start_proxy(program, pb) if program else (None, None)
                    try:
                        before = peak_rss_kib(proxy.pid) if proxy else None
                        t0 = time.monotonic()
                        ok = run(direction, port)
                        seconds = time.monotonic() - t0
                        emit({"kind": "transfer", "target": target, "case": "%s %s" % (protocol, direction),
                              "rep": rep, "bytes": a.big, "ok": ok, "seconds": round(seconds, 3),
                              "mib_per_s": round(a.big / seconds / (1 << 20), 1),
                              "rss_kib_start": before, "rss_kib_peak": peak_rss_kib(proxy.pid) if proxy else None})
                    finally:
                        if proxy:
                            stop(proxy)
    finally:
        upload.close()
        sink.close()
        big.stdin.close()
        stop(big)


def summarize(records):
    out = sys.stderr
    rates = [r for r in records if r["kind"] == "rate"]
    if rates:
        print("\n| target | case | requests/s (median) | vs the same target's HTTP/1.1 | "
              "proxy CPU µs/request | errors |", file=out)
        print("|---|---|---|---|---|---|", file=out)
        keys = list(dict.fromkeys((r["target"], r["case"]) for r in rates))
        for target, case in keys:
            rs = [r for r in rates if (r["target"], r["case"]) == (target, case)]
            base = {r["rep"]: r["rate"] for r in rates
                    if r["target"] == target and r["case"].startswith("HTTP/1.1")}
            ratios = [r["rate"] / base[r["rep"]] for r in rs if base.get(r["rep"])]
            cpu = [r["proxy_cpu_s"] * 1e6 / r["ok"] for r in rs if r["proxy_cpu_s"] is not None and r["ok"]]
            print("| %s | %s | %.0f | %s | %s | %d |" % (
                target, case, statistics.median(r["rate"] for r in rs),
                "%.2fx" % statistics.median(ratios) if ratios else "-",
                "%.0f" % statistics.median(cpu) if cpu else "-", sum(r["errors"] for r in rs)), file=out)
    moves = [r for r in records if r["kind"] == "transfer"]
    if moves:
        print("\n| target | transfer | MiB/s (median) | vs direct | proxy peak RSS KiB (max), "
              "start → end | incomplete |", file=out)
        print("|---|---|---|---|---|---|", file=out)
        for target, case in dict.fromkeys((r["target"], r["case"]) for r in moves):
            every = [r for r in moves if (r["target"], r["case"]) == (target, case)]
            rs = [r for r in every if r["ok"]]
            if not rs:
                print("| %s | %s | - | - | - | %d |" % (target, case, len(every)), file=out)
                continue
            direction = case.split()[-1]
            base = {r["rep"]: r["mib_per_s"] for r in moves
                    if r["target"] == "direct" and r["case"].endswith(direction) and r["ok"]}
            ratios = [r["mib_per_s"] / base[r["rep"]] for r in rs if base.get(r["rep"])]
            rss = "-" if target == "direct" else "%d → %d" % (
                max(r["rss_kib_start"] for r in rs), max(r["rss_kib_peak"] for r in rs))
            print("| %s | %s | %.0f | %.2fx | %s | %d |" % (
                target, case, statistics.median(r["mib_per_s"] for r in rs),
                statistics.median(ratios) if ratios else 0, rss,
                len(every) - len(rs)), file=out)


if __name__ == "__main__":
    main()
