#!/usr/bin/env python3
"""A receiver for the notification tests, on 127.0.0.1 ports of its own: plain HTTP and HTTPS
with the trusted test certificate (--certs).

Every POST is appended to --log as one JSON line: the path, whether X-Halvane-Signature holds
the HMAC-SHA256 of the body under --secret, and what the body holds (a JSON body as "json", a
multipart or urlencoded form as "fields" with each file's size and SHA-256). The first --fail
POSTs are answered 503. Prints "READY <http> <https>" when both listen.
"""
import argparse
import email.parser
import email.policy
import hashlib
import hmac
import http.server
import json
import ssl
import sys
import threading
import urllib.parse


def handler(args, counter, lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                counter[0] += 1
                failing = counter[0] <= args.fail
            if failing:
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            signature = self.headers.get("X-Halvane-Signature")
            expected = "sha256=" + hmac.new(args.secret.encode(), body, hashlib.sha256).hexdigest()
            record = {"path": self.path,
                      "signature_ok": signature is not None and hmac.compare_digest(signature, expected),
                      "signature": signature}
            kind = self.headers.get("Content-Type", "")
            if kind.startswith("application/json"):
                record["json"] = json.loads(body)
            elif kind.startswith("multipart/form-data"):
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + kind.encode() + b"\r\n\r\n" + body)
                fields = {}
                for part in message.iter_parts():
                    name = part.get_param("name", header="content-disposition")
                    data = part.get_payload(decode=True)
                    if part.get_filename():
                        fields[name] = {"filename": part.get_filename(), "size": len(data),
                                        "sha256": hashlib.sha256(data).hexdigest()}
                    else:
                        fields[name] = data.decode("utf-8", "replace")
                record["fields"] = fields
            else:
                record["fields"] = {k: v[0] for k, v in
                                    urllib.parse.parse_qs(body.decode("utf-8", "replace")).items()}
            with lock:
                with open(args.log, "a") as log:
                    log.write(json.dumps(record) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--secret", default="")
    parser.add_argument("--fail", type=int, default=0)
    args = parser.parse_args()
    counter, lock = [0], threading.Lock()
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(args, counter, lock))
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(args, counter, lock))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.certs + "/server.crt", args.certs + "/server.key")
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
