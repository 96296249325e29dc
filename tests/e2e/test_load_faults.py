"""The proxy process under load and under system faults, natively on Linux.

Load: 1000 tunnels (CONNECT and SOCKS5) open at once, each moving data both ways, then
10 000 malformed HTTP and SOCKS5 openings; afterwards the proxy still serves and its
descriptor count and resident memory come back to their baseline.

Faults: the decision log's folder removed, the log's file system full, the origin resetting
in the middle of a transfer (either way), the process out of descriptors, the parent run
killed. For each: the other clients are not disturbed, the proxy does not spin (its CPU time
stays low while the fault lasts), every record on file is whole, and service resumes once
the fault clears.

Counts are bounded and every wait has a generous deadline; nothing asserts how fast anything
is. Descriptor counts, memory and CPU time are read from /proc. Under Wine the Windows
program is a Linux process of its own, so its CPU time is read the same way, but its socket
handles live in the Wine server and its memory is Wine's: there the load and the faults Wine
can make run with every check but the descriptor and memory baselines. A full file system
(the proxy in a private mount namespace while the Wine server stays outside it) and a
descriptor limit (which bounds Wine's own descriptors, not the program's handles) are made
natively only.
"""
import asyncio
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import sbxtest
from proxyproc import ProxyProcess
from sbxtest import wait_until

LOOPBACK = "127.0.0.1"
NATIVE = not sbxtest.WINDOWS
TUNNELS = 1000
MALFORMED = 10000
PAYLOAD = 16 * 1024  # bytes each tunnel sends and gets back
# Descriptors the proxy may keep above its baseline after the load has drained: none is
# expected; a few allow for a descriptor the runtime opens lazily (e.g. a resolver socket).
FD_TOLERANCE = 4
# Resident memory after the load: the allocator keeps freed buffers for reuse (about 70 MiB
# here after 1000 tunnels), so the first round may leave at most RSS_RETAINED_KIB above the
# baseline, and a second identical round at most RSS_TOLERANCE_KIB above the first.
RSS_RETAINED_KIB = 160 * 1024
RSS_TOLERANCE_KIB = 16 * 1024
# CPU seconds the proxy may use while a fault lasts FAULT_SECONDS: far below the wall time,
# which is what a process spinning on a failing call would use.
FAULT_SECONDS = 3
CPU_WHILE_FAULT = 1.0
CLK_TCK = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def whole_records(test, path):
    """Every line of the log parses as one JSON object; returns the records."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    test.assertTrue(data == b"" or data.endswith(b"\n"), "the log ends in half a line")
    records = []
    for line in data.split(b"\n")[:-1]:
        try:
            records.append(json.loads(line))
        except ValueError:
            test.fail("a torn record in the log: %r" % line[:200])
    return records


class EchoServer:
    """A loopback TCP origin that echoes what it gets, on its own event loop thread, for
    thousands of connections at once; handler(reader, writer) may replace the echo."""

    def __init__(self, handler=None):
        self.loop = asyncio.new_event_loop()
        self.handler = handler or self._echo
        self.connections = 0
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                asyncio.start_server(self._serve, LOOPBACK, 0, backlog=4096))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(30)

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            await self.handler(reader, writer)
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass  # a cancel comes from close(): the connection ends quietly
        finally:
            writer.close()

    @staticmethod
    async def _echo(reader, writer):
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()

    def close(self):
        async def stop():
            self.server.close()
            # Connections still open end here, not when the loop is already gone.
            rest = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in rest:
                t.cancel()
            await asyncio.gather(*rest, return_exceptions=True)
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()


async def open_tunnel(proxy, kind, port):
    """A tunnel to 127.0.0.1:port through the proxy: ("connect" or "socks")."""
    if kind == "connect":
        reader, writer = await asyncio.open_connection(LOOPBACK, proxy.http_port)
        writer.write(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise AssertionError("CONNECT refused: %r" % head)
    else:
        reader, writer = await asyncio.open_connection(LOOPBACK, proxy.socks_port)
        writer.write(b"\x05\x01\x00")
        if await reader.readexactly(2) != b"\x05\x00":
            raise AssertionError("SOCKS5 greeting refused")
        writer.write(b"\x05\x01\x00\x01" + socket.inet_aton(LOOPBACK) + struct.pack(">H", port))
        reply = await reader.readexactly(10)
        if reply[1] != 0:
            raise AssertionError("SOCKS5 CONNECT refused: %r" % reply)
    return reader, writer


async def echo_through(reader, writer, size, seed):
    data = random.Random(seed).randbytes(size)

    async def send():
        for i in range(0, size, 4096):
            writer.write(data[i:i + 4096])
            await writer.drain()

    sender = asyncio.ensure_future(send())
    got = await reader.readexactly(size)
    await sender
    if got != data:
        raise AssertionError("a tunnel changed the bytes")


def one_tunnel(proxy, port, kind="connect"):
    """Opens a tunnel, moves a little data both ways, closes it."""
    async def go():
        reader, writer = await asyncio.wait_for(open_tunnel(proxy, kind, port), 60)
        await asyncio.wait_for(echo_through(reader, writer, 1000, 7), 60)
        writer.close()
    asyncio.run(go())


def malformed_openings(count, seed):
    """count (kind, bytes) openings that no proxy may accept as a request."""
    rnd = random.Random(seed)
    http_bad = [
        b"GET\r\n\r\n", b"\r\n\r\n", b"CONNECT\r\n\r\n", b"CONNECT :\r\n\r\n",
        b"GET http://[::1 HTTP/1.1\r\n\r\n", b"CONNECT a:99999 HTTP/1.1\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n", b"G\x00T / HTTP/1.1\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
        b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + b"X: " + b"a" * 70000 + b"\r\n\r\n",
        b"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n",  # no end of head
    ]
    socks_bad = [
        b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00", b"\x05\x00", b"\x05\x01\x02",
        b"\x05\x01\x00\x05\x01\x00\x09", b"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50",
        b"\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", b"\x05\x01\x00\x05\x01\x00\x03\xff",
        b"\x05\xff" + b"\x00" * 255, b"\x05",
    ]
    out = []
    for i in range(count):
        if i % 2 == 0:
            data = rnd.choice(http_bad) if rnd.random() < 0.6 else rnd.randbytes(rnd.randint(1, 300))
            out.append(("http", data))
        else:
            data = rnd.choice(socks_bad) if rnd.random() < 0.6 else b"\x05" + rnd.randbytes(rnd.randint(0, 40))
            out.append(("socks", data))
    return out


async def send_malformed(proxy, openings, parallel=64):
    gate = asyncio.Semaphore(parallel)

    async def one(kind, data):
        async with gate:
            port = proxy.http_port if kind == "http" else proxy.socks_port
            try:
                reader, writer = await asyncio.open_connection(LOOPBACK, port)
            except OSError:
                raise AssertionError("the proxy stopped accepting")
            try:
                writer.write(data)
                await writer.drain()
                writer.write_eof()
                # Whatever the proxy answers, it ends the connection: wait for that.
                while await asyncio.wait_for(reader.read(65536), 120):
                    pass
            except (ConnectionError, OSError):
                pass
            finally:
                writer.close()

    await asyncio.gather(*(one(k, d) for k, d in openings))


class LoadAndFaultTest(sbxtest.TempDirTestCase):
    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 16384)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def proxy(self, log=None, policy=None, **kw):
        log = log or os.path.join(self.tmp, "decisions.jsonl")
        policy = dict(policy or {"default": "deny", "allow": [LOOPBACK]})
        policy["logging"] = {"decisionLogPath": log}
        stderr = os.path.join(self.tmp, "stderr-%d.txt" % len(os.listdir(self.tmp)))
        p = ProxyProcess(policy, stderr_path=stderr, **kw)
        p.stderr_path = stderr
        self.addCleanup(p.stop)
        return p, log

    def origin(self, handler=None):
        o = EchoServer(handler)
        self.addCleanup(o.close)
        return o

    def assert_quiet_for(self, pid, seconds=FAULT_SECONDS):
        """The process uses little CPU over the next seconds: it is waiting, not spinning."""
        before = cpu_seconds(pid)
        time.sleep(seconds)
        used = cpu_seconds(pid) - before
        self.assertLess(used, CPU_WHILE_FAULT, "the proxy spun: %.2f s of CPU in %d s" % (used, seconds))

    def settled(self, pid, baseline_fds):
        """Natively: the descriptor count is back near its baseline. Under Wine the figure
        is not the program's (see above), and nothing is checked."""
        if not NATIVE:
            return True
        return wait_until(lambda: fd_count(pid) <= baseline_fds + FD_TOLERANCE, 120)

    @staticmethod
    def fds(pid):
        return fd_count(pid) if NATIVE else 0

    def test_load_then_back_to_baseline(self):
        p, log = self.proxy()
        origin = self.origin()
        pid = p.proc.pid
        # Warm up both front ends, so that one-time allocations are in the baseline.
        for kind in ("connect", "socks"):
            for _ in range(20):
                one_tunnel(p, origin.port, kind)
        self.assertTrue(self.settled(pid, self.fds(pid)))
        base_fds, base_rss = self.fds(pid), rss_kib(pid) if NATIVE else 0

        async def load():
            opened = await asyncio.gather(*(
                asyncio.wait_for(open_tunnel(p, "connect" if i % 2 else "socks", origin.port), 300)
                for i in range(TUNNELS)))
            # All of them open at once before any data moves.
            peak = self.fds(pid)
            await asyncio.gather(*(asyncio.wait_for(echo_through(r, w, PAYLOAD, i), 300)
                                   for i, (r, w) in enumerate(opened)))
            for _, w in opened:
                w.close()
            return peak

        # The second round only checks memory: sanitized builds are slow and their memory
        # figures meaningless, and under Wine the figures are not the program's.
        memory = NATIVE and os.environ.get("SBX_SANITIZED") != "1"
        after_round = []
        for round_ in range(2 if memory else 1):
            peak = asyncio.run(load())
            if NATIVE:
                # Each open tunnel holds a client and an upstream descriptor.
                self.assertGreaterEqual(peak, base_fds + 2 * TUNNELS - FD_TOLERANCE)
            asyncio.run(send_malformed(p, malformed_openings(MALFORMED, 13 + round_)))
            self.assertTrue(self.settled(pid, base_fds),
                            "descriptors: baseline %d, now %d" % (base_fds, self.fds(pid)))
            self.assertIsNone(p.proc.poll())
            one_tunnel(p, origin.port, "connect")
            one_tunnel(p, origin.port, "socks")
            self.assertTrue(self.settled(pid, base_fds))
            after_round.append(rss_kib(pid) if NATIVE else 0)
        if memory:
            # The allocator keeps what the first round's buffers took (2000 sockets' worth
            # of 64 KiB relay buffers in flight) for reuse; that stays below
            # RSS_RETAINED_KIB. A second identical round must reuse it, not add to it.
            self.assertLessEqual(after_round[0], base_rss + RSS_RETAINED_KIB,
                                 "resident memory: baseline %d KiB, after load %d KiB" %
                                 (base_rss, after_round[0]))
            self.assertLessEqual(after_round[1], after_round[0] + RSS_TOLERANCE_KIB,
                                 "resident memory grew from %d KiB to %d KiB over a second round" %
                                 tuple(after_round))
        records = whole_records(self, log)
        allowed = [r for r in records if r.get("decision") == "allow"]
        self.assertGreaterEqual(len(allowed), len(after_round) * (TUNNELS + 2) + 40)

    def test_log_folder_removed_while_running(self):
        folder = os.path.join(self.tmp, "logs")
        os.makedirs(folder)
        p, log = self.proxy(log=os.path.join(folder, "decisions.jsonl"))
        origin = self.origin()
        one_tunnel(p, origin.port)
        before = whole_records(self, log)
        self.assertEqual(len([r for r in before if r.get("decision")]), 1)
        shutil.rmtree(folder)
        for kind in ("connect", "socks") * 5:
            one_tunnel(p, origin.port, kind)
        self.assert_quiet_for(p.proc.pid)
        # The folder back: the proxy still serves, and what it writes is whole.
        os.makedirs(folder)
        for kind in ("connect", "socks"):
            one_tunnel(p, origin.port, kind)
        whole_records(self, log)
        self.assertIsNone(p.proc.poll())

    @unittest.skipIf(sbxtest.WINDOWS, "the Wine server would stay outside the private mount namespace")
    def test_log_file_system_full(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root (in a private mount namespace)")
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        folder = os.path.join(self.tmp, "small")
        os.makedirs(folder)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", folder],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot mount a tmpfs in a private mount namespace here: %r" % probe.stderr)
        # The proxy runs inside the namespace; the test sees its tmpfs through /proc/PID/root.
        mount = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 'mount -t tmpfs -o size=64k tmpfs "$1" && shift && exec "$@"', "sh", folder]
        p, log = self.proxy(log=os.path.join(folder, "decisions.jsonl"), prefix=mount)
        origin = self.origin()
        seen = "/proc/%d/root%s" % (p.proc.pid, folder)
        inside_log = os.path.join(seen, "decisions.jsonl")
        one_tunnel(p, origin.port)
        self.assertEqual(len([r for r in whole_records(self, inside_log) if r.get("decision")]), 1)
        # Another writer's whole record pads the log so that its last page has room for
        # about a fifth of a record: the next record then fits only in part (a short write).
        size = os.path.getsize(inside_log)
        pad = (4096 - 120 - size - len('{"pad":""}\n')) % 4096
        with open(inside_log, "ab") as f:
            f.write(b'{"pad":"' + b"p" * pad + b'"}\n')
        # Fill the file system up to its last bytes.
        filler = os.path.join(seen, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        for size in (4096, 1):
            try:
                while os.write(fd, b"x" * size) == size:
                    pass
            except OSError:
                pass
        os.close(fd)
        for kind in ("connect", "socks") * 10:
            one_tunnel(p, origin.port, kind)
        self.assert_quiet_for(p.proc.pid)
        whole_records(self, inside_log)
        with open(p.stderr_path, "rb") as f:
            self.assertIn(b"failed to write network decision log entry", f.read())
        # Space again: records are written, and whole.
        os.remove(filler)
        for kind in ("connect", "socks"):
            one_tunnel(p, origin.port, kind)
        after = whole_records(self, inside_log)
        self.assertGreaterEqual(len([r for r in after if r.get("decision")]), 3)
        self.assertIsNone(p.proc.poll())

    def test_origin_resets_mid_transfer_both_ways(self):
        async def reset_after_some(reader, writer):
            # Half a response's worth of bytes, then a reset (linger 0).
            await reader.read(1)
            writer.write(b"x" * 100000)
            await writer.drain()
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()

        resetting = self.origin(reset_after_some)
        steady = self.origin()
        p, log = self.proxy()
        pid = p.proc.pid
        one_tunnel(p, steady.port)
        base_fds = self.fds(pid)

        async def scenario():
            # A long-lived tunnel to a steady origin runs beside the faults.
            bystander = await open_tunnel(p, "socks", steady.port)
            for round_ in range(20):
                kind = "connect" if round_ % 2 else "socks"
                # Origin to client: the origin resets while the client reads.
                r, w = await open_tunnel(p, kind, resetting.port)
                w.write(b"go")
                got = 0
                try:
                    while True:
                        piece = await asyncio.wait_for(r.read(65536), 60)
                        if not piece:
                            break
                        got += len(piece)
                except (ConnectionError, OSError):
                    pass
                w.close()
                # Client to origin: the client resets while it is still sending.
                r, w = await open_tunnel(p, kind, steady.port)
                w.write(b"y" * 200000)
                w.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                      struct.pack("ii", 1, 0))
                w.transport.abort()
                # The bystander is not disturbed.
                await asyncio.wait_for(echo_through(*bystander, 5000, round_), 60)
            bystander[1].close()

        asyncio.run(scenario())
        self.assertTrue(self.settled(pid, base_fds),
                        "descriptors: baseline %d, now %d" % (base_fds, self.fds(pid)))
        self.assert_quiet_for(pid)
        one_tunnel(p, steady.port, "connect")
        whole_records(self, log)

    # UBSan's vptr check asks the kernel whether an object's memory is readable through a
    # pipe; out of descriptors that probe fails and it reports a valid object as bad.
    @unittest.skipIf(os.environ.get("SBX_SANITIZED") == "1",
                     "the sanitizer runtime needs descriptors of its own")
    @unittest.skipIf(sbxtest.WINDOWS, "a descriptor limit bounds Wine's descriptors, not the program's handles")
    def test_out_of_descriptors_while_clients_keep_coming(self):
        limit = 64

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        origin = self.origin()
        p, log = self.proxy(preexec_fn=low_limit)
        pid = p.proc.pid
        one_tunnel(p, origin.port)
        base_fds = fd_count(pid)

        async def scenario():
            # Each tunnel holds two of the proxy's descriptors: enough of them exhaust it.
            held = []
            for i in range(limit):
                try:
                    held.append(await asyncio.wait_for(open_tunnel(p, "connect", origin.port), 10))
                except (AssertionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                    break
            # More clients keep coming while the proxy is out of descriptors; they wait in
            # the listen queue or are turned away, but the proxy must neither die nor spin.
            waiting = []
            for _ in range(20):
                try:
                    waiting.append(await asyncio.open_connection(LOOPBACK, p.http_port))
                except OSError:
                    pass
            at_limit = fd_count(pid)
            await asyncio.get_running_loop().run_in_executor(None, self.assert_quiet_for, pid)
            self.assertIsNone(p.proc.poll())
            # The tunnels that were open still work.
            await asyncio.wait_for(echo_through(*held[0], 5000, 1), 60)
            for _, w in held + waiting:
                w.close()
            return at_limit

        at_limit = asyncio.run(scenario())
        self.assertGreaterEqual(at_limit, limit - FD_TOLERANCE)
        self.assertTrue(self.settled(pid, base_fds),
                        "descriptors: baseline %d, now %d" % (base_fds, fd_count(pid)))
        # The fault cleared: new clients are served.
        for kind in ("connect", "socks"):
            one_tunnel(p, origin.port, kind)
        whole_records(self, log)

    def test_parent_killed_under_load(self):
        log = os.path.join(self.tmp, "decisions.jsonl")
        info = os.path.join(self.tmp, "info.txt")
        policy = os.path.join(self.tmp, "policy.json")
        with open(policy, "w") as f:
            json.dump({"sandbox": {"type": "insecure_none"},
                       "networkPolicy": {"default": "deny", "allow": [LOOPBACK],
                                         "logging": {"decisionLogPath": sbxtest.to_windows_path(log)}}},
                      f)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["HOME"] = self.tmp
        # The test reaches the proxy from outside the run and watches the command live on:
        # confinement by the environment alone. Under the kernel's, the proxy is reachable only
        # inside and the run ends with its launcher (test_kernel_confinement).
        env["ORVANE_SANDBOX_KERNEL_CONFINEMENT"] = "off"
        if NATIVE:
            # The command reports the proxy's address and its own pid, then outlives the test.
            command = ["/bin/sh", "-c", 'echo "$HTTP_PROXY $$" > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 120',
                       "sh", info]
        else:
            # cmd reports the address, then waits on its input, which the test holds open.
            win_info = sbxtest.to_windows_path(info)
            command = ["cmd", "/c", "echo %%HTTP_PROXY%% > %s.tmp & move %s.tmp %s > nul & set /p x="
                       % (win_info, win_info, win_info)]
        run = subprocess.Popen(sbxtest.program_argv(
            ["--policy", sbxtest.to_windows_path(policy), "--"] + command), env=env, cwd=self.tmp,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        child = None

        def end_all():
            run.kill()
            run.wait(30)
            run.stdin.close()
            if child:
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end_all)
        self.assertTrue(wait_until(lambda: os.path.exists(info), 60))
        with open(info) as f:
            words = f.read().split()
        if NATIVE:
            child = int(words[1])
        http_port = int(words[0].rsplit(":", 1)[1])
        origin = self.origin()

        class Ports:
            pass
        p = Ports()
        p.http_port = http_port

        async def scenario():
            tunnels = [await open_tunnel(p, "connect", origin.port) for _ in range(50)]
            for i, t in enumerate(tunnels):
                await echo_through(*t, 2000, i)
            run.kill()
            # Every tunnel ends (the proxy went with its parent) rather than hanging.
            for r, w in tunnels:
                try:
                    while await asyncio.wait_for(r.read(65536), 60):
                        pass
                except (ConnectionError, OSError):
                    pass
                w.close()

        asyncio.run(scenario())
        run.wait(30)

        def port_closed():
            with socket.socket() as s:
                return s.connect_ex((LOOPBACK, http_port)) != 0
        self.assertTrue(wait_until(port_closed, 30), "the proxy outlived its parent")
        records = whole_records(self, log)
        self.assertGreaterEqual(len([r for r in records if r.get("decision") == "allow"]), 50)
        # The origin and the run's own command are not disturbed.
        if NATIVE:
            os.kill(child, 0)
        one = socket.create_connection((LOOPBACK, origin.port), 10)
        one.sendall(b"ping")
        self.assertEqual(one.recv(4), b"ping")
        one.close()


if __name__ == "__main__":
    unittest.main()
