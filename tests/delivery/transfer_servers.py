#!/usr/bin/python3
"""Real file-transfer servers on loopback for the tests.

ftp:  a pyftpdlib server with one user whose home is --root, on --port (0: any free port).
sshd: OpenSSH's sshd on 127.0.0.1 port 22 with a test user (created here with --password and
      --root as home, removed again at the end) and the host key --hostkey.

Prints "READY <port>" once the server accepts connections and runs until SIGTERM.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time


def wait_for_port(port, limit=15.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def run_ftp(args):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.auth_failed_timeout = 0.1
    server = FTPServer(("127.0.0.1", args.port), handler)
    signal.signal(signal.SIGTERM, lambda *_: server.close_all())
    print("READY", server.address[1], flush=True)
    server.serve_forever(handle_exit=False)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def run_sshd(args):
    user = args.user
    if wait_for_port(22, limit=0.2):
        # Another sshd (the system's) would answer in place of the test server.
        print("FAILED port 22 is already in use", flush=True)
        sys.exit(1)
    subprocess.run(["userdel", "-f", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run(["useradd", "--home-dir", args.root, "--no-create-home", "--shell", "/bin/sh", user])
    run(["chpasswd"], input=f"{user}:{args.password}\n".encode())
    run(["chown", "-R", f"{user}:{user}", args.root])
    os.makedirs("/run/sshd", exist_ok=True)
    if not os.path.exists(args.hostkey):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", args.hostkey])
    config = os.path.join(args.state, "sshd_config")
    with open(config, "w") as f:
        f.write(
            f"""ListenAddress 127.0.0.1
Port 22
HostKey {args.hostkey}
PidFile {args.state}/sshd.pid
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
AllowUsers {user}
Subsystem sftp internal-sftp
LogLevel ERROR
"""
        )
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config])

    def stop(*_):
        sshd.terminate()
        try:
            sshd.wait(5)
        except subprocess.TimeoutExpired:
            sshd.kill()
        subprocess.run(["userdel", "-f", user], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    if not wait_for_port(22):
        print("FAILED sshd did not listen", flush=True)
        stop()
    print("READY 22", flush=True)
    while sshd.poll() is None:
        time.sleep(0.2)
    stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["ftp", "sshd"])
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--hostkey")
    p.add_argument("--state")
    args = p.parse_args()
    if args.kind == "ftp":
        run_ftp(args)
    else:
        run_sshd(args)


if __name__ == "__main__":
    main()
