"""/health and /metrics on the real program: healthy while it listens, 503 once the audio
server is killed, healthy again after the server returns; the metrics parse as the Prometheus
text format and count a detected page and its e-mail. The test has an audio device of its own.
"""

import json
import os
import socket
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]

TONES = {"Longtone1": {"description": "Watch Page", "longtone": "1500", "longtonelength": "2",
                       "record_seconds": "1", "release_time": "0",
                       "text_emails": "crew@test.invalid", "text_email_send": "before record"}}



class Watch(h.PrivateAudioCase, unittest.TestCase):
    AUDIO_NAME = "watch"

    def get(self, path):
        """(status, body); (None, None) while the server does not answer."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path),
                                        timeout=2) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return None, None

    def health_becomes(self, status, timeout):
        deadline = time.time() + timeout
        body = None
        while time.time() < deadline:
            got, body = self.get("/health")
            if got == status:
                return json.loads(body)
            time.sleep(0.2)
        self.fail("/health did not become %d in %d s (last: %s)\n%s" %
                  (status, timeout, body, self.app.dump()))

    def test_health_follows_the_audio_server_and_metrics_count_a_page(self):
        self.port = h.free_port()
        config = dict(self.smtp.config())
        config["gui_remote_access_port"] = str(self.port)
        self.app = h.StampedHalvane(BINARY, config=config, tones=TONES,
                                    env=self.audio.env()).start()
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 20),
                        self.app.dump())

        listening = self.health_becomes(200, 15)
        self.assertTrue(listening["capture"]["reading"], listening)
        self.assertLess(listening["capture"]["last_block_age_seconds"], 5)

        h.audio_kill_daemon()
        down = self.health_becomes(503, 12)
        self.assertFalse(down["capture"]["reading"], down)

        h.audio_start()
        self.health_becomes(200, 20)

        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.3), (1500, 2.5), (None, 1.0)])
        h.feed(page, wait_capture=20)
        self.assertTrue(self.app.wait_for("Watch Page Tone Set Found", 10), self.app.dump())
        self.assertTrue(self.smtp.wait_for(1, 20), self.app.dump())

        deadline = time.time() + 10
        while True:
            status, text = self.get("/metrics")
            self.assertEqual(status, 200, text)
            samples = h.parse_metrics(text)
            delivered = samples.get(("halvane_delivery_latency_seconds_count", ""), 0) >= 1
            if delivered or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(samples[("halvane_pages_detected_total", 'tone_set="Watch Page"')], 1)
        self.assertGreaterEqual(samples[("halvane_emails_sent_total", "")], 1)
        self.assertEqual(samples[("halvane_delivery_latency_seconds_count", "")], 1)
        self.assertEqual(samples[("halvane_delivery_latency_seconds_bucket", 'le="+Inf"')], 1)
        self.assertGreater(samples[("halvane_audio_blocks_read_total", "")], 0)
        self.assertGreater(samples[("process_start_time_seconds", "")], 1.7e9)
        # The outage is in the counters unless the program recovered by restarting itself.
        if self.app.count("restarting in place") == 0:
            self.assertGreaterEqual(samples[("halvane_audio_reopen_attempts_total", "")], 1)
            self.assertGreaterEqual(samples[("halvane_audio_read_errors_total", "")], 1)
        health = json.loads(self.get("/health")[1])
        self.assertEqual(health["pages_detected"], 1)
        self.assertTrue(health["last_delivery"]["success"], health)


if __name__ == "__main__":
    unittest.main()
