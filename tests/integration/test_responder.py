"""The running program against a scripted HTTPS stand-in for the responder service
(tests/responder/service_server.py) whose certificate comes from the test CA in the system
trust store: the start-up tone sync, the pre-alert beside the recording and the audio alert after
it, retried after a refusal; a service that trickles, answers late or never answers costs no
page."""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
SERVICE_SERVER = os.path.join(h.ROOT, "tests", "responder", "service_server.py")
CERTS = "/var/lib/halvane-test-certs"
SECRET = "Secret22LettersDigits9"
KEY = "station-key-5"
DONE = "RETURNING AND REMOVING STUFF HERE"
REMOTE_ORIGIN = ("; Written from a remote tone source: its commands run only with "
                 "allow_remote_commands = 1")


class ServiceServer:
    def __init__(self, script):
        subprocess.run([os.path.join(h.ROOT, "scripts", "test-certs"), CERTS], check=True,
                       stdout=subprocess.DEVNULL)
        self.dir = tempfile.mkdtemp(prefix="halvane-service-")
        self.script = os.path.join(self.dir, "script.json")
        with open(self.script, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen(
            [h.SYSTEM_PYTHON, SERVICE_SERVER, "--port", "0", "--cert",
             os.path.join(CERTS, "server.crt"), "--key", os.path.join(CERTS, "server.key"),
             "--outdir", os.path.join(self.dir, "requests"), "--script", self.script],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            self.cleanup()
            raise RuntimeError("the service test server did not start")
        self.url = "https://localhost:%s/graphql" % line[1]

    def env(self):
        return {"HALVANE_SERVICE_URL": self.url, "HALVANE_SERVICE_SECRET": SECRET}

    def requests(self):
        folder = os.path.join(self.dir, "requests")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".json")) \
            if os.path.isdir(folder) else []
        records = []
        for n in names:
            with open(os.path.join(folder, n)) as f:
                record = json.load(f)
            record["query"] = json.loads(record["body"])["query"]
            record["headers"] = {k.lower(): v for k, v in record["headers"]}
            records.append(record)
        return records

    def wait_for(self, count, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.requests()) < count:
            time.sleep(0.1)
        return len(self.requests()) >= count

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        h.shutil.rmtree(self.dir, ignore_errors=True)


def pager_group(**keys):
    group = {"_id": "grp-1", "subscriberId": "sub-1", "name": "Engine 5", "type": "ab tone",
             "atone": 853.2, "atonelength": 0.8, "btone": 1083.1, "btonelength": 0.8,
             "gaplength": 0, "longtone": None, "longtonelength": None, "tone_tolerance": 0.02,
             "release_time": 1, "record_seconds": 4, "playback_during_record": 0,
             "ignore_after": 0, "record_delay": 0, "post_email_command": "",
             "alert_command": "", "createDate": "2026-01-01"}
    group.update(keys)
    return group


def sync_reply(groups, polling="3600"):
    return {"json": {"data": {"getMutualPagerGroupsList": groups,
                              "getHLVSetting": {"keySetting": "pollingSeconds",
                                                "keyValue": polling}}}}


class Responder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("responder").start()
        cls.media = tempfile.mkdtemp(prefix="halvane-responder-")
        speech = os.path.join(cls.media, "speech.wav")
        h.speech_wav(speech, "Engine 5 respond to a fire alarm at 100 Main Street")
        cls.page = os.path.join(cls.media, "page.wav")
        h.page_wav(cls.page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), speech, (None, 3.0)])

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()
        h.shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.apps = []
        self.servers = []

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        reports = h.stop_apps(self.apps, failed)
        for server in self.servers:
            server.cleanup()
        self.assertEqual(reports, [], "sanitizer reports on standard error")

    def start(self, script, tones, config=None, url=None):
        server = ServiceServer(script)
        self.servers.append(server)
        env = self.audio.env()
        env.update(server.env())
        if url:
            env["HALVANE_SERVICE_URL"] = url
        settings = {"vantry_api_key": KEY}
        settings.update(config or {})
        app = h.StampedHalvane(BINARY, config=settings, tones=tones, env=env).start()
        self.apps.append(app)
        return server, app

    def assert_secrets_kept(self, app):
        text = "\n".join(app.output())
        logs = os.path.join(app.dir, "logfiles")
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        self.assertNotIn(SECRET, text)
        self.assertNotIn(KEY, text)

    def test_synced_tone_set_is_heard_with_prealert_and_audio_alert_retried(self):
        # The local tone file holds another tone set; the service's replaces it.
        old = {"Tone1": {"description": "Old", "atone": "500", "btone": "700"}}
        refused = {"json": {"errors": [{"message": "not ready"}]}}
        accepted = {"json": {"data": {"addAlert": {"_id": "pre-1"}}}}
        server, app = self.start(
            [sync_reply([pager_group()]), accepted, refused, accepted], old)
        self.assertTrue(app.wait_for("succesfully updated tone info from Vantry", 20), app.dump())
        # Once for the local file at start-up, once for the file the sync wrote.
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20, count=2),
                        app.dump())
        with open(os.path.join(app.dir, "tones.cfg")) as f:
            synced = f.read()
        self.assertTrue(synced.startswith(REMOTE_ORIGIN + "\n[Tone1]\natone = 853.2\n"
                                          "atonelength = 0.8\n"), synced)
        self.assertIn("description = Engine 5\nvantry_tone_id = grp-1\n", synced)
        self.assertNotIn("Old", synced)

        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        self.assertTrue(server.wait_for(4, 40), server.requests())
        self.assertTrue(app.wait_for("succesfully sent Vantry audio alert", 10), app.dump())
        requests = server.requests()
        self.assertEqual(len(requests), 4, requests)
        for r in requests:
            self.assertEqual(r["headers"]["secretkey"], SECRET)
            self.assertEqual(r["headers"]["authorization"], "HLVApiKey " + KEY)
            self.assertEqual(r["headers"]["content-type"], "application/json")
        self.assertTrue(requests[0]["query"].startswith("query {getMutualPagerGroupsList {"))

        times = h.alert_times(app, "Engine 5")
        self.assertEqual(len(times), 1, app.dump())
        service_time = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(times[0]))
        self.assertEqual(requests[1]["query"],
                         'mutation {addAlert(hlvReceivedDate: "%s", pagerGroup: ["grp-1"])'
                         '{_id textAlert pagerGroup subscriberId}}' % service_time)
        # The pre-alert goes out while the page is recorded.
        self.assertLess(requests[1]["time"], app.line_time("Done recording Engine 5"))

        mp3s = [n for n in os.listdir(os.path.join(app.dir, "audio")) if n.endswith(".mp3")]
        self.assertEqual(len(mp3s), 1, mp3s)
        with open(os.path.join(app.dir, "audio", mp3s[0]), "rb") as f:
            mp3 = base64.b64encode(f.read()).decode()
        expected = ('mutation {addAlert(_id: "pre-1", hlvReceivedDate: "%s", pagerGroup: '
                    '["grp-1"],audio: "%s"){_id textAlert pagerGroup audioUrl subscriberId}}'
                    % (service_time, mp3))
        self.assertEqual(requests[2]["query"], expected)
        self.assertEqual(requests[3]["query"], expected)
        # The service refused the first audio alert: the second follows 10 seconds later.
        self.assertGreaterEqual(requests[3]["time"] - requests[2]["time"], 10.0)
        self.assertLess(requests[3]["time"] - requests[2]["time"], 15.0)
        self.assertEqual(app.count("Vantry audio alert failed, retry attempt 1 in 10 seconds"), 1)
        self.assert_secrets_kept(app)

    def test_failed_start_up_sync_keeps_the_local_tone_file(self):
        """A service answering 500 at start-up: the tone sets of the existing tones.cfg load,
        then the sync's error line, "0" and the trace, and the file stays."""
        local = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "0.8", "btonelength": "0.8"}}
        server, app = self.start([{"status": 500, "body": "down"}], local)
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        self.assertTrue(app.wait_for("error while updating tone info from Vantry", 20),
                        app.dump())
        out = app.output()
        error = out.index("error while updating tone info from Vantry")
        self.assertEqual(out[error + 1], "0")
        self.assertEqual(out[error + 2], "Traceback (vantry_updatetones):")
        self.assertIn("Query failed to run by returning code of 500. query {", "\n".join(out))
        with open(os.path.join(app.dir, "tones.cfg")) as f:
            self.assertIn("description = Engine 5", f.read())
        # The tone set of the local file is heard; without a service tone id there is no
        # pre-alert and no audio alert.
        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        self.assertEqual(len(h.alert_times(app, "Engine 5")), 1, app.dump())
        self.assertEqual(len(server.requests()), 1, server.requests())
        self.assert_secrets_kept(app)

    def test_service_commands_polling_zero_and_an_empty_sync(self):
        """The service's commands are not run without allow_remote_commands; a pollingSeconds
        of 0 gives a reload every 0.1 minute, not five a second; a later sync without a group
        keeps the tone set, which is still heard."""
        group = pager_group(**{"_id": "", "alert_command": "echo alert [d] >> cmd.log",
                               "post_email_command": "echo post [d] >> cmd.log"})
        server, app = self.start([sync_reply([group], polling="0"),
                                  sync_reply([], polling="0")], {})
        self.assertTrue(app.wait_for("succesfully updated tone info from Vantry", 20), app.dump())
        self.assertGreaterEqual(app.count("update_interval 0.0 from the service's pollingSeconds "
                                          "is below 0.1 minute - raised to 0.1"), 1, app.dump())
        empty = ("the service returned no pager group - tones.cfg and the tone sets in use are "
                 "kept")
        self.assertTrue(app.wait_for(empty, 30), app.dump())
        # One sync every 6 seconds, not one per main-loop cycle.
        time.sleep(3)
        self.assertLessEqual(len(server.requests()), 4, app.dump())
        with open(os.path.join(app.dir, "tones.cfg")) as f:
            kept = f.read()
        self.assertTrue(kept.startswith(REMOTE_ORIGIN + "\n"), kept)
        self.assertIn("description = Engine 5", kept)

        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        self.assertEqual(len(h.alert_times(app, "Engine 5")), 1, app.dump())
        why = (" of tone set Engine 5 not run: it came from a remote tone source and "
               "allow_remote_commands is not 1 in config.cfg")
        self.assertTrue(app.wait_for("post_email_command" + why, 20), app.dump())
        self.assertGreaterEqual(app.count("alert_command" + why), 1, app.dump())
        self.assertFalse(os.path.exists(os.path.join(app.dir, "cmd.log")))
        self.assert_secrets_kept(app)

    def test_trickling_or_late_prealert_costs_nothing_of_the_page(self):
        """The first page's pre-alert trickles its reply a byte every 10 s, the second's answers
        after 35 s: each page is recorded with its voice and e-mailed at once, and the tone set
        is heard again after the first."""
        smtp = h.SmtpServer()
        self.addCleanup(smtp.cleanup)
        local = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "0.8", "btonelength": "0.8", "record_seconds": "4",
                           "release_time": "1", "ignore_after": "0",
                           "vantry_tone_id": "grp-1", "mp3_emails": "mp3@test.invalid"}}
        accepted = {"json": {"data": {"addAlert": {"_id": "pre-1"}}}}
        # The start-up sync fails, so the local tone set (with e-mail lists) stays.
        script = [{"status": 500, "body": "down"}, dict(accepted, trickle=10),
                  dict(accepted, delay=35), accepted]
        server, app = self.start(script, local, config=smtp.config())
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        self.assertTrue(app.wait_for("error while updating tone info from Vantry", 20),
                        app.dump())
        media = tempfile.mkdtemp(prefix="halvane-voice-")
        self.addCleanup(h.shutil.rmtree, media, True)
        for n in (1, 2):
            h.feed(self.page)
            self.assertTrue(app.wait_for(DONE, 30, count=n), app.dump())
            self.assertTrue(smtp.wait_for(n, 20), app.dump())
            self.assertTrue(server.wait_for(n + 1, 10), server.requests())
            self.assertTrue(server.requests()[n]["query"].startswith("mutation {addAlert(hlv"))
            mail = smtp.to("mp3@test.invalid")[n - 1]
            path = mail.save_attachment(media)
            # The spoken message is in the recording: it started while the speech played.
            self.assertGreater(max_volume(path), -30.0, path)
        self.assertEqual(len(h.alert_times(app, "Engine 5")), 2, app.dump())

    def test_black_holed_service_at_start_up_loads_the_local_tone_sets_at_once(self):
        """A service that takes the connection and never says a word: the local tone sets are
        loaded at once and a page is heard while the start-up sync still waits."""
        hole = socket.socket()
        hole.bind(("127.0.0.1", 0))
        hole.listen(8)  # never accepted: the TLS handshake gets no answer
        self.addCleanup(hole.close)
        local = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "0.8", "btonelength": "0.8", "record_seconds": "4"}}
        url = "https://localhost:%d/graphql" % hole.getsockname()[1]
        _, app = self.start([], local, url=url)
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 10), app.dump())
        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 30), app.dump())
        self.assertEqual(len(h.alert_times(app, "Engine 5")), 1, app.dump())
        # The sync gave up by itself and left the local tone file.
        self.assertTrue(app.wait_for("error while updating tone info from Vantry", 40),
                        app.dump())
        with open(os.path.join(app.dir, "tones.cfg")) as f:
            self.assertIn("description = Engine 5", f.read())


def max_volume(path):
    """The loudest sample of an audio file in dB below full scale (ffmpeg's volumedetect)."""
    result = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-af",
                             "volumedetect", "-f", "null", "-"],
                            capture_output=True, text=True, check=True)
    match = re.search(r"max_volume: (-?[0-9.inf]+) dB", result.stderr)
    return float(match.group(1)) if match else float("-inf")


if __name__ == "__main__":
    unittest.main()
