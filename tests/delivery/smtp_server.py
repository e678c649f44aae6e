#!/usr/bin/python3
"""A real SMTP server for the e-mail tests, built on Debian's python3-aiosmtpd.

Listens on 127.0.0.1 only. Modes:
  plain               plain connection; STARTTLS offered (when a certificate is given) but not
                      required; AUTH allowed without TLS
  plain-no-starttls   plain connection, no STARTTLS offered; AUTH allowed without TLS
  starttls            STARTTLS offered and required before anything else (and before AUTH)
  ssl                 implicit TLS from the first byte

AUTH PLAIN and LOGIN (or only the mechanism named by --auth-mechanism) accept the configured
user and password. Chosen recipients are refused with 550. Every accepted message is stored in
the output directory as one JSON file (written to a temporary name and renamed), holding the
envelope, the session facts, the raw data and the message as Python's email parser reads it. Prints "READY <port>" once listening.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_message(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "disposition": part.get("Content-Disposition"),
            "disposition_kind": part.get_content_disposition(),
            "filename": part.get_filename(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "payload_b64": base64.b64encode(payload).decode("ascii"),
        })
    return {
        "headers": [[name, str(value)] for name, value in message.items()],
        "content_type": message.get_content_type(),
        "defects": [str(d) for d in message.defects],
        "parts": parts,
    }


class Handler:
    def __init__(self, outdir, refuse):
        self.outdir = outdir
        self.refuse = {a.lower() for a in refuse}
        self.counter = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refuse:
            return "550 5.1.1 recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "authenticated": bool(session.authenticated),
            "auth_user": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "ehlo": session.host_name,
            "peer_port": session.peer[1] if session.peer else None,
            "data_b64": base64.b64encode(data).decode("ascii"),
            "message": parse_message(data),
        }
        number = next(self.counter)
        name = os.path.join(self.outdir, "msg-%05d.json" % number)
        temp = name + ".tmp"
        with open(temp, "w", encoding="utf-8") as out:
            json.dump(record, out)
        os.rename(temp, name)
        return "250 Message accepted"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode("utf-8")
              and auth_data.password == password.encode("utf-8"))
        # handled=False lets aiosmtpd send the 235 or 535 reply itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return authenticate


def tls_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def serve(args):
    loop = asyncio.get_running_loop()
    handler = Handler(args.outdir, args.refuse)
    context = tls_context(args.cert, args.key) if args.cert else None
    excluded = [m for m in ("PLAIN", "LOGIN") if args.auth_mechanism not in (None, m)]

    def factory():
        kwargs = dict(
            hostname="smtp.test",
            authenticator=make_authenticator(args.user, args.password),
            auth_required=args.auth_required,
            auth_exclude_mechanism=excluded,
            loop=loop,
        )
        if args.mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)
        elif args.mode == "plain":
            kwargs.update(tls_context=context, require_starttls=False, auth_require_tls=False)
        else:
            # plain-no-starttls: nothing to upgrade to; ssl: TLS from the start.
            kwargs.update(auth_require_tls=False)
        return SMTP(handler, **kwargs)

    server = await loop.create_server(
        factory, host="127.0.0.1", port=args.port,
        ssl=context if args.mode == "ssl" else None, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=["plain", "plain-no-starttls", "starttls", "ssl"],
                        default="plain")
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--auth-required", action="store_true")
    parser.add_argument("--auth-mechanism", choices=["PLAIN", "LOGIN"])
    parser.add_argument("--refuse", action="append", default=[])
    args = parser.parse_args()
    if args.mode in ("starttls", "ssl") and not (args.cert and args.key):
        parser.error("--cert and --key are needed for TLS modes")
    os.makedirs(args.outdir, exist_ok=True)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
