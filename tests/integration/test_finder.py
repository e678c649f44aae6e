"""Tones heard with no tone set, from the running program: one program start, one recording
with an unknown QC2 pair, an unknown long tone and a known page whose A tone is 30 % short (of
2 s: a tone 30 % short of 1 s can still span the blocks the detector needs, and is detected).
Each gives one console line with its frequencies and lengths, and an entry in the page journal
with a clip of its audio that the web server serves."""

import io
import json
import os
import re
import sqlite3
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
PAIR = re.compile(r"tones heard with no tone set: A ([\d.]+) Hz ([\d.]+) s, B ([\d.]+) Hz "
                  r"([\d.]+) s(?: - nearest tone set (.+?): (.+))?$")
LONG = re.compile(r"tones heard with no tone set: long tone ([\d.]+) Hz ([\d.]+) s"
                  r"(?: - nearest tone set (.+?): (.+))?$")


class Finder(unittest.TestCase):
    def setUp(self):
        self.audio = h.PrivateAudio("finder").start()
        self.media = tempfile.mkdtemp(prefix="halvane-finder-")
        self.apps = []

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        reports = h.stop_apps(self.apps, failed)
        self.audio.stop()
        h.shutil.rmtree(self.media, ignore_errors=True)
        self.assertEqual(reports, [], "sanitizer reports on standard error")

    def test_unknown_pair_long_tone_and_a_short_a_tone_give_one_line_and_one_clip_each(self):
        tones = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "2.0", "btonelength": "1.0", "record_seconds": "2",
                           "release_time": "0"}}
        port = h.free_port()
        app = h.StampedHalvane(BINARY, config={"gui_remote_access_port": str(port)}, tones=tones,
                               env=self.audio.env()).start()
        self.apps.append(app)
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        wav = os.path.join(self.media, "heard.wav")
        h.page_wav(wav, [(None, 0.5), (1200.3, 1.0), (1530.7, 3.0), (None, 2.0),
                         (1800.0, 2.5), (None, 2.0),
                         (853.2, 1.4), (1083.1, 1.0), (None, 2.0)])
        h.feed(wav)
        self.assertTrue(app.wait_for("tones heard with no tone set", 20, count=3), app.dump())

        lines = [l for l in app.output() if "tones heard with no tone set" in l]
        self.assertEqual(len(lines), 3, lines)
        pairs = [PAIR.search(l) for l in lines if PAIR.search(l)]
        longs = [LONG.search(l) for l in lines if LONG.search(l)]
        self.assertEqual((len(pairs), len(longs)), (2, 1), lines)

        def near(measured, wanted, within):
            self.assertLessEqual(abs(float(measured) - wanted), within, lines)

        unknown, short = pairs
        for group, wanted in zip(unknown.groups()[:4], (1200.3, 1.0, 1530.7, 3.0)):
            near(group, wanted, wanted * 0.005 if wanted > 100 else 0.2)
        self.assertIsNone(unknown.group(5), lines)
        near(longs[0].group(1), 1800.0, 9.0)
        near(longs[0].group(2), 2.5, 0.2)
        self.assertIsNone(longs[0].group(3), lines)
        for group, wanted in zip(short.groups()[:4], (853.2, 1.4, 1083.1, 1.0)):
            near(group, wanted, wanted * 0.005 if wanted > 100 else 0.2)
        self.assertEqual(short.group(5), "Engine 5", lines)
        self.assertRegex(short.group(6), r"^A tone 1\.[2-6] s, needs 2\.0 s$")
        self.assertEqual(app.count("Tone Set Found"), 0, app.dump())

        # The same three in the page journal, for the Heard page, each with its audio.
        db = sqlite3.connect(os.path.join(app.dir, "halvane.db"))
        try:
            entries = db.execute("SELECT line, tones, nearest, clip FROM heard "
                                 "ORDER BY heard_time").fetchall()
        finally:
            db.close()
        self.assertEqual([e[0] for e in entries], [l[l.index("tones heard"):] for l in lines])
        self.assertEqual([len(json.loads(e[1])) for e in entries], [2, 1, 2])
        self.assertEqual(entries[2][2], "Engine 5")
        self.assertFalse(os.path.exists(os.path.join(app.dir, "heard.log")))

        # 1 s before the first tone to 0.5 s after the last, widened to whole blocks.
        for (line, tones, _, clip), seconds in zip(entries, (4.0, 2.5, 2.4)):
            self.assertRegex(clip, r"^heard-\d{8}-\d{6}(-\d+)?\.wav$")
            with urllib.request.urlopen("http://127.0.0.1:%d/heard/%s" % (port, clip),
                                        timeout=5) as r:
                self.assertEqual(r.headers.get_content_type(), "audio/wav")
                body = r.read()
            with wave.open(io.BytesIO(body)) as w:
                self.assertEqual((w.getframerate(), w.getnchannels()), (11025, 1))
                length = w.getnframes() / w.getframerate()
            self.assertGreaterEqual(length, seconds + 1.5 - 0.3, line)
            self.assertLessEqual(length, seconds + 1.5 + 0.6, line)
        # Plain names in the clips folder only.
        for name in ("..%2Fhalvane.db", ".hidden.wav", "sub%2Fx.wav"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen("http://127.0.0.1:%d/heard/%s" % (port, name), timeout=5)
            self.assertEqual(refused.exception.code, 404, name)

if __name__ == "__main__":
    unittest.main()
