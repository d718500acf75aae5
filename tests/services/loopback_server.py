#!/usr/bin/env python3
"""A scripted web server on 127.0.0.1 for the service tests.

  loopback_server.py ROUTES_JSON PORT_FILE LOG_FILE [CERT KEY]

ROUTES_JSON maps a path (without query) to one answer or a list of answers
given in turn (the last one repeats). An answer is an object:
  status        (default 200)
  body          text (default "")
  repeat        the body this many times (default 1)
  headers       [[name, value], ...]; "{port}" in a value is the server's port
  content_length  the Content-Length header's text instead of the body's size
                  (null: no Content-Length header at all)
  chunked       true: the body in chunked transfer coding, one chunk per repeat
                (no Content-Length)
  endless       true: the body again and again until the client hangs up
  delay         seconds to wait before answering
  hang          true: never answer
Other paths answer 404. Each request is appended to LOG_FILE as one JSON line
{"method", "path", "query", "body"} before it is answered. With CERT and KEY
the server speaks HTTPS with that certificate and key. The chosen port is
written to PORT_FILE once the server listens.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

routes_path, port_file, log_file = sys.argv[1:4]
tls = sys.argv[4:6]
with open(routes_path, encoding="utf-8") as f:
    routes = json.load(f)
served = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with lock:
            with open(log_file, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": parts.path,
                                      "query": parts.query, "body": body}) + "\n")
            script = routes.get(parts.path)
            if script is None:
                answer = {"status": 404, "body": "not here"}
            elif isinstance(script, list):
                n = served.get(parts.path, 0)
                served[parts.path] = n + 1
                answer = script[min(n, len(script) - 1)]
            else:
                answer = script
        if answer.get("hang"):
            time.sleep(3600)
        time.sleep(answer.get("delay", 0))
        chunked = answer.get("chunked", False)
        endless = answer.get("endless", False)
        piece = answer.get("body", "").encode("utf-8")
        data = piece * answer.get("repeat", 1)
        if chunked:
            # Chunked transfer coding needs HTTP/1.1; one answer per connection.
            self.protocol_version = "HTTP/1.1"
            self.close_connection = True
        self.send_response(answer.get("status", 200))
        port = str(self.server.server_address[1])
        for name, value in answer.get("headers", []):
            self.send_header(name, value.replace("{port}", port))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
        else:
            length = answer.get("content_length", str(len(data)))
            if length is not None:
                self.send_header("Content-Length", length)
        self.end_headers()
        try:
            if chunked:
                left = answer.get("repeat", 1) if piece else 0
                while endless or left > 0:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    left -= 1
                self.wfile.write(b"0\r\n\r\n")
            elif endless:
                while piece:
                    self.wfile.write(piece)
            else:
                self.wfile.write(data)
        except OSError:
            pass

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls[0], tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, port_file)
server.serve_forever()
