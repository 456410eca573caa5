"""Clients for the Digest authentication tests, run by digest_test.cc.

  digest_clients.py urllib URL USER PASSWORD
      Fetches URL with the standard library's HTTPDigestAuthHandler and
      prints "STATUS <code>" and the body.
  digest_clients.py answers PORT USER PASSWORD REALM PATH
      Speaks raw HTTP/1.1 to 127.0.0.1:PORT with answers computed here with
      hashlib: a right one, the same one sent for another URI, one for a
      nonce that is too old, and one for the nonce of that second challenge.
      Prints one "label: status-line | WWW-Authenticate value" per request.
  digest_clients.py pty PROGRAM ARG... -- FIRST SECOND
      Runs PROGRAM on a new pseudo-terminal, types FIRST at its first
      "password: " prompt and SECOND at the next, and prints everything the
      terminal showed, then "EXIT <code>".

Every wait is bounded; nothing here runs longer than about 20 seconds.
"""
import hashlib
import os
import re
import select
import socket
import sys
import time
import urllib.error
import urllib.request


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def run_urllib(url, user, password):
    manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    manager.add_password(None, url, user, password)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
    try:
        with opener.open(url, timeout=10) as resp:
            print("STATUS", resp.status)
            sys.stdout.write(resp.read().decode("latin-1"))
    except urllib.error.HTTPError as err:
        print("STATUS", err.code)


def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode("latin-1"))
        data = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head = data.decode("latin-1").split("\r\n\r\n", 1)[0].split("\r\n")
    challenge = next((l[len("WWW-Authenticate: "):] for l in head if l.startswith("WWW-Authenticate: ")), "")
    return head[0], challenge


def answer(user, password, realm, method, uri, nonce, nc="00000001", cnonce="c0ffee11"):
    ha1 = md5(f"{user}:{realm}:{password}")
    ha2 = md5(f"{method}:{uri}")
    response = md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"')


def run_answers(port, user, password, realm, path):
    port = int(port)

    def get(label, uri, auth):
        status, challenge = exchange(port, f"GET {uri} HTTP/1.1\r\nAuthorization: {auth}\r\n\r\n")
        print(f"{label}: {status} | {challenge}")
        return challenge

    status, challenge = exchange(port, f"GET {path} HTTP/1.1\r\n\r\n")
    print(f"no credentials: {status} | {challenge}")
    nonce = re.search(r'nonce="(\d+)"', challenge).group(1)
    right = answer(user, password, realm, "GET", path, nonce)
    get("right", path, right)
    get("replayed elsewhere", path + "?other=1", right)
    old = str(int(nonce) - 3600)
    challenge = get("old nonce", path, answer(user, password, realm, "GET", path, old))
    fresh = re.search(r'nonce="(\d+)"', challenge).group(1)
    get("nonce of the new challenge", path, answer(user, password, realm, "GET", path, fresh, cnonce="2"))


def run_pty(args):
    import pty

    split = args.index("--")
    argv, typed = args[:split], args[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    shown = b""
    deadline = time.monotonic() + 15
    prompts_seen = 0
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        if prompts_seen < len(typed) and shown.lower().count(b"password: ") > prompts_seen:
            os.write(fd, typed[prompts_seen].encode() + b"\n")
            prompts_seen += 1
    code = -1
    for _ in range(100):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    sys.stdout.write(shown.decode("latin-1"))
    print("\nEXIT", code)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "urllib":
        run_urllib(*args)
    elif mode == "answers":
        run_answers(*args)
    elif mode == "pty":
        run_pty(args)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
