"""Tones heard with no tone set, from the running program: one program start, one recording
with an unknown QC2 pair, an unknown long tone and a known page whose A tone is 30 % short (of
2 s: a tone 30 % short of 1 s can still span the blocks the detector needs, and is detected).
Each gives one console line with its frequencies and lengths, and an entry in heard.log."""

import json
import os
import re
import sys
import tempfile
import unittest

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

    def test_unknown_pair_long_tone_and_a_short_a_tone_give_one_line_each(self):
        tones = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "2.0", "btonelength": "1.0", "record_seconds": "2",
                           "release_time": "0"}}
        app = h.StampedHalvane(BINARY, tones=tones, env=self.audio.env()).start()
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

        # The same three in heard.log, for the Heard page.
        with open(os.path.join(app.dir, "heard.log")) as f:
            entries = [json.loads(l) for l in f]
        self.assertEqual([e["line"] for e in entries], [l[l.index("tones heard"):] for l in lines])
        self.assertEqual([len(e["tones"]) for e in entries], [2, 1, 2])
        self.assertEqual(entries[2]["nearest"], "Engine 5")


if __name__ == "__main__":
    unittest.main()
