"""Faults around a page, with the real program on a private audio device: an SMTP server that
is down for the first attempts or for good, ./audio and ./logfiles that cannot be written (a
file in a directory's place, or a full file system), and a page that arrives while a tone reload waits for the alert in progress. In each case
no page may be lost and the failure must reach the console."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
DONE = "RETURNING AND REMOVING STUFF HERE"
READY = "Successfully retrieved local tone info"
CREW = "crew@test.invalid"
# Each test that needs a server on a known port (one that comes and goes) has its own.
PORT_SMTP_BACK = 26101
PORT_SMTP_DOWN = 26102
PORT_SMTP = 26103  # a server that stays up
PORT_SMTP_HUNG = 26104


smtp_config = h.smtp_config


def tone_set(description, atone, btone, **keys):
    record = {"description": description, "atone": str(atone), "btone": str(btone),
              "atonelength": "0.8", "btonelength": "0.8", "record_seconds": "3",
              "release_time": "1", "mp3_emails": CREW, "email_body": "Page [d]"}
    record.update(keys)
    return record


TONES = {"Tone1": tone_set("Engine 5", 853.2, 1083.1),
         "Tone2": tone_set("Medic 7", 1300, 1600)}


def mounted_tmpfs(path, size="64k"):
    """Mounts a small tmpfs at path (root only); False when this machine does not allow it."""
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return result.returncode == 0


def fill(directory):
    """Fills the file system of directory until a write fails for want of room."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


class Faults(h.MailFolder, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("faults").start()
        cls.media, (cls.page, cls.medic_page) = h.two_tone_pages(
            "halvane-faults-", "respond", [(853.2, 1083.1), (1300, 1600)], tail=2.0)

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()
        h.shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="halvane-faults-")
        self.apps, self.servers, self.mounts = [], [], []
        self.mail_dir = os.path.join(self.scratch, "mail")
        os.mkdir(self.mail_dir)
        self.tracking = os.path.join(self.scratch, "tones.txt")

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        for app in self.apps:
            app.stop()
        for path in reversed(self.mounts):
            subprocess.run(["umount", "-l", path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        reports = h.stop_apps(self.apps, failed)
        for server in self.servers:
            server.cleanup()
        h.shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual(reports, [], "sanitizer reports on standard error")

    # ---- helpers ----

    def start(self, config, tones=TONES, env=None, tracked=False, before_start=None):
        program_env = self.audio.env()
        program_env.update(env or {})
        app = h.StampedHalvane(BINARY, config=config, tones=tones, env=program_env)
        self.apps.append(app)  # removed by tearDown, also when before_start skips the test
        if before_start:
            before_start(app)
        if tracked:
            h.write_ini(os.path.join(app.dir, "redundant.cfg"), {"redundancy": {
                "file_access": "local", "tone_tracking_file": self.tracking,
                "redundant_delay": "0", "redundant_instance_alias": "north"}})
        app.start()
        self.assertTrue(app.wait_for(READY, 20), app.dump())
        return app

    def tracked(self):
        try:
            with open(self.tracking) as f:
                return [line.split("\t")[0] for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def log_text(self, app):
        """Everything the program's log files under ./logfiles hold."""
        directory = os.path.join(app.dir, "logfiles")
        text = ""
        for name in sorted(os.listdir(directory)):
            if name.startswith("log_"):
                with open(os.path.join(directory, name), errors="replace") as f:
                    text += f.read()
        return text

    # ---- the SMTP server ----

    def test_smtp_down_for_the_first_attempt_then_back_loses_nothing(self):
        app = self.start(smtp_config(PORT_SMTP_BACK), tracked=True)
        h.feed(self.page)
        refused = "Email not sent via 127.0.0.1 on port %d using none on attempt 1" % PORT_SMTP_BACK
        self.assertTrue(app.wait_for(refused, 30), app.dump())
        self.smtp(PORT_SMTP_BACK)
        self.assertTrue(app.wait_for(DONE, 30), app.dump())
        mails = self.wait_mails(1)
        self.assertEqual(len(mails), 1, mails)
        self.assertEqual(mails[0].rcpt_tos, [CREW])
        self.assertEqual(mails[0].attachments()[0]["content_type"], "audio/mpeg")
        self.assertEqual(self.tracked(), ["Engine 5"])
        log = self.log_text(app)
        self.assertIn(refused, log)
        self.assertIn("MP3 Group Email sent to " + CREW, log)
        self.assertNotIn("max retries exceeded", log)

    def test_smtp_down_for_good_is_logged_untracked_and_the_next_page_goes_out(self):
        # Without the outbox's retries, so that only the next page's e-mail can arrive.
        config = dict(smtp_config(PORT_SMTP_DOWN), delivery_retry_hours="0")
        app = self.start(config, tracked=True)
        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        out = app.output()
        for attempt in (1, 2, 3):
            self.assertIn("on attempt %d trying" % attempt, "\n".join(out))
        self.assertIn("max retries exceeded, failed to send email", out)
        self.assertEqual(self.tracked(), [], "no tracking line for a page that was not mailed")
        self.assertIn("max retries exceeded, failed to send email", self.log_text(app))

        # The server returns: the next page (another tone set, so no reactivation wait) is
        # detected and delivered, and only it is tracked.
        self.smtp(PORT_SMTP_DOWN)
        h.feed(self.medic_page)
        self.assertTrue(app.wait_for("Medic 7 Tone Set Found", 15), app.dump())
        self.assertTrue(app.wait_for(DONE, 40, count=2), app.dump())
        mails = self.wait_mails(1)
        self.assertEqual([m.text().strip() for m in mails], ["Page Medic 7"])
        self.assertEqual(self.tracked(), ["Medic 7"])

    def test_smtp_server_that_hangs_then_wakes_costs_one_attempt(self):
        # A stopped server still accepts connections (the kernel's backlog) but never greets:
        # the attempt must time out instead of holding the page, and the next one delivers.
        server = self.smtp(PORT_SMTP_HUNG)
        server.proc.send_signal(signal.SIGSTOP)
        try:
            app = self.start(smtp_config(PORT_SMTP_HUNG), tracked=True)
            h.feed(self.page)
            refused = "using none on attempt 1 trying again in five seconds"
            self.assertTrue(app.wait_for(refused, 45), app.dump())
        finally:
            server.proc.send_signal(signal.SIGCONT)
        self.assertTrue(app.wait_for(DONE, 30), app.dump())
        self.assertEqual(len(self.wait_mails(1)), 1)
        self.assertEqual(self.tracked(), ["Engine 5"])
        self.assertEqual(app.count("on attempt 2"), 0, app.dump())

    # ---- ./audio and ./logfiles ----

    def assert_pages_go_on(self, app):
        """Two pages while nothing can be written under ./audio and ./logfiles: both are
        detected and mailed (without a recording), and the failures are on the console."""
        h.feed(self.page)
        self.assertTrue(app.wait_for("Engine 5 Tone Set Found", 15), app.dump())
        self.assertTrue(app.wait_for(DONE, 40), app.dump())
        h.feed(self.medic_page)
        self.assertTrue(app.wait_for("Medic 7 Tone Set Found", 15), app.dump())
        self.assertTrue(app.wait_for(DONE, 40, count=2), app.dump())
        mails = self.wait_mails(2)
        self.assertEqual([m.text().split("\n")[0] for m in mails],
                         ["Page Engine 5", "Page Medic 7"])
        for mail in mails:
            self.assertEqual(mail.attachments(), [])
            self.assertIn("The recording of this page could not be made.", mail.text())
        out = "\n".join(app.output())
        self.assertRegex(out, r"Log file \./logfiles/log_\S+\.txt cannot be written: ")
        self.assertRegex(out, r"cannot (open|write|create)[^\n]*audio/Engine_5_")
        # The recording failed, so its conversion is said to have failed too.
        self.assertRegex(out, r"MP3 creation failed - Engine 5: ")
        self.assertIn("could not be made - sending the e-mail without it", out)
        self.assertIsNone(app.proc.poll(), "the program must keep running")

    def test_audio_and_logfiles_replaced_by_files_detection_goes_on(self):
        self.smtp(PORT_SMTP)
        app = self.start(smtp_config(PORT_SMTP))
        for name in ("audio", "logfiles"):
            path = os.path.join(app.dir, name)
            h.shutil.rmtree(path)
            with open(path, "w") as f:
                f.write("not a directory\n")
        self.assert_pages_go_on(app)

    def test_audio_and_logfiles_on_a_full_file_system_detection_goes_on(self):
        def mount(app):
            for name in ("audio", "logfiles"):
                path = os.path.join(app.dir, name)
                os.mkdir(path)
                if not mounted_tmpfs(path):
                    self.skipTest("no tmpfs mount allowed here (needs root)")
                self.mounts.append(path)

        self.smtp(PORT_SMTP)
        app = self.start(smtp_config(PORT_SMTP), before_start=mount)
        for path in self.mounts:
            fill(path)
        self.assert_pages_go_on(app)
        # Nothing half-written is left behind as a recording.
        self.assertEqual(sorted(os.listdir(os.path.join(app.dir, "audio"))), ["filler"])

    # ---- a tone reload that waits for the alert in progress ----

    def test_page_during_a_reload_waiting_for_the_registry_is_delivered(self):
        self.smtp(PORT_SMTP)
        tones = {"Tone1": tone_set("Engine 5", 853.2, 1083.1, record_seconds="10"),
                 "Tone2": tone_set("Medic 7", 1300, 1600)}
        config = smtp_config(PORT_SMTP)
        config["update_interval"] = "0.1"  # a timed reload every 6 seconds
        app = self.start(config, tones=tones)
        # The start-up load's own line follows the ready line; count from after it.
        self.assertTrue(app.wait_for("no alerts active - updating tone config", 10), app.dump())
        reloads = app.count("updating tone config at")
        h.feed(self.page)
        self.assertTrue(app.wait_for("Engine 5 Tone Set Found", 5), app.dump())
        # The tone file changes while Engine 5 records: the next reload waits for it.
        changed = {name: dict(record, email_body="New [d]") for name, record in tones.items()}
        h.write_ini(os.path.join(app.dir, "tones.tmp"), changed)
        os.rename(os.path.join(app.dir, "tones.tmp"), os.path.join(app.dir, "tones.cfg"))
        self.assertTrue(app.wait_for("an alert is active - waiting to update tone config", 10),
                        app.dump())
        self.assertEqual(app.count("updating tone config at"), reloads, app.dump())
        h.feed(self.medic_page)
        self.assertTrue(app.wait_for("Medic 7 Tone Set Found", 5), app.dump())
        self.assertTrue(app.wait_for("no alerts active - updating tone config", 60), app.dump())
        mails = self.wait_mails(2)
        self.assertEqual(sorted(m.text().split("\n")[0].split(" ", 1)[1] for m in mails),
                         ["Engine 5", "Medic 7"], mails)
        # The reloaded table detects again.
        h.feed(self.medic_page)
        self.assertTrue(app.wait_for("Medic 7 Tone Set Found", 10, count=2), app.dump())
        mails = self.wait_mails(3)
        self.assertEqual(mails[-1].text().split("\n")[0], "New Medic 7", mails)


if __name__ == "__main__":
    unittest.main()
