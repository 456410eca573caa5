#!/usr/bin/env python3
"""A client that reads one response slowly, so that the server's sends block.

  slow_reader.py PORT REQUEST_TARGET HTTP_VERSION [--tls CA] [--gzip]

Connects to 127.0.0.1:PORT with a small receive buffer (set before the
connect, so that the window stays small), sends one GET and reads the answer
a 16 KiB at a time with a pause after each read. The body is taken as the
head frames it (Content-Length, chunks, or the close) and, with --gzip,
decoded. Prints "status=N bytes=M" and then the body on standard output.
No read waits longer than IDLE seconds and the whole answer must come within
TOTAL: a server that stops sending is told by a line that starts with
"error", and the exit code 1.
"""
import socket
import ssl
import sys
import time
import zlib

PIECE = 16384
PAUSE = 0.001
IDLE = 5.0
TOTAL = 60.0


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False
        self.total = 0
        self.deadline = time.monotonic() + TOTAL

    def more(self):
        if self.closed:
            return False
        if time.monotonic() > self.deadline:
            raise TimeoutError("the answer took longer than %d s" % TOTAL)
        try:
            got = self.sock.recv(PIECE)
        except socket.timeout:
            raise TimeoutError("nothing came for %d s" % IDLE)
        time.sleep(PAUSE)
        if not got:
            self.closed = True
            return False
        self.buf += got
        self.total += len(got)
        return True

    def until(self, marker):
        while marker not in self.buf:
            if not self.more():
                raise EOFError("closed before %r" % marker)
        at = self.buf.index(marker) + len(marker)
        taken, self.buf = self.buf[:at], self.buf[at:]
        return taken

    def exactly(self, n):
        while len(self.buf) < n:
            if not self.more():
                raise EOFError("closed %d bytes short" % (n - len(self.buf)))
        taken, self.buf = self.buf[:n], self.buf[n:]
        return taken

    def rest(self):
        while self.more():
            pass
        taken, self.buf = self.buf, b""
        return taken


def main():
    port, target, version = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    args = sys.argv[4:]
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    raw.settimeout(IDLE)
    raw.connect(("127.0.0.1", port))
    sock = raw
    if "--tls" in args:
        ctx = ssl.create_default_context(cafile=args[args.index("--tls") + 1])
        sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    extra = "Accept-Encoding: gzip\r\n" if "--gzip" in args else ""
    sock.sendall(("GET %s %s\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, version, extra)).encode())
    r = Reader(sock)
    try:
        head = r.until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        fields = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                fields[name.strip().lower()] = value.strip()
        if fields.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(r.until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    r.until(b"\r\n")
                    break
                body += r.exactly(size)
                if r.exactly(2) != b"\r\n":
                    raise ValueError("a chunk does not end with CRLF")
        elif "content-length" in fields:
            body = r.exactly(int(fields["content-length"]))
        else:
            body = r.rest()
    except (TimeoutError, EOFError, ValueError, OSError) as e:
        print("error: %s after %d bytes" % (e, r.total))
        return 1
    if fields.get("content-encoding") == "gzip":
        body = zlib.decompress(body, 31)
    sys.stdout.write("status=%s bytes=%d\n" % (lines[0].split(" ")[1], len(body)))
    sys.stdout.flush()
    sys.stdout.buffer.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
