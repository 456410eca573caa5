"""A keep-alive session with the handlers example, run by handlers_example_test.cc.

  handlers_session.py PORT

Asks the example, with Python's http.client on one connection, requests of
every method it serves, and prints one line per request: what was asked, the
status, the headers that matter and what the body was (compared here where it
is large or random). The last line says whether every request before the 405
went over the first connection. Every wait is bounded (10 s a request).
"""
import http.client
import os
import sys

port = int(sys.argv[1])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
ports = []  # the client's own port after each request: one connection, one port


def ask(method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    ports.append(conn.sock.getsockname()[1] if conn.sock else None)
    return resp, data


def show(label, resp, data, *names, body=True):
    # Allow's methods in any order: sorted here.
    fields = [f"{n}={resp.getheader(n)}" if n != "Allow" else
              "Allow=" + ",".join(sorted(m.strip() for m in resp.getheader(n, "").split(",")))
              for n in names]
    print(" ".join([f"{label}: {resp.status}"] + fields + ([repr(data)] if body else [])))


resp, data = ask("GET", "/hello")
show("GET /hello", resp, data, "Content-Type", "Content-Length")

resp, data = ask("HEAD", "/hello")
show("HEAD /hello", resp, data, "Content-Type", "Content-Length")

resp, data = ask("GET", "/sum?a=3&b=4")
show("GET /sum", resp, data)

blob = bytes(range(256)) * 3 + b"\r\n\r\n\0"
resp, data = ask("PUT", "/items/blob", blob, {"Content-Type": "application/x-test"})
show("PUT /items/blob", resp, data)

resp, data = ask("GET", "/items/blob")
print(f"GET /items/blob: {resp.status} {resp.getheader('Content-Type')} same={data == blob}")

big = os.urandom(1 << 20)  # the largest body the example takes
resp, data = ask("POST", "/echo", big, {"Content-Type": "application/octet-stream"})
print(f"POST /echo 1 MiB: {resp.status} {resp.getheader('Content-Type')} len={len(data)} same={data == big}")

resp, data = ask("GET", "/stream?n=2000")
lines = b"".join(b"line %d\n" % i for i in range(1, 2001))
print(f"GET /stream: {resp.status} {resp.getheader('Transfer-Encoding')} "
      f"{resp.getheader('Content-Length')} same={data == lines}")

resp, data = ask("OPTIONS", "/items/blob")
show("OPTIONS /items/blob", resp, data, "Allow")

resp, data = ask("DELETE", "/items/blob")
show("DELETE /items/blob", resp, data)

resp, data = ask("GET", "/items/blob")
show("GET /items/blob", resp, data)

# The router's refusal: the path is served, not for this method.
resp, data = ask("POST", "/items/blob", b"x")
show("POST /items/blob", resp, data, "Allow", body=False)

kept = ports[:-1]
print(f"one connection for {len(kept)} requests: {len(set(kept)) == 1 and None not in kept}")
conn.close()
