#!/usr/bin/env python3
"""A stand-in correlation service for whole-program tests: an HTTPS server on
127.0.0.1 (a free port, written to OUT.port once listening) that answers every
POST with 200 and appends one JSON line per request to OUT:
{"path": ..., "content_type": ..., "body": "<request body as text>"}.
Usage: https_sink.py CERT KEY OUT"""
import http.server
import json
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(OUT, "a") as f:
            f.write(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                                "body": body.decode("utf-8")}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write(fmt % args + "\n")


cert, key, OUT = sys.argv[1:4]
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(OUT, "a").close()
with open(OUT + ".port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(OUT + ".port.tmp", OUT + ".port")
server.serve_forever()
