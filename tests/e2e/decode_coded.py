#!/usr/bin/env python3
"""Decodes a coded body as a client would, with Python's own decoders.

  decode_coded.py CODING FILE [--chunked]

CODING is gzip, deflate or br; FILE holds the body as it came (its chunks
with their framing when --chunked). Writes the decoded bytes to standard
output. Exits 0 when the coded body ended, 3 when it is whole so far but
not ended (a stream's first pieces), 1 when it cannot be decoded.
"""
import sys
import zlib


def unchunk(data):
    out, at = b"", 0
    while at < len(data):
        eol = data.index(b"\r\n", at)
        size = int(data[at:eol], 16)
        if size == 0:
            break
        out += data[eol + 2:eol + 2 + size]
        at = eol + 2 + size + 2
    return out


def main():
    coding, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    if "--chunked" in sys.argv[3:]:
        data = unchunk(data)
    try:
        if coding in ("gzip", "deflate"):
            d = zlib.decompressobj(31 if coding == "gzip" else 15)
            text, ended = d.decompress(data), d.eof
        elif coding == "br":
            import brotli
            d = brotli.Decompressor()
            text = d.process(data)
            ended = d.is_finished()
        else:
            return 1
    except Exception as e:  # a body the decoder refuses
        print(e, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(text)
    return 0 if ended else 3


sys.exit(main())
