#!/usr/bin/env python3
"""Test servers for the remote tone file, on 127.0.0.1 ports of their own.

Serves the files of --root over HTTP, over HTTPS with the trusted test certificate and over
HTTPS with an untrusted one (and at /endless a body without a length that never ends), and runs an HTTP forward proxy that appends every request line it
gets to --proxy-log before it forwards GET requests (CONNECT is refused). Prints
"READY <http> <https> <untrusted> <proxy>" when all four listen.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import urllib.request


def file_handler(root):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path != "/endless":
                return super().do_GET()
            # No Content-Length: the body ends only when the client hangs up.
            self.send_response(200)
            self.end_headers()
            chunk = b"; filler line of an endless tone file\n" * 1000
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass

    return Handler


def proxy_handler(log_path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    class Proxy(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def record(self):
            with open(log_path, "a") as log:
                log.write(self.command + " " + self.path + "\n")

        def do_GET(self):
            self.record()
            try:
                with opener.open(self.path, timeout=5) as reply:
                    body = reply.read()
                    status = reply.status
            except urllib.error.HTTPError as e:
                body, status = b"", e.code
            except Exception:
                body, status = b"", 502
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_CONNECT(self):
            self.record()
            self.send_error(403)

    return Proxy


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--proxy-log", required=True)
    args = parser.parse_args()

    def tls_server(cert):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), file_handler(args.root))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.certs, cert + ".crt"),
                                os.path.join(args.certs, cert + ".key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        return server

    ports = [
        serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), file_handler(args.root))),
        serve(tls_server("server")),
        serve(tls_server("untrusted")),
        serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), proxy_handler(args.proxy_log))),
    ]
    print("READY " + " ".join(str(p) for p in ports), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    main()
