"""Runs a command where the system resolver is a stand-in that counts the names it is asked
for: inside a private network and mount namespace (made by the caller with `unshare -m -n`),
with loopback up, /etc/resolv.conf bind-mounted to name 127.0.0.1, and a UDP server on port 53
that answers every question with "no such name" at once, but for the names it is told to answer.

Usage: resolver_ns.py [--search DOMAIN] [--answer NAME=IPV4]... COMMAND...
--search puts a search list in resolv.conf; each --answer makes NAME answer with one IPv4
address (and no IPv6 one). Prints one JSON object: the command's exit code, output, error output
and the names asked for, as the questions spelled them."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading


def serve(sock, names, answers):
    while True:
        try:
            data, peer = sock.recvfrom(4096)
        except OSError:
            return
        # The question name: length-prefixed labels after the 12-byte header.
        labels, i = [], 12
        while i < len(data) and data[i]:
            labels.append(data[i + 1:i + 1 + data[i]].decode("latin-1"))
            i += 1 + data[i]
        name = ".".join(labels)
        names.append(name)
        question_end = i + 5
        qtype = data[i + 1:i + 3]
        address = answers.get(name.lower())
        if address is None:
            # Same id, "response, recursion desired and available, name error", the question.
            reply = data[:2] + b"\x81\x83" + b"\x00\x01\x00\x00\x00\x00\x00\x00" + data[12:question_end]
        elif qtype == b"\x00\x01":
            # One A record, its owner a pointer to the question's name, for a minute.
            record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address)
            reply = (data[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00" +
                     data[12:question_end] + record)
        else:
            # The name exists, without records of this type.
            reply = data[:2] + b"\x81\x80" + b"\x00\x01\x00\x00\x00\x00\x00\x00" + data[12:question_end]
        sock.sendto(reply, peer)


def main():
    argv, search, answers = sys.argv[1:], None, {}
    while argv and argv[0] in ("--search", "--answer"):
        if argv[0] == "--search":
            search = argv[1]
        else:
            name, _, address = argv[1].partition("=")
            answers[name.lower()] = address
        argv = argv[2:]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")
    if search:
        conf.write("search %s\n" % search)
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    names = []
    threading.Thread(target=serve, args=(sock, names, answers), daemon=True).start()
    p = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    os.unlink(conf.name)
    print(json.dumps({"rc": p.returncode, "stdout": p.stdout.decode("utf-8", "replace"),
                      "stderr": p.stderr.decode("utf-8", "replace"), "names": names}))


if __name__ == "__main__":
    main()
