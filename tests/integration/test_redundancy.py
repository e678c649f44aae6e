"""Two instances of the real program as a redundant set - a primary and a backup with a delay,
each in its own working directory - listening to one virtual audio device and sharing the
tracking files (a local path, or an FTP server on loopback). One page is delivered once, by the
primary; with the primary stopped the backup delivers after its delay with its note, and the
heartbeat monitor mails the administrator that the primary is down."""

import base64
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "delivery", "transfer_servers.py")
DONE = "RETURNING AND REMOVING STUFF HERE"
READY = "Successfully retrieved local tone info"
FTP_PORT = 2121
USER, PASSWORD = "halvanetest", "pw-9Xq2!"
BACKUP_DELAY = 6


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TransferServer:
    """The FTP test server on FTP_PORT, or (sftp) OpenSSH's sshd on 127.0.0.1 port 22 with the
    test user, serving `root`."""

    def __init__(self, root, sftp=False):
        self.keys = None
        if sftp:
            keys = self.keys = tempfile.mkdtemp(prefix="halvane-sshd-")
            args = ["sshd", "--hostkey", os.path.join(keys, "host_key"), "--state", keys]
        else:
            args = ["ftp", "--port", str(FTP_PORT)]
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SERVERS, *args, "--root", root, "--user", USER, "--password",
             PASSWORD], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("the test server did not start: %r" % line)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        if self.keys:
            h.shutil.rmtree(self.keys, ignore_errors=True)


class Redundancy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("redundancy").start()
        cls.media = tempfile.mkdtemp(prefix="halvane-redundancy-")
        speech = os.path.join(cls.media, "speech.wav")
        h.speech_wav(speech, "respond")
        cls.page = os.path.join(cls.media, "page.wav")
        h.page_wav(cls.page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), speech, (None, 3.0)])
        # Another tone set's page: a second page of the same tone set within 60 seconds of the
        # first would count as a duplicate of it.
        cls.medic_page = os.path.join(cls.media, "medic_page.wav")
        h.page_wav(cls.medic_page, [(None, 0.5), (1300, 1.0), (1600, 1.0), speech, (None, 3.0)])

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()
        h.shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.smtp = h.SmtpServer()
        self.apps = []
        self.shared = tempfile.mkdtemp(prefix="halvane-shared-")
        self.server = None

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        reports = h.stop_apps(self.apps, failed)
        if self.server:
            self.server.stop()
        self.smtp.cleanup()
        h.shutil.rmtree(self.shared, ignore_errors=True)
        self.assertEqual(reports, [], "sanitizer reports on standard error")

    def start(self, redundant, config=None):
        common = {"atonelength": "0.8", "btonelength": "0.8", "record_seconds": "3",
                  "release_time": "1", "mp3_emails": "crew@test.invalid", "email_body": "Page [d]"}
        tones = {"Tone1": dict(common, description="Engine 5", atone="853.2", btone="1083.1"),
                 "Tone2": dict(common, description="Medic 7", atone="1300", btone="1600")}
        cfg = self.smtp.config()
        cfg.update(config or {})
        app = h.StampedHalvane(BINARY, config=cfg, tones=tones, env=self.audio.env())
        h.write_ini(os.path.join(app.dir, "redundant.cfg"), {"redundancy": redundant})
        app.start()
        self.apps.append(app)
        self.assertTrue(app.wait_for(READY, 20), app.dump())
        return app

    def crew_mails(self):
        return self.smtp.to("crew@test.invalid")

    def page_twice(self, primary, backup, backup_note):
        # One page, both instances hear it: the primary delivers, the backup finds the line.
        h.feed(self.page)
        self.assertTrue(primary.wait_for(DONE, 60), primary.dump())
        self.assertTrue(backup.wait_for(DONE, 60), backup.dump())
        self.assertTrue(backup.wait_for("found a duplicate for Engine 5", 1), backup.dump())
        time.sleep(1)
        self.assertEqual(len(self.crew_mails()), 1, self.smtp.messages())
        self.assertNotIn("Sent from", self.crew_mails()[0].text())

        # The primary stops: the next page comes from the backup, after its delay, with its note.
        primary.stop()
        h.feed(self.medic_page)
        self.assertTrue(backup.wait_for(DONE, 60, count=2), backup.dump())
        self.assertTrue(self.smtp.wait_for(2, 20), self.smtp.messages())
        mails = self.crew_mails()
        self.assertEqual(len(mails), 2, self.smtp.messages())
        self.assertIn("Page Medic 7", mails[1].text())
        self.assertIn(backup_note, mails[1].text())
        self.assertTrue(backup.wait_for("sending from backup with delay = %d" % BACKUP_DELAY, 1))

    def test_local_tracking_file_page_delivered_once_then_by_the_backup(self):
        tracking = os.path.join(self.shared, "tones.txt")
        common = {"file_access": "local", "tone_tracking_file": tracking}
        primary = self.start(dict(common, redundant_delay="0", redundant_instance_alias="north"))
        backup = self.start(dict(common, redundant_delay=str(BACKUP_DELAY)))
        self.assertIn("successfully cleared " + tracking, backup.output())
        self.page_twice(primary, backup, "Sent from HLV delay of %d seconds Halvane with delay = %d"
                        % (BACKUP_DELAY, BACKUP_DELAY))
        with open(tracking) as f:
            lines = f.read().splitlines()
        self.assertEqual([l.split("\t")[0] for l in lines], ["Engine 5", "Medic 7"])
        self.assertEqual([l.split("\t")[2] for l in lines], ["0", str(BACKUP_DELAY)])

    def test_a_blocking_local_tracking_file_never_holds_the_backups_e_mails(self):
        # A FIFO with nobody at the other end blocks whoever opens it, as a hung share would.
        tracking = os.path.join(self.shared, "tones.txt")
        backup = self.start({"file_access": "local", "tone_tracking_file": tracking,
                             "redundant_delay": str(BACKUP_DELAY)})
        self.assertIn("successfully cleared " + tracking, backup.output())
        os.remove(tracking)
        os.mkfifo(tracking)
        h.feed(self.page)
        self.assertTrue(self.smtp.wait_for(1, 60), backup.dump())
        self.assertTrue(backup.wait_for("Could not access redundant file, program will attempt to "
                                        "send emails just to be safe!", 1), backup.dump())
        self.assertTrue(backup.wait_for("could not update %s with Engine 5" % tracking, 20),
                        backup.dump())
        self.assertEqual(len(self.crew_mails()), 1, self.smtp.messages())

    def test_ftp_tracking_heartbeat_mails_that_the_primary_is_down(self):
        self.server_set(sftp=False)

    def test_sftp_tracking_heartbeat_mails_that_the_primary_is_down(self):
        self.server_set(sftp=True)

    def server_set(self, sftp):
        self.server = TransferServer(self.shared, sftp)
        common = {"file_access": "ftp", "tone_tracking_file": "tones.txt",
                  "ftp_server": "127.0.0.1", "ftp_port": "22" if sftp else str(FTP_PORT),
                  "ftp_username": USER,
                  "ftp_password": PASSWORD, "HLV_tracking_file": "hlv.txt",
                  "redundant_admin_email": "admin@test.invalid",
                  "redundant_down_alert_time": "9"}
        primary = self.start(dict(common, redundant_delay="0", redundant_instance_alias="north"))
        backup = self.start(dict(common, redundant_delay=str(BACKUP_DELAY),
                                 redundant_instance_alias="south"))
        self.assertTrue(backup.wait_for("checking hlv.txt on 127.0.0.1", 10), backup.dump())
        self.page_twice(primary, backup, "Sent from south Halvane with delay = %d" % BACKUP_DELAY)

        deadline = time.time() + 30
        while time.time() < deadline and not self.smtp.to("admin@test.invalid"):
            time.sleep(0.5)
        admin = self.smtp.to("admin@test.invalid")
        self.assertEqual(len(admin), 1, self.smtp.messages())
        self.assertEqual(admin[0].subject.strip(), "north Halvane down")
        with open(os.path.join(self.shared, "hlv.txt")) as f:
            content = f.read()
        self.assertNotIn("\n\n", content)
        self.assertRegex(content, r"north\t[0-9.]+\t1\n")
        self.assertRegex(content, r"south\t[0-9.]+\n")
        for app in (primary, backup):
            self.assertFalse(any(PASSWORD in l for l in app.output()), app.dump())
        if sftp:
            # The server's key went into the backup's host-key cache once, on its first use.
            self.assertEqual(backup.count("Connected to new host, caching its hostkey"), 1)
            with open(os.path.join(backup.dir, "logfiles", "known_hosts")) as f:
                self.assertRegex(f.read(), r"^127\.0\.0\.1 ssh-ed25519 \S+\n$")

    def test_unreachable_servers_never_hold_the_page_e_mails(self):
        port = free_port()
        redundant = {"file_access": "ftp", "tone_tracking_file": "tones.txt",
                     "ftp_server": "127.0.0.1", "ftp_port": str(port), "ftp_username": USER,
                     "ftp_password": PASSWORD, "HLV_tracking_file": "hlv.txt",
                     "redundant_admin_email": "admin@test.invalid", "redundant_delay": "0"}
        # Port 2222 means SFTP on port 22, where 127.0.0.2 has no server.
        stored = base64.b64encode(PASSWORD.encode()).decode()
        app = self.start(redundant, {"upload_ftp_server": "127.0.0.2", "upload_ftp_port": "2222",
                                     "upload_ftp_username": USER,
                                     "upload_ftp_password": stored})
        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        self.assertTrue(self.smtp.wait_for(1, 20), self.smtp.messages())
        self.assertTrue(app.wait_for("could not update tones.txt on 127.0.0.1 with Engine 5", 20),
                        app.dump())
        self.assertTrue(app.wait_for("Traceback (uploadSFTP)", 30), app.dump())
        self.assertEqual(len(self.crew_mails()), 1, self.smtp.messages())
        self.assertFalse(any(PASSWORD in l for l in app.output()), app.dump())


if __name__ == "__main__":
    unittest.main()
