"""Runs a command where the system resolver is a stand-in that counts the names it is asked
for: inside a private network and mount namespace (made by the caller with `unshare -m -n`),
with loopback up, /etc/resolv.conf bind-mounted to name 127.0.0.1, and a UDP server on port 53
that answers every question with "no such name" at once.

Usage: resolver_ns.py COMMAND... ; prints one JSON object: the command's exit code, output,
error output and the names asked for."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading


def serve(sock, names):
    while True:
        try:
            data, peer = sock.recvfrom(4096)
        except OSError:
            return
        # The question name: length-prefixed labels after the 12-byte header.
        labels, i = [], 12
        while i < len(data) and data[i]:
            labels.append(data[i + 1:i + 1 + data[i]].decode("ascii", "replace"))
            i += 1 + data[i]
        names.append(".".join(labels))
        question_end = i + 5
        # Same id, "response, recursion desired and available, name error", the question back.
        reply = data[:2] + b"\x81\x83" + b"\x00\x01\x00\x00\x00\x00\x00\x00" + data[12:question_end]
        sock.sendto(reply, peer)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    names = []
    threading.Thread(target=serve, args=(sock, names), daemon=True).start()
    p = subprocess.run(sys.argv[1:], capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    os.unlink(conf.name)
    print(json.dumps({"rc": p.returncode, "stdout": p.stdout.decode("utf-8", "replace"),
                      "stderr": p.stderr.decode("utf-8", "replace"), "names": names}))


if __name__ == "__main__":
    main()
