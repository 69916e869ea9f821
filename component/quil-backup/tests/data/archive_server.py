#!/usr/bin/env python3
"""A loopback HTTP server for the remote restore tests (python's http.server).

usage: archive_server.py ROOT PORT_FILE LOG_FILE   (runs until stdin closes)

GET /files/<rel>            the file ROOT/<rel> with its Content-Length (query ignored)
GET /chunked/<rel>          the file in chunked transfer encoding (no Content-Length)
GET /truncated/<rel>        Content-Length of the whole file, half of it sent, then closed
GET /slow/<rel>             Content-Length of the whole file, 100 bytes sent, then silence
anything else               404
Every request line (path with query) is appended to LOG_FILE.
"""
import http.server
import os
import sys
import threading
import time

root, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
stop = threading.Event()


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(log_file, "a") as f:
            f.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        parts = path.split("/", 2)
        if len(parts) < 3 or parts[1] not in ("files", "chunked", "truncated", "slow"):
            return self.fail()
        rel = parts[2]
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
            return self.fail()
        data = open(full, "rb").read()
        mode = parts[1]
        self.send_response(200)
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 4096):
                piece = data[i:i + 4096]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "files":
            self.wfile.write(data)
        elif mode == "truncated":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(data[:100])
            self.wfile.flush()
            stop.wait(30)
            self.close_connection = True

    def fail(self):
        body = b"not found"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


srv = Server(("127.0.0.1", 0), H)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Thread(target=srv.serve_forever, daemon=True).start()
sys.stdin.read()
stop.set()
