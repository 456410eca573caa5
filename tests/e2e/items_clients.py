#!/usr/bin/env python3
"""Python's own HTTP client against the items example.

  items_clients.py report PORT
      GET /report, parses the JSON, prints "objects N keys K" (K: the
      distinct key sets of the objects, joined) and exits 0 when it parsed.
  items_clients.py upload PORT FILENAME SIZE
      POSTs a multipart form to /upload whose one part named "file" holds
      SIZE bytes of a fixed pattern, made piece by piece as they are sent
      (never held whole), with a field part before it. Prints the status,
      the body and the SHA-256 of the file's bytes.
  items_clients.py events PORT COUNT [CODING]
      GET /events, asking for CODING (gzip or br; identity, the default,
      asks for none) and decoding each piece as it comes; prints its
      Content-Type and Content-Encoding, then the numbers of the first COUNT
      events, one a line. Gives up 20 s after it connected.
"""
import hashlib
import http.client
import json
import sys
import time
import zlib

PIECE = 1 << 16


def pattern_piece(index):
    # A piece no neighbour repeats: a misplaced or lost piece changes the hash.
    head = index.to_bytes(8, "big")
    return (head * (PIECE // 8))


def report(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/report")
    resp = conn.getresponse()
    body = resp.read()
    items = json.loads(body)
    keys = sorted({",".join(sorted(o)) for o in items})
    print(f"status {resp.status} objects {len(items)} keys {';'.join(keys)}")
    return 0


def upload(port, filename, size):
    boundary = "----itemsTestBoundary7MA4YWxkTrZu0gW"
    preamble = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
                "a field, not saved\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode()
    closing = f"\r\n--{boundary}--\r\n".encode()
    digest = hashlib.sha256()

    def body():
        yield preamble
        sent, index = 0, 0
        while sent < size:
            piece = pattern_piece(index)[:size - sent]
            digest.update(piece)
            yield piece
            sent += len(piece)
            index += 1
        yield closing

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.putrequest("POST", "/upload")
    conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
    conn.putheader("Content-Length", str(len(preamble) + size + len(closing)))
    conn.endheaders()
    for piece in body():
        conn.send(piece)
    resp = conn.getresponse()
    print(f"status {resp.status}")
    print(f"body {resp.read().decode()}")
    print(f"sha256 {digest.hexdigest()}")
    return 0


def events(port, count, coding):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/events", headers={} if coding == "identity" else {"Accept-Encoding": coding})
    resp = conn.getresponse()
    print(f"type {resp.getheader('Content-Type')} coding {resp.getheader('Content-Encoding', 'identity')}")
    if coding == "gzip":
        decoder = zlib.decompressobj(31).decompress
    elif coding == "br":
        import brotli
        decoder = brotli.Decompressor().process
    else:
        decoder = bytes
    end = time.monotonic() + 20
    seen, text = 0, b""
    # Each event must decode from the pieces come so far: a coder that held
    # its output back would keep the client waiting here.
    while seen < count and time.monotonic() < end:
        piece = resp.read1(65536)
        if not piece:
            break
        text += decoder(piece)
        while b"\n\n" in text and seen < count:
            event, text = text.split(b"\n\n", 1)
            if event.startswith(b"data: "):
                print(event[6:].decode())
                seen += 1
    sys.stdout.flush()
    return 0 if seen == count else 1


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "report":
        return report(port)
    if what == "upload":
        return upload(port, sys.argv[3], int(sys.argv[4]))
    if what == "events":
        return events(port, int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "identity")
    return 2


sys.exit(main())
