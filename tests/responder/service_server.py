#!/usr/bin/env python3
"""A scripted stand-in for the responder service, over HTTPS on loopback.

Every request is recorded in OUTDIR as request-NNNN.json (method, path, headers, body), written
by rename, and answered from the script file: a JSON list of answers, the n-th request taking
the n-th answer and later requests the last one. An answer is an object with "status"
(default 200), "body" (text sent as it is) or "json" (a value sent as JSON), "delay"
(seconds before answering), "trickle" (seconds between the bytes of the body, sent one at a
time after the headers) and "hang" (true: the request is read and never answered). The script is read afresh for every request, so a test can change
it while the server runs. Prints "READY <port>" once it listens.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    lock = threading.Lock()
    counter = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            with lock:
                n = counter[0]
                counter[0] += 1
            record = {"n": n, "time": time.time(), "method": "POST", "path": self.path,
                      "headers": [[k, v] for k, v in self.headers.items()], "body": body}
            name = os.path.join(args.outdir, "request-%04d.json" % n)
            with open(name + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(name + ".tmp", name)
            with open(args.script) as f:
                script = json.load(f)
            answer = script[min(n, len(script) - 1)] if script else {}
            if answer.get("hang"):
                # Holds the connection open and silent until the client gives up.
                try:
                    while self.rfile.read(1):
                        pass
                except OSError:
                    pass
                self.close_connection = True
                return
            time.sleep(answer.get("delay", 0))
            if "json" in answer:
                data = json.dumps(answer["json"]).encode()
            else:
                data = answer.get("body", "").encode()
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            trickle = answer.get("trickle")
            if not trickle:
                self.wfile.write(data)
                return
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
            except OSError:
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
