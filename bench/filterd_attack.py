#!/usr/bin/env python3
"""A second user's attack on nimbrel-filterd, for bench/filterd.sh.

    filterd_attack.py ATTACK FOLDER UID GID

Started as root, it becomes UID/GID at once and works in FOLDER (the
user's own, empty) until SIGTERM (which ends its process group, every
reader it started with it), with the service's socket from
$NIMBREL_FILTER_SOCKET. Prints "ready" once the attack runs. Attacks:
  deaf-provider  connects FOLDER as a provider that never answers nor reads
                 its socket; 200 processes read its placeholders again and
                 again
  no-provider    200 processes read placeholders that no provider serves
  providers      connects 100 folders one after another, each renamed away
                 after its connect, and keeps every socket
  walks          registers new trees of 20,000 hard links, again and again
"""
import os
import signal
import socket
import struct
import sys
import time

HEADER = struct.Struct("=IiQIiQQII")  # the service's message header, 48 bytes
REGISTER, CONNECT = 2, 3


def request(sock, kind, fd):
    sock.sendmsg([HEADER.pack(kind, 0, 0, 0, 0, 0, 0, 0, 0)],
                 [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))])
    reply = sock.recv(8192)
    return HEADER.unpack(reply[:HEADER.size])[1]


def open_socket():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(os.environ["NIMBREL_FILTER_SOCKET"])
    return sock


def placeholder(path, size=4096):
    with open(path, "wb") as out:
        out.truncate(size)
    os.setxattr(path, "user.nimbrel.placeholder", b"1")
    os.setxattr(path, "user.nimbrel.hydrated", b"0")


def readers(files, count=200):
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            while True:
                for name in files:
                    try:
                        with open(name, "rb") as f:
                            f.read()
                    except OSError:
                        pass
        children.append(pid)
    return children


def main():
    attack, folder, uid, gid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    os.setgroups([])
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)
    children = []
    keep = []

    # A process group of its own: the end takes every reader with it.
    os.setpgid(0, 0)

    def end(*_):
        os.killpg(os.getpgid(0), signal.SIGKILL)

    signal.signal(signal.SIGTERM, end)
    if attack in ("deaf-provider", "no-provider"):
        root = os.path.join(folder, "root")
        os.mkdir(root)
        files = [os.path.join(root, "h%d" % i) for i in range(16)]
        for name in files:
            placeholder(name)
        sock = open_socket()
        keep.append(sock)
        fd = os.open(root, os.O_PATH | os.O_DIRECTORY)
        if request(sock, CONNECT, fd) != 0:
            print("connect refused", flush=True)
        if attack == "no-provider":
            sock.close()  # marked, and nobody serves them
        children = readers(files)
    elif attack == "providers":
        for i in range(100):
            path = os.path.join(folder, "p%d" % i)
            os.mkdir(path)
            sock = open_socket()
            fd = os.open(path, os.O_PATH | os.O_DIRECTORY)
            request(sock, CONNECT, fd)
            os.close(fd)
            keep.append(sock)
            os.rename(path, os.path.join(folder, "gone%d" % i))
    elif attack == "walks":
        print("ready", flush=True)
        sock = open_socket()
        round_ = 0
        while True:
            # A file of its own each round: a file takes 65,000 links at most.
            origin = os.path.join(folder, "f%d" % round_)
            placeholder(origin)
            tree = os.path.join(folder, "t%d" % round_)
            os.mkdir(tree)
            for i in range(20000):
                os.link(origin, os.path.join(tree, "l%d" % i))
            fd = os.open(tree, os.O_PATH | os.O_DIRECTORY)
            request(sock, REGISTER, fd)
            os.close(fd)
            os.rename(tree, os.path.join(folder, "old%d" % round_))
            round_ += 1
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
