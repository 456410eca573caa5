"""A kept session with the compare example, run by compare_test.cc.

  compare_session.py PORT

Asks, with Python's http.client on one connection, a request of every
route (a chunked POST among them) and prints a line for each: what was
asked, the status and what the body was. The last line says whether every
request went over the first connection. Every wait is bounded (10 s).
"""
import http.client
import sys

conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
ports = set()


def ask(method, path, body=None, headers=None, **kw):
    conn.request(method, path, body=body, headers=headers or {}, **kw)
    resp = conn.getresponse()
    data = resp.read()
    ports.add(conn.sock.getsockname()[1])
    return resp, data


for path in ("/hello", "/sum?a=40&b=2", "/sum?a=40", "/static/a.txt", "/stream?n=5"):
    resp, data = ask("GET", path)
    print(f"GET {path}: {resp.status} {data!r}")

blob = bytes(range(256)) * 4000  # about 1 MB, in chunks of 64 KiB
pieces = (blob[i:i + 65536] for i in range(0, len(blob), 65536))
resp, data = ask("POST", "/echo", pieces, {"Content-Type": "application/x-blob"}, encode_chunked=True)
print(f"POST /echo chunked: {resp.status} {resp.getheader('Content-Type')} same={data == blob}")

# Far larger than any of the server's buffers: many fills and chunks.
resp, data = ask("GET", "/stream?n=3000000")
want = (b"abcdefghijklmnopqrstuvwxyz" * 115385)[:3000000]
print(f"GET /stream?n=3000000: {resp.status} {resp.getheader('Transfer-Encoding')} same={data == want}")

resp, data = ask("HEAD", "/stream?n=100000")
print(f"HEAD /stream?n=100000: {resp.status} {resp.getheader('Transfer-Encoding')} {data!r}")
print(f"one connection: {len(ports) == 1}")
