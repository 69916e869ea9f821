# A loopback report collector for the bug-report tests, on Python's own HTTP server.
#   collector.py <port-file> <log-file> <status> <body-file>
# Answers every request with <status> and the bytes of <body-file> ("-": empty) and
# appends one JSON line per request (method, path, headers, body) to <log-file>. Runs
# until its standard input closes.
import http.server
import json
import os
import sys
import threading

port_file, log_file, status, body_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
reply = b"" if body_file == "-" else open(body_file, "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()],
                                "body": body.decode("utf-8")}) + "\n")
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(reply)

    do_GET = do_PUT = do_POST


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
