#!/usr/bin/env python3
"""Python's ssl module as a client of a TLS server on 127.0.0.1.

  tls_clients.py ask PORT CA [CERT KEY]
      one kept connection offering ALPN h2 and http/1.1 (with a client
      certificate when given): prints "alpn=..." and the body of
      GET /whoami
  tls_clients.py reload PORT CA PID PEM NEW_PEM
      a kept connection, then NEW_PEM copied over PEM and SIGHUP to PID;
      prints "new=yes" once a new connection gets the new certificate, and
      "old=STATUS same-certificate=yes|no" for a second request on the
      first connection
Every wait is bounded; a failure prints a line that starts with "error".
"""
import hashlib
import os
import shutil
import signal
import socket
import ssl
import sys
import time


def connect(port, ca, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    if cert:
        ctx.load_cert_chain(cert, key)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def get(conn, path):
    """One request on a kept connection: (status, body)."""
    conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("closed in the body")
        body += chunk
    return int(head.split(b" ")[1]), body


def fingerprint(conn):
    return hashlib.sha256(conn.getpeercert(binary_form=True)).hexdigest()


def ask(port, ca, cert=None, key=None):
    with connect(port, ca, cert, key) as conn:
        status, body = get(conn, "/whoami")
        print("alpn=%s" % conn.selected_alpn_protocol())
        print("status=%d" % status)
        sys.stdout.write(body.decode())


def reload(port, ca, pid, pem, new_pem):
    first = connect(port, ca)
    status, _ = get(first, "/a.txt")
    old = fingerprint(first)
    shutil.copyfile(new_pem, pem + ".part")
    os.replace(pem + ".part", pem)
    os.kill(pid, signal.SIGHUP)
    deadline = time.monotonic() + 10
    new = False
    while not new and time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            with connect(port, ca) as conn:
                new = fingerprint(conn) != old
        except (ssl.SSLError, OSError):
            pass
    print("new=%s" % ("yes" if new else "no"))
    status, _ = get(first, "/a.txt")
    print("old=%d same-certificate=%s" % (status, "yes" if fingerprint(first) == old else "no"))
    first.close()


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    try:
        if mode == "ask":
            ask(int(args[0]), args[1], *(args[2:4] or [None, None]))
        elif mode == "reload":
            reload(int(args[0]), args[1], int(args[2]), args[3], args[4])
        else:
            print("error: unknown mode %s" % mode)
            return 2
    except (ssl.SSLError, OSError, RuntimeError) as e:
        print("error %s: %s" % (type(e).__name__, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
