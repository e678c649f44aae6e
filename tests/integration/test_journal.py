"""The page journal and the outbox with the real program on a private audio device and the SMTP
test server: a mail server that is down for minutes, a program killed while messages wait, a
stop or a kill in the middle of a recording. Every e-mail of a page must arrive exactly once,
and ./halvane.db must tell what happened to the page and each of its deliveries."""

import os
import signal
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
READY = "Successfully retrieved local tone info"
DONE = "RETURNING AND REMOVING STUFF HERE"
RECORDING = "recording audio Engine 5"
KEPT = "not delivered - kept in the outbox"
NOTE = "The recording of this page was cut short"
MP3, AMR, TEXT = "mp3@test.invalid", "amr@test.invalid", "text@test.invalid"
# Each test whose server comes and goes has a port of its own.
PORT_OUTAGE, PORT_KILLED = 26111, 26112


def tones(record_seconds="3"):
    return {"Tone1": {
        "description": "Engine 5", "atone": "853.2", "btone": "1083.1", "atonelength": "0.8",
        "btonelength": "0.8", "record_seconds": record_seconds, "release_time": "1",
        "mp3_emails": MP3, "amr_emails": AMR, "text_emails": TEXT,
        "text_email_send": "after record", "email_body": "Page [d]"}}


def journal(app):
    """(pages, deliveries) as rows of dicts from the program's ./halvane.db."""
    db = sqlite3.connect(os.path.join(app.dir, "halvane.db"))
    db.row_factory = sqlite3.Row
    try:
        pages = [dict(r) for r in db.execute("SELECT * FROM pages ORDER BY id")]
        deliveries = [dict(r) for r in db.execute("SELECT * FROM deliveries ORDER BY id")]
    finally:
        db.close()
    return pages, deliveries


class Journal(h.MailFolder, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("journal").start()
        cls.media, (cls.page,) = h.two_tone_pages(
            "halvane-journal-", "Engine 5 respond to a fire alarm", [(853.2, 1083.1)], tail=1.0)

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()
        h.shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="halvane-journal-")
        self.mail_dir = os.path.join(self.scratch, "mail")
        os.mkdir(self.mail_dir)
        self.apps, self.servers = [], []

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        reports = h.stop_apps(self.apps, failed)
        for server in self.servers:
            server.cleanup()
        h.shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual(reports, [], "sanitizer reports on standard error")

    # ---- helpers ----

    def start(self, port, record_seconds="3", directory=None):
        """The program, in `directory` when given (a restart), else in a fresh one."""
        config = {"email_server": "127.0.0.1", "email_port": str(port),
                  "email_security": "none", "email_authentication": "0",
                  "email_user": "halvane@test.invalid", "email_from": "halvane@test.invalid"}
        app = h.StampedHalvane(BINARY, config=config, tones=tones(record_seconds),
                               env=self.audio.env())
        if directory:
            h.shutil.rmtree(app.dir)
            app.dir = directory
            app.stderr_path = os.path.join(directory, "stderr-%d.log" % len(self.apps))
        self.apps.append(app)
        app.start()
        self.assertTrue(app.wait_for(READY, 20), app.dump())
        return app

    def wait_mails(self, count, timeout):
        return h.MailFolder.wait_mails(self, count, timeout, settle=2)

    def assert_each_once(self, mails):
        """One MP3, one AMR and one text e-mail, each to its own list."""
        by_address = {}
        for mail in mails:
            for address in mail.rcpt_tos:
                by_address.setdefault(address, []).append(mail)
        self.assertEqual(sorted(by_address), [AMR, MP3, TEXT], mails)
        for address, got in by_address.items():
            self.assertEqual(len(got), 1, (address, mails))
        self.assertEqual(by_address[MP3][0].attachments()[0]["content_type"], "audio/mpeg")
        self.assertEqual(by_address[AMR][0].attachments()[0]["content_type"], "audio/amr")
        self.assertEqual(by_address[TEXT][0].attachments(), [])
        return by_address

    def assert_journal_sent(self, app, cut_short):
        pages, deliveries = journal(app)
        self.assertEqual(len(pages), 1, pages)
        self.assertEqual(pages[0]["description"], "Engine 5")
        self.assertEqual(pages[0]["stage"], "done")
        self.assertEqual(pages[0]["cut_short"], 1 if cut_short else 0)
        mails = sorted((d["kind"], d["recipients"], d["state"]) for d in deliveries
                       if d["kind"].endswith("_email"))
        self.assertEqual(mails, [("amr_email", AMR, "sent"), ("mp3_email", MP3, "sent"),
                                 ("text_email", TEXT, "sent")], deliveries)
        return deliveries

    # ---- the outbox ----

    def test_server_down_three_minutes_after_a_page_every_email_arrives_once(self):
        app = self.start(PORT_OUTAGE)
        h.feed(self.page)
        self.assertTrue(app.wait_for(KEPT, 90, count=3), app.dump())
        first_failed = app.line_time(KEPT)
        self.assertTrue(app.wait_for("outbox: mp3_email of page 1", 60), app.dump())
        time.sleep(max(0, 180 - (time.time() - first_failed)))
        self.smtp(PORT_OUTAGE)
        # Retries fall 30, 90 and 210 s after a message's first attempts failed: the server,
        # back three minutes after the first failure, takes each message at its next retry.
        by_address = self.assert_each_once(self.wait_mails(3, 150))
        self.assertNotIn(NOTE, by_address[MP3][0].text())
        self.assertTrue(app.wait_for("sent on retry", 5, count=3), app.dump())
        self.assertEqual(app.count("giving up"), 0)
        deliveries = self.assert_journal_sent(app, cut_short=False)
        for d in deliveries:
            if d["kind"].endswith("_email"):
                self.assertGreaterEqual(d["attempts"], 4, d)  # three first attempts, retries

    def test_killed_while_the_server_is_down_restart_sends_every_email_once(self):
        app = self.start(PORT_KILLED)
        h.feed(self.page)
        self.assertTrue(app.wait_for(KEPT, 90, count=3), app.dump())
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait()
        pages, deliveries = journal(app)
        self.assertEqual([d["state"] for d in deliveries if d["kind"].endswith("_email")],
                         ["pending"] * 3, deliveries)

        again = self.start(PORT_KILLED, directory=app.dir)
        # Resumed at once; the server is still down, so the first retry fails.
        self.assertTrue(again.wait_for("failed on retry", 30, count=3), again.dump())
        self.smtp(PORT_KILLED)
        # A message whose first retry came before the kill waits 120 s after the second.
        self.assert_each_once(self.wait_mails(3, 150))
        self.assert_journal_sent(again, cut_short=False)

    # ---- nothing lost on stop ----

    def test_sigterm_in_the_middle_of_a_recording_sends_it_with_a_note(self):
        server = self.smtp(0)
        app = self.start(server.port, record_seconds="20")
        h.feed(self.page)
        self.assertTrue(app.wait_for(RECORDING, 10), app.dump())
        time.sleep(8)
        stopped = time.time()
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(20), 0, app.dump())
        self.assertLess(time.time() - stopped, 16)
        by_address = self.assert_each_once(self.wait_mails(3, 10))
        self.assertIn(NOTE, by_address[MP3][0].text())
        mp3 = by_address[MP3][0].save_attachment(self.scratch)
        length = h.probe_audio(mp3)["duration"]
        self.assertGreater(length, 5, "what was recorded until the stop")
        self.assertLess(length, 15, "the recording ended at the stop")
        self.assert_journal_sent(app, cut_short=True)

    def test_kill_in_the_middle_of_a_recording_is_completed_at_the_next_start(self):
        server = self.smtp(0)
        app = self.start(server.port, record_seconds="20")
        h.feed(self.page)
        self.assertTrue(app.wait_for(RECORDING, 10), app.dump())
        time.sleep(8)
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait()
        self.assertEqual(self.mails(), [])

        again = self.start(server.port, directory=app.dir)
        self.assertTrue(again.wait_for("left unfinished by the last run", 20), again.dump())
        by_address = self.assert_each_once(self.wait_mails(3, 60))
        self.assertIn(NOTE, by_address[MP3][0].text())
        mp3 = by_address[MP3][0].save_attachment(self.scratch)
        # At most the last seconds before the kill are lost.
        self.assertGreater(h.probe_audio(mp3)["duration"], 5)
        self.assert_journal_sent(again, cut_short=True)


if __name__ == "__main__":
    unittest.main()
