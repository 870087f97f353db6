#!/usr/bin/env python3
"""HTTP/1.1 test server whose endpoints each script one behaviour or fault.

Listens on 127.0.0.1 on a port chosen by the system and prints "PORT <n>" on stdout.
Stops on SIGTERM or when its stdin closes (so it never outlives the test that started
it). With --tls-cert and --tls-key it speaks HTTPS.

Bodies made of "the pattern" hold byte (i % 251) at offset i, so a client can check
every byte of a large body without the server sending it twice.
"""

import argparse
import base64
import gzip
import http.server
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
from urllib.parse import parse_qs, urlsplit

PATTERN_PERIOD = 251
PATTERN_BLOCK = bytes(i % PATTERN_PERIOD for i in range(PATTERN_PERIOD * 4096))
STALL_LIMIT_SECONDS = 120


def pattern(offset, length):
    """The pattern bytes [offset, offset + length)."""
    out = bytearray()
    while length > 0:
        start = offset % PATTERN_PERIOD
        piece = PATTERN_BLOCK[start:start + min(length, len(PATTERN_BLOCK) - start)]
        out += piece
        offset += len(piece)
        length -= len(piece)
    return bytes(out)


class _LineRecorder:
    """Wraps rfile while the request head is parsed, keeping its raw lines."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    attempts = {}
    attempts_lock = threading.Lock()
    stalled = 0

    def version_string(self):
        return "peer"

    def setup(self):
        super().setup()
        self.requests_on_connection = 0

    def log_message(self, format, *args):
        pass

    def parse_request(self):
        recorder = _LineRecorder(self.rfile)
        real = self.rfile
        self.rfile = recorder
        try:
            ok = super().parse_request()
        finally:
            self.rfile = real
        self.raw_head = self.raw_requestline + b"".join(recorder.lines)
        return ok

    # Every method goes to the same router.
    def do_GET(self):
        self.route()

    do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_GET

    # -- helpers ---------------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def param(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def int_param(self, name, default=0):
        return int(self.param(name, default))

    def start(self, code, length=None, headers=(), reason=None):
        self.send_response(code, reason)
        self.send_header("X-Connection-Requests", str(self.requests_on_connection))
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def reply(self, code, body=b"", headers=()):
        self.start(code, len(body), headers)
        if self.command != "HEAD" and code not in (204, 304):
            self.wfile.write(body)

    def write_pattern(self, offset, length, piece=1 << 20):
        while length > 0:
            count = min(piece, length)
            self.wfile.write(pattern(offset, count))
            offset += count
            length -= count

    def wait_for_client_to_leave(self):
        """Holds the connection open, sending nothing, until the client closes it."""
        self.wfile.flush()
        self.connection.settimeout(STALL_LIMIT_SECONDS)
        with Handler.attempts_lock:
            Handler.stalled += 1
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        finally:
            with Handler.attempts_lock:
                Handler.stalled -= 1
        self.close_connection = True

    def ep_stalled(self):
        """How many requests are held open by the stalling endpoints right now."""
        with Handler.attempts_lock:
            count = Handler.stalled
        self.reply(200, b"%d" % count)

    def reset_connection(self):
        """Ends the connection with a TCP reset."""
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    # -- endpoints -------------------------------------------------------------

    # Endpoints that leave the request body unread.
    BODY_UNREAD = {"stall_upload", "first_only"}

    def route(self):
        self.requests_on_connection += 1
        parts = urlsplit(self.path)
        self.query = parse_qs(parts.query)
        name = parts.path.strip("/").replace("-", "_")
        self.body = b"" if name in self.BODY_UNREAD else self.read_body()
        endpoint = getattr(self, "ep_" + name, None)
        if endpoint is None:
            self.reply(404, b"no such endpoint")
        else:
            endpoint()

    def ep_fixed(self):
        size = self.int_param("size")
        self.start(self.int_param("status", 200), size)
        if self.command != "HEAD":
            self.write_pattern(0, size)

    def ep_chunked(self):
        """With cut_at, the connection closes once that many body bytes are out, mid-chunk."""
        size = self.int_param("size")
        chunk = self.int_param("chunk", 1000)
        cut_at = self.int_param("cut_at", -1)
        self.start(200, headers=[("Transfer-Encoding", "chunked")])
        offset = 0
        while offset < size:
            count = min(chunk, size - offset)
            if 0 <= cut_at < offset + count:
                self.wfile.write(b"%x\r\n" % count + pattern(offset, cut_at - offset))
                self.close_connection = True
                return
            self.wfile.write(b"%x\r\n" % count + pattern(offset, count) + b"\r\n")
            offset += count
        self.wfile.write(b"0\r\n\r\n")

    def ep_close_delimited(self):
        """A body without Content-Length or chunks: it ends when the connection closes."""
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.write_pattern(0, self.int_param("size"))
        self.close_connection = True

    def encoded(self, body, encoding):
        """The body damaged at damage_at (or its last byte) and cut to its first `cut` bytes, when asked."""
        body = bytearray(body)
        damage = self.int_param("damage_at", -1)
        if 0 <= damage < len(body):
            body[damage] ^= 0xFF
        if self.param("damage_last") and body:
            body[-1] ^= 0xFF
        cut = self.int_param("cut", -1)
        if cut >= 0:
            body = body[:cut]
        self.reply(200, bytes(body), [("Content-Encoding", encoding)])

    def ep_gzip(self):
        self.encoded(gzip.compress(pattern(0, self.int_param("size"))), "gzip")

    def ep_gzip_members(self):
        """The pattern in `members` gzip members one after another; with damage_member=k the
        checksum of member k (from 0) is wrong."""
        size = self.int_param("size")
        count = max(1, self.int_param("members", 2))
        damaged = self.int_param("damage_member", -1)
        body = bytearray()
        offset = 0
        for index in range(count):
            length = size // count + (1 if index < size % count else 0)
            member = bytearray(gzip.compress(pattern(offset, length)))
            if index == damaged:
                member[-8] ^= 0xFF
            body += member
            offset += length
        self.encoded(bytes(body), "gzip")

    def ep_deflate(self):
        """Raw deflate data, or with wrapper=zlib the zlib format that HTTP's deflate names."""
        wbits = 15 if self.param("wrapper") == "zlib" else -15
        compressor = zlib.compressobj(wbits=wbits)
        body = compressor.compress(pattern(0, self.int_param("size"))) + compressor.flush()
        self.encoded(body, "deflate")

    def ep_slow(self):
        size = self.int_param("size")
        pieces = max(1, self.int_param("pieces", 4))
        delay = self.int_param("delay_ms", 50) / 1000.0
        self.start(200, size)
        offset = 0
        for index in range(pieces):
            count = size // pieces + (1 if index < size % pieces else 0)
            self.write_pattern(offset, count)
            self.wfile.flush()
            offset += count
            if index + 1 < pieces:
                time.sleep(delay)

    def ep_stall(self):
        """Announces size bytes, sends the first `after`, then nothing."""
        self.start(200, self.int_param("size"))
        self.write_pattern(0, self.int_param("after"))
        self.wait_for_client_to_leave()

    def ep_stall_gzip(self):
        """Announces `inflated` bytes in UNCOMPRESSED-CONTENT-LENGTH, sends the first
        `after` bytes of a gzip body in one chunk, then nothing."""
        after = self.int_param("after")
        noise = bytes(random.Random(after).getrandbits(8) for _ in range(2 * after))
        self.start(200, headers=[("Transfer-Encoding", "chunked"), ("Content-Encoding", "gzip"),
                                 ("Uncompressed-Content-Length", self.param("inflated", "0"))])
        piece = gzip.compress(noise)[:after]
        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        self.wait_for_client_to_leave()

    def ep_stall_head(self):
        self.wait_for_client_to_leave()

    def ep_stall_upload(self):
        """Reads nothing of the request body, so that the client's sending stalls."""
        time.sleep(STALL_LIMIT_SECONDS)
        self.close_connection = True

    def ep_short(self):
        """Announces more than it sends, then closes the connection."""
        self.start(200, self.int_param("announce"))
        self.write_pattern(0, self.int_param("send"))
        self.close_connection = True

    def ep_redirect(self):
        hops = self.int_param("n")
        code = self.int_param("code", 302)
        if hops <= 0:
            self.reply(200, b"done")
            return
        location = "/redirect?n=%d&code=%d" % (hops - 1, code)
        self.reply(code, b"moved", [("Location", location), ("X-Hop", str(hops))])

    def ep_redirect_to(self):
        """With pad, the redirect's own body (and Content-Length) is that many bytes; with
        encoding, the redirect names that Content-Encoding for its own body."""
        body = b"moved".ljust(self.int_param("pad", 0), b".")
        headers = [("Location", self.param("location", ""))]
        if self.param("encoding") is not None:
            headers.append(("Content-Encoding", self.param("encoding")))
        self.reply(self.int_param("code", 302), body, headers)

    def ep_set_cookie(self):
        """Sets a cookie and sends the client on to `location`."""
        self.reply(302, b"moved", [("Set-Cookie", "session=peer; Path=/"), ("Location", self.param("location", "/"))])

    def ep_not_modified(self):
        self.reply(304, headers=[("ETag", '"peer"')])

    def ep_status(self):
        code = self.int_param("code", 200)
        headers = []
        if self.param("retry_after") is not None:
            headers.append(("Retry-After", self.param("retry_after")))
        self.reply(code, b"status %d" % code, headers)

    def ep_echo(self):
        """The request head exactly as received, then the request body."""
        self.reply(200, self.raw_head + self.body, [("Content-Type", "application/octet-stream")])

    def ep_auth(self):
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % (self.param("user", ""), self.param("password", ""))).encode()).decode()
        if self.headers.get("Authorization") == expected:
            self.reply(200, b"welcome")
        else:
            self.reply(401, b"who are you", [("WWW-Authenticate", 'Basic realm="peer"')])

    def ep_reset(self):
        self.reset_connection()

    def ep_reset_after(self):
        self.start(200, self.int_param("size"))
        self.write_pattern(0, self.int_param("after"))
        self.reset_connection()

    def ep_close(self):
        self.close_connection = True

    def ep_first_only(self):
        """Echoes the body of the first request on a connection. A later request on the
        same connection finds it closed as soon as its head is in (the rest is read and
        dropped), so a client that reused the connection has to send the whole request
        again on a new one. The echo comes after a body of the announced length, or after
        `wait_ms` without more bytes, so a body that never comes is answered short rather
        than awaited. X-Dropped counts the requests naming `key` that found their
        connection closed."""
        key = "first_only/" + self.param("key", "")
        with Handler.attempts_lock:
            if self.requests_on_connection > 1:
                Handler.attempts[key] = Handler.attempts.get(key, 0) + 1
            dropped = Handler.attempts.get(key, 0)
        if self.requests_on_connection > 1:
            # A reset could reach the client while it still sends, which libcurl takes as
            # a failed send rather than a connection to retry: the peer only closes its side.
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            try:
                while self.connection.recv(65536):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        length = int(self.headers.get("Content-Length") or 0)
        self.connection.settimeout(self.int_param("wait_ms", 5000) / 1000.0)
        body = b""
        try:
            while len(body) < length:
                piece = self.rfile.read1(length - len(body))
                if not piece:
                    break
                body += piece
        except OSError:
            pass
        self.connection.settimeout(None)
        self.close_connection = len(body) < length
        self.reply(200, body, [("X-Announced-Length", str(length)), ("X-Dropped", str(dropped))])

    def ep_garbage(self):
        self.wfile.write(b"this is not http\r\n\r\n")
        self.close_connection = True

    def ep_flaky(self):
        """The first `failures` requests naming `key` get `code` (and Retry-After when
        given); later ones get 200. X-Attempt counts the requests for the key."""
        key = self.param("key", "")
        with Handler.attempts_lock:
            attempt = Handler.attempts.get(key, 0) + 1
            Handler.attempts[key] = attempt
        headers = [("X-Attempt", str(attempt))]
        if attempt <= self.int_param("failures", 1):
            if self.param("retry_after") is not None:
                headers.append(("Retry-After", self.param("retry_after")))
            self.reply(self.int_param("code", 503), b"not yet", headers)
        else:
            self.reply(200, b"recovered", headers)

    def ep_request_id(self):
        """Echoes the request's X-Request-Id as told: as sent, as a list, another value or none."""
        received = self.headers.get("X-Request-Id", "")
        mode = self.param("mode", "echo")
        echoes = {"echo": [received], "list": [received + "," + received], "none": [],
                  "other": ["someone-else"], "twice": [received, "second"]}[mode]
        self.reply(200, b"ok", [("X-Request-Id", value) for value in echoes])

    RAW_RESPONSES = {
        "spaced": b"HTTP/1.1 200 Fine Thanks\r\n"
                  b"X-Spaced:   padded value  \r\n"
                  b"x-lower-case: yes\r\n"
                  b"X-Empty:\r\n"
                  b"Content-Length: 2\r\n"
                  b"\r\n"
                  b"ok",
        "lf": b"HTTP/1.1 202 Accepted\n"
              b"X-Line: lf only\n"
              b"Content-Length: 2\n"
              b"\n"
              b"ok",
        "utf8": b"HTTP/1.1 200 OK\r\n"
                b"X-Name: gr\xc3\xbc\xc3\x9fe\r\n"
                b"X-Latin: caf\xe9\r\n"
                b"Content-Length: 0\r\n"
                b"\r\n",
        "continue": b"HTTP/1.1 100 Continue\r\n"
                    b"\r\n"
                    b"HTTP/1.1 200 OK\r\n"
                    b"Content-Length: 5\r\n"
                    b"\r\n"
                    b"after",
    }

    def ep_raw(self):
        self.wfile.write(self.RAW_RESPONSES[self.param("name")])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512
    tls_context = None

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients that go away mid-response are part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    arguments = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if arguments.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.tls_cert, arguments.tls_key)
        server.tls_context = context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
