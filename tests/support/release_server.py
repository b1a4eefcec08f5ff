#!/usr/bin/python3
"""A local HTTPS server standing in for yt-dlp's release host in the tests.

Serves the files under ROOT with the certificate and key given, on an
ephemeral 127.0.0.1 port that it prints as one line on standard output. Before
each answer it reads ROOT/.behaviour.json, a map from request paths to what to
do instead of answering plainly: "stall" (say nothing), "truncate" (announce
the whole body, send half, close), "drip" (announce the whole body, send a
byte every 200 ms for 30 s, close) or a number (answer with that status).
Every request path is appended to ROOT/.requests, one per line.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

root, certificate, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split('?', 1)[0]
        with lock:
            with open(os.path.join(root, '.requests'), 'a') as log:
                log.write(path + '\n')
        try:
            with open(os.path.join(root, '.behaviour.json')) as f:
                behaviour = json.load(f).get(path)
        except (OSError, ValueError):
            behaviour = None
        if behaviour == 'stall':
            time.sleep(600)
            return
        if isinstance(behaviour, int):
            self.send_response(behaviour)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        local = os.path.normpath(os.path.join(root, path.lstrip('/')))
        if not local.startswith(root + os.sep) or not os.path.isfile(local):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(local, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        if behaviour == 'drip':
            for i in range(min(150, len(body))):
                self.wfile.write(body[i:i + 1])
                time.sleep(0.2)
            self.close_connection = True
            return
        if behaviour == 'truncate':
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
