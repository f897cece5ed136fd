#!/usr/bin/python3
"""HTTPS test peer on loopback for the direct client.

usage: https_server.py CERT KEY LOG
Prints the port on the first line of stdout. The first path segment picks the
answer: /200, /204, /404 (body "not here"), /503 (body "busy"), /300 (a
redirect status without Location), /302 (redirect to /204/...), /loop (a
redirect to itself), /fail3 (503 for the first three requests, then 200).
Answers without end, until the client gives up: /big (200 with a
Content-Length of 1 GiB), /chunked (200, chunked, no length), /headers (a
header line after another). /60k: 404 with a body of 60 KiB of "x".
Appends one JSON line per event to LOG: {"event":"conn"} for each accepted
TLS connection, {"event":"req",...} with method, path, headers and body.
"""
import http.server
import json
import ssl
import sys
import threading

LOCK = threading.Lock()
COUNTS = {}


def log(path, obj):
    with LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(obj) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        log(self.server.log_path, {"event": "conn"})

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        log(self.server.log_path, {"event": "req", "method": self.command, "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": body})
        seg = self.path.split("/")[1] if self.path.count("/") >= 1 else ""
        if seg in ("big", "chunked", "headers"):
            self.endless(seg)
            return
        status, text, extra = 200, "ok", {}
        if seg == "204":
            status, text = 204, ""
        elif seg == "404":
            status, text = 404, "not here"
        elif seg == "503":
            status, text = 503, "busy"
        elif seg == "300":
            status, text = 300, "choose"
        elif seg == "302":
            status, text, extra = 302, "", {"Location": "/204/api/send-message"}
        elif seg == "loop":
            status, text, extra = 302, "", {"Location": self.path}
        elif seg == "60k":
            status, text = 404, "x" * 60 * 1024
        elif seg == "fail3":
            with LOCK:
                COUNTS[seg] = COUNTS.get(seg, 0) + 1
                n = COUNTS[seg]
            if n <= 3:
                status, text = 503, "busy"
        data = text.encode()
        self.send_response(status)
        for k, v in extra.items():
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)

    def endless(self, seg):
        self.close_connection = True
        self.send_response(200)
        if seg == "big":
            self.send_header("Content-Length", str(1 << 30))
        elif seg == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        try:
            if seg == "headers":
                self.flush_headers()  # the status line goes first
                for n in range(1 << 30):
                    self.wfile.write(b"X-Filler-%d: %s\r\n" % (n, b"y" * 1000))
            self.end_headers()
            block = b"z" * 16384
            while True:
                if seg == "chunked":
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                else:
                    self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    do_POST = answer
    do_GET = answer


def main():
    cert, key, log_path = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log_path = log_path
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
