#!/usr/bin/python3
"""A release server for tests: HTTPS on 127.0.0.1 with a free port, answering from routes.json in
the folder given (re-read on every request, so a test can change the answers between checks).

Each route maps a path to {"status": N, "file": name in the folder, "redirect": address,
"stall": true (send a few bytes, then nothing), "gate": name (hold the answer until that file
exists in the folder)}. Every request's path is appended to requests.log; the port is written
to the file "port" once the server listens."""
import http.server
import json
import os
import ssl
import sys
import time

root = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        with open(os.path.join(root, "routes.json")) as routes_file:
            route = json.load(routes_file).get(self.path)
        if route is None:
            return self.answer(404, b"not found")
        if "gate" in route:
            gate = os.path.join(root, route["gate"])
            deadline = time.monotonic() + 120
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.05)
        if "redirect" in route:
            return self.answer(302, b"", [("Location", route["redirect"])])
        if route.get("stall"):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
            return
        body = b""
        if "file" in route:
            with open(os.path.join(root, route["file"]), "rb") as f:
                body = f.read()
        self.answer(route.get("status", 200), body)

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(root, "port.tmp"), "w") as port_file:
    port_file.write(str(server.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
server.serve_forever()
