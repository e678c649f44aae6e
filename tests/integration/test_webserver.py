"""The web server of the running program under pages that misbehave: a call nested thousands
deep, a page that stops reading while large answers are due, a hundred pages at once, idle
connections that send nothing, and many quick opens and closes. Each time the main loop keeps
answering, /health answers and the process lives."""

import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]

TONES = {"Longtone1": {"description": "Web Page", "longtone": "1500", "longtonelength": "2",
                       "record_seconds": "1", "release_time": "0"}}


class Page:
    """A page on the call channel over a plain socket (a minimal WebSocket client)."""

    def __init__(self, port, name="test.html", receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.head = h.websocket_handshake(self.sock, port, page=name)
        self.open = " 101 " in self.head.split("\r\n")[0]
        if not self.open:
            try:
                while True:
                    chunk = self.sock.recv(4096)
                    if not chunk:
                        break
                    self.head += chunk.decode(errors="replace")
            except OSError:
                pass

    def send(self, text):
        data = text.encode()
        n = len(data)
        if n < 126:
            header = struct.pack(">BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack(">BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack(">BBQ", 0x81, 0x80 | 127, n)
        self.sock.sendall(header + b"\0\0\0\0" + data)  # a zero mask

    def _exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(min(n - len(data), 1 << 20))
            if not chunk:
                raise EOFError()
            data += chunk
        return bytes(data)

    def answer(self, call_id):
        """The answer to call_id (status lines and other answers are skipped)."""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(n)
            if b0 & 0x0F == 8:
                raise EOFError()
            if b0 & 0x0F != 1:
                continue
            message = json.loads(payload.decode())
            if message.get("id") == call_id:
                return message

    def call(self, call_id, name, *args):
        self.send(json.dumps({"id": call_id, "call": name, "args": list(args)}))
        return self.answer(call_id)

    def closed_by_server(self, timeout):
        """True once the server has closed the connection, within timeout seconds."""
        deadline = time.time() + timeout
        self.sock.settimeout(1)
        while time.time() < deadline:
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False

    def close(self):
        self.sock.close()


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class WebServer(unittest.TestCase):
    def setUp(self):
        self.audio = h.PrivateAudio("webserver").start()
        self.port = h.free_port()
        self.app = h.StampedHalvane(BINARY, config={"gui_remote_access_port": str(self.port)},
                                    tones=TONES, env=self.audio.env()).start()
        self.pages = []
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 20),
                        self.app.dump())
        deadline = time.time() + 15
        while self.get("/health")[0] != 200:
            self.assertLess(time.time(), deadline, "/health never answered\n" + self.app.dump())
            time.sleep(0.2)

    def tearDown(self):
        for page in self.pages:
            page.close()
        failed = bool(self._outcome.result.failures or self._outcome.result.errors)
        reports = h.stop_apps([self.app], failed)
        self.audio.stop()
        self.assertEqual(reports, [], "sanitizer reports in the program's standard error")

    def get(self, path, timeout=5):
        """(status, seconds taken); status None when no answer came within timeout."""
        start = time.time()
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path),
                                        timeout=timeout) as r:
                r.read()
                return r.status, time.time() - start
        except urllib.error.HTTPError as e:
            return e.code, time.time() - start
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return None, time.time() - start

    def page(self, *args, **kwargs):
        page = Page(self.port, *args, **kwargs)
        self.pages.append(page)
        return page

    def assert_alive(self):
        self.assertIsNone(self.app.proc.poll(), self.app.dump())
        self.assertEqual(self.get("/health")[0], 200)

    def test_a_call_nested_2000_deep_gets_an_error_and_the_program_lives(self):
        page = self.page()
        self.assertTrue(page.open, page.head)
        deep = "[" * 2000 + "]" * 2000
        page.send('{"id": 1, "call": "test_func", "args": [%s]}' % deep)
        answer = page.answer(1)
        self.assertIn("nests deeper than 64", answer.get("error", ""), answer)
        self.assertIn("result", page.call(2, "pass_freq"))
        self.assert_alive()

    def test_a_page_that_stops_reading_holds_neither_the_loop_nor_other_pages(self):
        logs = os.path.join(self.app.dir, "logfiles")
        log = max((os.path.join(logs, n) for n in os.listdir(logs) if n.startswith("log_")),
                  key=os.path.getmtime)
        with open(log, "a") as f:
            line = "0123456789 " * 9 + "\n"
            f.write(line * (15 * 1024 * 1024 // len(line)))
        stuck = self.page("stuck.html", receive_buffer=4096)
        reader = self.page("reader.html")
        self.assertTrue(stuck.open and reader.open)
        for i in range(4):
            stuck.send(json.dumps({"id": i + 1, "call": "send_log_data", "args": []}))
        # The main loop answers the reading page's calls as usual meanwhile.
        slowest = 0
        for i in range(40):
            start = time.time()
            self.assertIn("result", reader.call(100 + i, "pass_freq"))
            slowest = max(slowest, time.time() - start)
            time.sleep(0.1)
        self.assertLess(slowest, 2.0, self.app.dump())
        self.assertTrue(self.app.wait_for("GUI page stuck.html from 127.0.0.1 closed: it stopped "
                                          "reading its messages", 60), self.app.dump())
        self.assertTrue(stuck.closed_by_server(20))
        self.assertEqual(self.app.count("stalled"), 0, self.app.dump())
        # The reading page gets the whole log.
        reader.send(json.dumps({"id": 999, "call": "send_log_data", "args": []}))
        self.assertGreater(len(reader.answer(999)["result"]), 15 * 1024 * 1024 - 200)
        self.assert_alive()

    def test_a_hundred_pages_at_once_and_health_answers_and_one_more_is_refused(self):
        for i in range(100):
            page = self.page("page%d.html" % i)
            self.assertTrue(page.open, "page %d: %s" % (i, page.head))
        status, _ = self.get("/health")
        self.assertEqual(status, 200)
        self.assertEqual(self.get("/metrics")[0], 200)
        self.assertIn("result", self.pages[99].call(1, "pass_freq"))
        extra = self.page("extra.html")
        self.assertFalse(extra.open)
        self.assertIn("503", extra.head.split("\r\n")[0])
        self.assertIn("100 pages are open from 127.0.0.1", extra.head)
        self.assertTrue(self.app.wait_for("GUI page from 127.0.0.1 refused: 100 pages are open "
                                          "from 127.0.0.1, the most one computer may open", 5))
        self.assert_alive()

    def test_idle_connections_are_closed_within_seconds_and_health_answers_meanwhile(self):
        idle = []
        for _ in range(12):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=1)
            idle.append(s)
        start = time.time()
        self.assertEqual(self.get("/health")[0], 200)
        for s in idle:
            s.settimeout(max(0.1, start + 10 - time.time()))
            try:
                self.assertEqual(s.recv(1), b"")
            except socket.timeout:
                self.fail("an idle connection was still open after 10 s")
            finally:
                s.close()
        self.assertLess(time.time() - start, 10)

    def test_many_quick_opens_and_closes_do_not_grow_the_thread_count(self):
        pid = self.app.proc.pid
        before = threads(pid)
        highest = before
        for i in range(300):
            page = Page(self.port, "cycle.html")
            self.assertTrue(page.open, page.head)
            page.close()
            if i % 10 == 0:
                highest = max(highest, threads(pid))
        highest = max(highest, threads(pid))
        self.assertLess(highest - before, 30, "threads: %d before, %d at most" % (before, highest))
        self.assertTrue(self.app.wait_for("pages still open: [", 20, count=300), self.app.dump())
        self.assert_alive()


if __name__ == "__main__":
    unittest.main()
