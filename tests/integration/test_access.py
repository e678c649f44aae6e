"""Who may use the running program's pages and call channel: the station's own pages log in
when gui_login_local asks for it (a monitor still reads /metrics without), the exit call ends
with a status that a service manager answers with a restart, and /metrics answers through an
SSH-style tunnel whose forwarded loopback port differs from the server's. The test has an audio
device of its own."""

import base64
import json
import os
import socket
import sys
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
PASSWORD = "open sesame"
TONES = {"Tone1": {"description": "Access Page", "atone": "600", "btone": "900"}}


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def request(port, path, data=None, headers=None, host="127.0.0.1"):
    """(status, headers, body) of one request to host:port."""
    opener = urllib.request.build_opener(NoRedirect)
    req = urllib.request.Request("http://%s:%d%s" % (host, port, path), data=data,
                                 headers=headers or {})
    try:
        with opener.open(req, timeout=5) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


class Channel:
    """A minimal WebSocket client of the call channel, with the Host, Origin and cookie that a
    page on the station sends."""

    def __init__(self, port, cookie=None, path=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        extra = "Cookie: %s\r\n" % cookie if cookie else ""
        head = h.websocket_handshake(self.sock, port, host="localhost", extra=extra, path=path)
        self.accepted = " 101 " in head.split("\r\n")[0]

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        assert len(payload) < 126
        frame = bytes([0x81, 0x80 | len(payload)]) + mask
        self.sock.sendall(frame + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def receive(self):
        """The next answer to a call (pushed status lines are skipped)."""
        while True:
            opcode, payload = h.read_websocket_frame(self.sock)
            if opcode == 1:
                message = json.loads(payload.decode())
                if "id" in message:
                    return message

    def close(self):
        self.sock.close()


class Forwarder:
    """What `ssh -L <local>:localhost:<port>` does on the client's side: connections to a
    loopback port of its own are carried to the server's port."""

    def __init__(self, target):
        self.target = target
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.server.close()


class Access(unittest.TestCase):
    def setUp(self):
        self.audio = h.PrivateAudio("access").start()
        self.app = None

    def tearDown(self):
        failed = bool(self._outcome.result.failures or self._outcome.result.errors)
        reports = h.stop_apps([self.app] if self.app else [], failed)
        self.audio.stop()
        self.assertEqual(reports, [], "sanitizer reports in the program's standard error")

    def start(self, **config):
        self.port = h.free_port()
        config["gui_remote_access_port"] = str(self.port)
        self.app = h.StampedHalvane(BINARY, config=config, tones=TONES, env=self.audio.env())
        os.symlink(os.path.join(h.ROOT, "gui"), os.path.join(self.app.dir, "gui"))
        self.app.start()
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 20),
                        self.app.dump())
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        self.fail("the GUI server does not answer\n" + self.app.dump())

    def test_station_pages_log_in_when_asked_and_exit_ends_for_a_restart(self):
        self.start(gui_login_local="1",
                   gui_password=base64.b64encode(PASSWORD.encode()).decode())
        local = {"Host": "localhost:%d" % self.port}
        status, _, body = request(self.port, "/index.html", headers=local)
        self.assertEqual(status, 401, body)
        self.assertIn('name="password"', body)
        self.assertFalse(Channel(self.port).accepted, "the call channel without a login")
        self.assertFalse(Channel(self.port, path="/listen").accepted, "listening without a login")
        status, _, body = request(self.port, "/metrics", headers=local)
        self.assertEqual(status, 200, "a monitor on the station needs no login")

        status, headers, _ = request(
            self.port, "/halvane-login", headers=local,
            data=urllib.parse.urlencode({"password": PASSWORD}).encode())
        self.assertEqual(status, 303)
        cookie = headers["Set-Cookie"].split(";")[0]
        status, _, _ = request(self.port, "/index.html", headers=dict(local, Cookie=cookie))
        self.assertEqual(status, 200)

        listener = Channel(self.port, cookie, path="/listen")
        self.assertTrue(listener.accepted)
        self.assertEqual(json.loads(h.read_websocket_frame(listener.sock)[1])["rate"], 11025)
        listener.close()
        channel = Channel(self.port, cookie)
        self.assertTrue(channel.accepted)
        channel.send({"id": 1, "call": "send_version", "args": []})
        self.assertIn("result", channel.receive())
        # The exit call: settings written, then a status that Restart=on-failure restarts.
        channel.send({"id": 2, "call": "exit", "args": []})
        self.assertEqual(self.app.wait_exit(20), 75, self.app.dump())
        channel.close()

    def test_metrics_answer_through_a_forwarded_loopback_port(self):
        self.start()
        tunnel = Forwarder(self.port)
        try:
            self.assertNotEqual(tunnel.port, self.port)
            # urllib names the forwarded port in Host, as Prometheus does.
            status, _, body = request(tunnel.port, "/metrics", host="localhost")
            self.assertEqual(status, 200, body)
            self.assertIn("halvane_audio_blocks_read_total", body)
            status, _, _ = request(tunnel.port, "/health", host="localhost")
            self.assertIn(status, (200, 503))
        finally:
            tunnel.close()


if __name__ == "__main__":
    unittest.main()
