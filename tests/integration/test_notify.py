"""A real page through the notification channels of the running program: the webhook (a
receiver here that checks the signature), MQTT (a mosquitto broker and mosquitto_sub started
here) and Apprise (json:// to the same receiver), on a virtual audio device of the test's own."""

import hashlib
import hmac
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvane_harness as h  # noqa: E402
from mqtt_watch import MqttWatch  # noqa: E402

SECRET = "wh-s3cret-key"
TOKEN = "t0ken-in-url"


class Receiver:
    def __init__(self):
        self.lock = threading.Lock()
        self.posts = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                signature = self.headers.get("X-Halvane-Signature", "")
                good = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
                with owner.lock:
                    owner.posts.append({"path": self.path.split("?")[0],
                                        "type": self.headers.get("Content-Type", ""),
                                        "signed": hmac.compare_digest(signature, good),
                                        "body": body})
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def on(self, path):
        with self.lock:
            return [p for p in self.posts if p["path"] == path]


def wait(predicate, timeout=60.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


class Notify(unittest.TestCase):
    def setUp(self):
        self.audio = h.PrivateAudio("notify").start()
        self.media = tempfile.mkdtemp(prefix="halvane-notify-")
        self.receiver = Receiver()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.mqtt_port = s.getsockname()[1]
        conf = os.path.join(self.media, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nuser root\n" % self.mqtt_port)
        self.broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self.watch = MqttWatch(self.mqtt_port, "#")
        self.app = None

    def tearDown(self):
        if self.app:
            reports = h.stop_apps([self.app], failed=False)
            self.assertEqual(reports, [])
        self.watch.close()
        self.broker.terminate()
        self.broker.wait()
        self.receiver.server.shutdown()
        self.audio.stop()
        h.shutil.rmtree(self.media, ignore_errors=True)

    def test_page_reaches_webhook_mqtt_and_apprise_without_secrets_in_the_log(self):
        page = os.path.join(self.media, "page.wav")
        h.page_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), (440.0, 1.5), (None, 1.0)])
        base = "http://127.0.0.1:%d" % self.receiver.port
        cfg = {"gui_remote_access_port": str(h.free_port(28400)),
               "instance_id": "North",
               "webhook_url": base + "/hook?token=" + TOKEN, "webhook_secret": SECRET,
               "notify_urls": "json://127.0.0.1:%d/apprise?token=%s" % (self.receiver.port, TOKEN),
               "mqtt_url": "mqtt://bench:%s@127.0.0.1:%d" % (TOKEN, self.mqtt_port)}
        tones = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "0.8", "btonelength": "0.8", "record_seconds": "1",
                           "release_time": "0", "email_body": "Engine 5 respond"}}
        self.app = h.StampedHalvane(os.environ["HALVANE_BIN"],
                                    config=cfg, tones=tones, env=self.audio.env()).start()
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 30),
                        self.app.dump())
        self.assertTrue(wait(lambda: [p for _, p in self.watch.on("halvane/north/status")]
                             == ["online"], 20))
        h.feed(page)
        self.assertTrue(self.app.wait_for("Engine 5 Tone Set Found", 20), self.app.dump())

        # Webhook: detection, recording with the MP3, delivery with results; each signed.
        self.assertTrue(wait(lambda: len(self.receiver.on("/hook")) >= 3), self.app.dump())
        hooks = self.receiver.on("/hook")
        self.assertTrue(all(p["signed"] for p in hooks))
        detection = json.loads(hooks[0]["body"])
        self.assertEqual((detection["event"], detection["description"], detection["instance"],
                          detection["frequencies"]), ("page", "Engine 5", "North", "853.2/1083.1"))
        self.assertTrue(hooks[1]["type"].startswith("multipart/form-data"))
        self.assertIn(b'name="recording"; filename="Engine_5_', hooks[1]["body"])
        self.assertGreater(len(hooks[1]["body"]), 2000)  # the MP3 of one second at 32k
        delivered = json.loads(hooks[2]["body"])
        self.assertEqual(delivered["event"], "delivered")
        self.assertEqual(delivered["id"], detection["id"])
        self.assertEqual(delivered["results"]["webhook_page"], "sent")

        # MQTT: the same detection JSON on the page topic, the tone set's sensor on.
        self.assertTrue(wait(lambda: self.watch.on("halvane/north/page")))
        self.assertEqual(json.loads(self.watch.on("halvane/north/page")[0][1]), detection)
        self.assertTrue(wait(lambda: self.watch.on("halvane/north/tone/engine_5")))
        # Home Assistant: the tone set's sensor and the monitor's health.
        self.assertTrue(wait(lambda: self.watch.on(
            "homeassistant/binary_sensor/halvane_north/engine_5/config")))
        self.assertTrue(wait(lambda: self.watch.on("halvane/north/health")))
        self.assertEqual(self.watch.on("halvane/north/health")[-1][1], "OK")

        # Apprise: the detection, then the recording attached.
        self.assertTrue(wait(lambda: len(self.receiver.on("/apprise")) >= 2), self.app.dump())
        pushed = [json.loads(p["body"]) for p in self.receiver.on("/apprise")]
        self.assertEqual(pushed[0]["title"], "Engine 5 page")
        self.assertEqual(pushed[0]["message"], "Engine 5 respond")
        self.assertTrue(any(a["filename"].endswith(".mp3")
                            for p in pushed for a in p.get("attachments") or []))

        log = "\n".join(self.app.output())
        self.assertNotIn(TOKEN, log)
        self.assertNotIn(SECRET, log)


if __name__ == "__main__":
    unittest.main()
