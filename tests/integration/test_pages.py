"""A page heard on the audio device becomes recordings and e-mails: the running program against
a virtual audio device of its own and the SMTP test server, checked by what the server received
and what the program left in ./audio."""

import datetime
import os
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]

# Chunks of 1024 frames and release blocks of 2048 frames, at 11025 frames per second.
CHUNK = 1024 / 11025
RELEASE_BLOCK = 2048 / 11025
BODY = "Body [d] [t] [mp3] [amr] [wav]"
DONE = "RETURNING AND REMOVING STUFF HERE"  # the owning sequence left the registry normally


def expected_length(record_seconds, release_time, dropped_chunks=0):
    """Seconds of audio in a recording: the main recording plus the quiet release blocks."""
    chunks = int(11025 / 1024 * record_seconds) - dropped_chunks
    return chunks * CHUNK + release_time * 5 * RELEASE_BLOCK


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def tone_set(description, atone, btone, **keys):
    record = {"description": description, "atone": str(atone), "btone": str(btone),
              "atonelength": "0.8", "btonelength": "0.8", "record_seconds": "4",
              "release_time": "1", "email_body": BODY}
    record.update(keys)
    return record


def names(description, alert_time):
    """Bare recording file names of a page: {".mp3": ..., ".amr": ..., ".wav": ...}."""
    stem = description.replace(" ", "_") + "_" + h.file_name_time(alert_time)
    return {ext: stem + ext for ext in (".mp3", ".amr", ".wav")}


def body(description, alert_time):
    n = names(description, alert_time)
    return "Body %s %s %s %s %s" % (description, h.display_time(alert_time), n[".mp3"], n[".amr"],
                                    n[".wav"])


def subject(description, alert_time):
    return "%s Page Received at %s" % (description, h.display_time(alert_time))


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("pages").start()
        cls.media = tempfile.mkdtemp(prefix="halvane-pages-")
        speech = os.path.join(cls.media, "speech.wav")
        short = os.path.join(cls.media, "short.wav")
        medic = os.path.join(cls.media, "medic.wav")
        h.speech_wav(speech, "Engine 5 respond to a fire alarm at 100 Main Street")
        h.speech_wav(short, "Engine 5 respond")
        h.speech_wav(medic, "Medic 7 respond to 12 Oak Avenue for a fall")
        cls.page = os.path.join(cls.media, "page.wav")
        h.page_wav(cls.page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), speech, (None, 3.0)])
        # A second page a few seconds after the first, while the first is being recorded.
        cls.two_pages = os.path.join(cls.media, "two_pages.wav")
        h.page_wav(cls.two_pages, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), short, (None, 0.3),
                                   (1300, 1.0), (1600, 1.0), medic, (None, 3.0)])

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()
        h.shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.smtp = h.SmtpServer()
        self.apps = []
        self.scratch = tempfile.mkdtemp(prefix="halvane-pages-")

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        reports = h.stop_apps(self.apps, failed)
        if failed:
            print(self.smtp.messages())
        self.smtp.cleanup()
        h.shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual(reports, [], "sanitizer reports on standard error")

    # ---- helpers ----

    def run_page(self, tones, page, config=None, env=None, mails=0):
        """Starts the program, plays the page and waits until the owning sequence has left the
        registry and the server holds at least `mails` messages (plus a moment for strays)."""
        cfg = self.smtp.config()
        cfg.update(config or {})
        program_env = self.audio.env()
        program_env.update(env or {})
        app = h.StampedHalvane(BINARY, config=cfg, tones=tones, env=program_env).start()
        self.apps.append(app)
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        h.feed(page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        self.assertTrue(self.smtp.wait_for(mails, 30), self.smtp.messages())
        time.sleep(1.5)  # text e-mails run on threads of their own
        return app

    def alert_time(self, app, description):
        times = h.alert_times(app, description)
        self.assertEqual(len(times), 1, app.dump())
        return times[0]

    def only(self, address):
        mails = self.smtp.to(address)
        self.assertEqual(len(mails), 1, (address, self.smtp.messages()))
        return mails[0]

    def assert_text_mail(self, mail, description, alert_time):
        self.assertEqual(mail.subject, subject(description, alert_time))
        # A 7-bit body ends with the line end that closes its last line.
        self.assertEqual(mail.text().rstrip("\n"), body(description, alert_time))
        self.assertEqual([p["content_type"] for p in mail.parts], ["text/plain"])

    def assert_audio_mail(self, mail, description, alert_time, ext, content_type):
        """Subject, body and the attachment's name and type; returns the saved attachment."""
        self.assertEqual(mail.subject, subject(description, alert_time))
        # A 7-bit body ends with the line end that closes its last line.
        self.assertEqual(mail.text().rstrip("\n"), body(description, alert_time))
        self.assertEqual(len(mail.attachments()), 1, mail)
        part = mail.attachments()[0]
        self.assertEqual(part["content_type"], content_type)
        self.assertEqual(part["filename"], names(description, alert_time)[ext])
        directory = tempfile.mkdtemp(dir=self.scratch)
        return mail.save_attachment(directory)

    def assert_probe(self, path, codec, rate, length):
        info = h.probe_audio(path)
        self.assertEqual(info["codec"], codec, info)
        self.assertEqual(info["rate"], rate, info)
        self.assertEqual(info["channels"], 1, info)
        self.assertAlmostEqual(info["duration"], length, delta=1.0, msg=info)

    def audio_files(self, app):
        return sorted(os.listdir(os.path.join(app.dir, "audio")))

    def read(self, app, *parts):
        return slurp(os.path.join(app.dir, *parts))

    def command_log(self, app, lines):
        """cmd.log of the alert and post-e-mail commands, once it holds `lines` lines."""
        path = os.path.join(app.dir, "cmd.log")
        deadline = time.time() + 10
        text = ""
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
                if text.count("\n") >= lines:
                    break
            time.sleep(0.1)
        return text.splitlines()

    # ---- tests ----

    def test_one_page_becomes_text_mp3_and_amr_emails(self):
        tones = {"Tone1": tone_set(
            "Engine 5", 853.2, 1083.1, mp3_emails="mp3@test.invalid",
            amr_emails="amr@test.invalid", text_emails="text@test.invalid",
            alert_command='echo "alert [d] [wav] [t]" >> cmd.log',
            post_email_command='echo "post [d] [mp3] [amr] [wav] [t]" >> cmd.log')}
        app = self.run_page(tones, self.page, mails=3)
        self.assertTrue([l for l in app.output()
                         if l.startswith("Encoders: MP3 in-process (LAME ")], app.dump())
        t = self.alert_time(app, "Engine 5")
        n = names("Engine 5", t)
        length = expected_length(4, 1)
        self.assertEqual(len(self.smtp.messages()), 3, self.smtp.messages())

        # The text e-mail goes out before the recording has ended, with the default subject.
        done_recording = app.line_time("Done recording Engine 5")
        text = self.only("text@test.invalid")
        self.assert_text_mail(text, "Engine 5", t)
        self.assertLess(text.arrival, done_recording)

        mp3 = self.only("mp3@test.invalid")
        self.assertEqual(mp3.headers.get("to"), "mp3@test.invalid")
        self.assertGreater(mp3.arrival, done_recording)
        mp3_file = self.assert_audio_mail(mp3, "Engine 5", t, ".mp3", "audio/mpeg")
        self.assert_probe(mp3_file, "mp3", 11025, length)

        amr = self.only("amr@test.invalid")
        amr_file = self.assert_audio_mail(amr, "Engine 5", t, ".amr", "audio/amr")
        self.assert_probe(amr_file, "amr_nb", 8000, length)

        # The recordings stay in ./audio under the page's name; the WAV file is deleted.
        self.assertEqual(self.audio_files(app), sorted([n[".mp3"], n[".amr"]]))
        self.assertEqual(self.read(app, "audio", n[".mp3"]), slurp(mp3_file))
        self.assertEqual(self.read(app, "audio", n[".amr"]), slurp(amr_file))
        self.assertIn("./audio/" + n[".wav"], app.output())

        display = h.display_time(t)
        self.assertEqual(sorted(self.command_log(app, 2)), sorted([
            "alert Engine 5 ./audio/%s %s" % (n[".wav"], display),
            "post Engine 5 ./audio/%s ./audio/%s ./audio/%s %s" % (n[".mp3"], n[".amr"],
                                                                  n[".wav"], display)]))

    def test_two_pages_within_20_seconds_share_one_recording(self):
        tones = {
            "Tone1": tone_set("Engine 5", 853.2, 1083.1, record_seconds="6",
                              mp3_emails="e5-mp3@test.invalid", amr_emails="e5-amr@test.invalid",
                              text_emails="e5-text@test.invalid",
                              post_email_command='echo "post [d] [mp3] [t]" >> cmd.log'),
            "Tone2": tone_set("Medic 7", 1300, 1600, record_seconds="7",
                              mp3_emails="m7-mp3@test.invalid", amr_emails="m7-amr@test.invalid",
                              text_emails="m7-text@test.invalid",
                              alert_command='echo "alert [d] [wav] [t]" >> cmd.log',
                              post_email_command='echo "post [d] [mp3] [t]" >> cmd.log'),
        }
        app = self.run_page(tones, self.two_pages, mails=6)
        t1 = self.alert_time(app, "Engine 5")
        t2 = self.alert_time(app, "Medic 7")
        self.assertTrue(2 < t2 - t1 < 20, (t1, t2))
        n1, n2 = names("Engine 5", t1), names("Medic 7", t2)

        # One recording, restarted with the longer length when the second page joined.
        out = app.output()
        self.assertEqual(app.count("found a new tone to add to an existing alert thread - "
                                   "killing this one"), 1, app.dump())
        self.assertIn("increasing recording length to  7.0  for stacked page", out)
        self.assertEqual(app.count("resetting iterations!"), 1, app.dump())
        self.assertEqual(app.count("Done recording"), 1, app.dump())
        self.assertEqual(app.count("done writing WAV"), 1, app.dump())
        self.assertIn("going to try to copy files now", out)
        self.assertEqual(out.count("entry"), 2, app.dump())

        # Each page its own files, named after its own alert time: copies of one recording.
        self.assertEqual(self.audio_files(app),
                         sorted([n1[".mp3"], n1[".amr"], n2[".mp3"], n2[".amr"]]))
        for ext in (".mp3", ".amr"):
            self.assertEqual(self.read(app, "audio", n1[ext]), self.read(app, "audio", n2[ext]))
            self.assertEqual(os.stat(os.path.join(app.dir, "audio", n1[ext])).st_mtime,
                             os.stat(os.path.join(app.dir, "audio", n2[ext])).st_mtime)

        # Each page its own e-mails, to its own lists, each text e-mail before the recording
        # ended (the joined page sends its own before it joins).
        self.assertEqual(len(self.smtp.messages()), 6, self.smtp.messages())
        length = expected_length(7, 1, dropped_chunks=1)
        done_recording = app.line_time("Done recording")
        for description, t, prefix in (("Engine 5", t1, "e5"), ("Medic 7", t2, "m7")):
            with self.subTest(page=description):
                text = self.only(prefix + "-text@test.invalid")
                self.assert_text_mail(text, description, t)
                self.assertLess(text.arrival, done_recording)
                mp3 = self.only(prefix + "-mp3@test.invalid")
                self.assertEqual(mp3.rcpt_tos, [prefix + "-mp3@test.invalid"])
                mp3_file = self.assert_audio_mail(mp3, description, t, ".mp3", "audio/mpeg")
                self.assert_probe(mp3_file, "mp3", 11025, length)
                self.assertEqual(slurp(mp3_file),
                                 self.read(app, "audio", names(description, t)[".mp3"]))
                amr = self.only(prefix + "-amr@test.invalid")
                self.assertEqual(amr.rcpt_tos, [prefix + "-amr@test.invalid"])
                amr_file = self.assert_audio_mail(amr, description, t, ".amr", "audio/amr")
                self.assert_probe(amr_file, "amr_nb", 8000, length)

        # The joined page ran its own alert command with its own time; the post-e-mail commands
        # carry the owning page's alert time.
        self.assertEqual(sorted(self.command_log(app, 3)), sorted([
            "alert Medic 7 ./audio/%s %s" % (n2[".wav"], h.display_time(t2)),
            "post Engine 5 ./audio/%s %s" % (n1[".mp3"], h.display_time(t1)),
            "post Medic 7 ./audio/%s %s" % (n2[".mp3"], h.display_time(t1))]))

    def test_delivery_libraries_are_loaded_only_when_a_page_needs_them(self):
        # An idle monitor maps none of the libraries that only a delivery, an output, a
        # resampling or a signature needs; a page with e-mails loads libcurl (and libsoxr for
        # the AMR file), and still none of the others.
        unused = {"libssh", "libmosquitto", "libportaudio", "libjack", "libasound"}
        deferred = unused | {"libcurl", "libsoxr", "libcrypto", "libgnutls", "libkrb5"}
        tones = {"Tone1": tone_set("Engine 5", 853.2, 1083.1, mp3_emails="mp3@test.invalid",
                                   amr_emails="amr@test.invalid")}
        cfg = self.smtp.config()
        app = h.StampedHalvane(BINARY, config=cfg, tones=tones, env=self.audio.env()).start()
        self.apps.append(app)
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        time.sleep(2.0)  # capture running, the web server and every worker started
        self.assertEqual(h.mapped_libraries(app.proc.pid) & deferred, set())
        h.feed(self.page)
        self.assertTrue(app.wait_for(DONE, 60), app.dump())
        self.assertTrue(self.smtp.wait_for(2, 30), self.smtp.messages())
        mapped = h.mapped_libraries(app.proc.pid)
        self.assertEqual({"libcurl", "libsoxr"} - mapped, set())
        self.assertEqual(mapped & unused, set())
        self.assertEqual(app.count("LIBRARY NOT LOADED"), 0, app.dump())

    def test_quiet_hours_remove_an_address_and_keep_wav_keeps_the_recording(self):
        # A window from an hour ago to an hour from now; across midnight it wraps, and "00:00",
        # which would switch the window off, is moved by a minute.
        now = datetime.datetime.now()
        start = (now - datetime.timedelta(hours=1)).strftime("%H:%M")
        end = (now + datetime.timedelta(hours=1)).strftime("%H:%M")
        start = "23:59" if start == "00:00" else start
        end = "00:01" if end == "00:00" else end
        tones = {"Tone1": tone_set(
            "Engine 5", 853.2, 1083.1, mp3_emails="keep@test.invalid, night@test.invalid",
            amr_emails="night@test.invalid", text_emails="text@test.invalid,night@test.invalid",
            exclude_from=start, exclude_to=end, exclude_emails=" night@test.invalid , nobody")}
        app = self.run_page(tones, self.page, config={"keep_wav": "1"}, mails=2)
        t = self.alert_time(app, "Engine 5")
        n = names("Engine 5", t)

        self.assertEqual(self.smtp.to("night@test.invalid"), [])
        self.assertEqual(len(self.smtp.messages()), 2, self.smtp.messages())
        self.assert_text_mail(self.only("text@test.invalid"), "Engine 5", t)
        mp3 = self.only("keep@test.invalid")
        self.assertEqual(mp3.rcpt_tos, ["keep@test.invalid"])
        self.assertEqual(mp3.headers.get("to"), "keep@test.invalid")
        self.assert_audio_mail(mp3, "Engine 5", t, ".mp3", "audio/mpeg")
        # The AMR list held only the excluded address: no AMR e-mail at all.
        self.assertFalse([m for m in self.smtp.messages()
                          if any(p["content_type"] == "audio/amr" for p in m.parts)])

        # keep_wav = 1: the WAV file stays beside the MP3 and AMR files.
        self.assertEqual(self.audio_files(app), sorted(n.values()))
        self.assert_probe(os.path.join(app.dir, "audio", n[".wav"]), "pcm_s16le", 11025,
                          expected_length(4, 1))

    def test_text_email_send_both_and_after_record(self):
        for mode, before in (("both", True), ("after record", False)):
            with self.subTest(text_email_send=mode):
                if self.apps:  # a fresh program and mailbox for each case
                    app = self.apps.pop()
                    app.stop()
                    self.assertEqual(app.sanitizer_reports(), [])
                    app.cleanup()
                    self.smtp.cleanup()
                    self.smtp = h.SmtpServer()
                tones = {"Tone1": tone_set("Engine 5", 853.2, 1083.1,
                                           mp3_emails="mp3@test.invalid",
                                           text_emails="text@test.invalid",
                                           text_email_send=mode)}
                app = self.run_page(tones, self.page, mails=3 if before else 2)
                t = self.alert_time(app, "Engine 5")
                done_recording = app.line_time("Done recording Engine 5")
                mp3 = self.only("mp3@test.invalid")
                texts = self.smtp.to("text@test.invalid")
                self.assertEqual(len(texts), 2 if before else 1, self.smtp.messages())
                for text in texts:
                    self.assert_text_mail(text, "Engine 5", t)
                # The text e-mail after recording follows the audio e-mails.
                self.assertGreater(texts[-1].number, mp3.number)
                if before:
                    self.assertLess(texts[0].arrival, done_recording)
                    self.assertEqual(app.count("HEHA"), 1, app.dump())
                else:
                    self.assertEqual(app.count("HEHA"), 0, app.dump())

    def test_without_ffmpeg_the_mp3_and_amr_are_made_in_process(self):
        # A PATH with the tools the commands use but no ffmpeg: the program needs none.
        bin_dir = os.path.join(self.scratch, "bin")
        os.mkdir(bin_dir)
        for tool in ("sh", "echo", "cat"):
            os.symlink(os.path.join("/bin", tool), os.path.join(bin_dir, tool))
        tones = {"Tone1": tone_set(
            "Engine 5", 853.2, 1083.1, mp3_emails="mp3@test.invalid",
            amr_emails="amr@test.invalid",
            post_email_command='echo "post [d] [mp3]" >> cmd.log')}
        app = self.run_page(tones, self.page, env={"PATH": bin_dir}, mails=2)
        t = self.alert_time(app, "Engine 5")
        n = names("Engine 5", t)
        out = app.output()
        self.assertFalse([l for l in out if "FFMPEG" in l or "ffmpeg" in l], app.dump())
        self.assertEqual(len([l for l in out if l.startswith("done converting to ")]), 2,
                         app.dump())

        length = expected_length(4, 1)
        mp3 = self.assert_audio_mail(self.only("mp3@test.invalid"), "Engine 5", t, ".mp3",
                                     "audio/mpeg")
        self.assert_probe(mp3, "mp3", 11025, length)
        amr = self.assert_audio_mail(self.only("amr@test.invalid"), "Engine 5", t, ".amr",
                                     "audio/amr")
        self.assert_probe(amr, "amr_nb", 8000, length)
        self.assertEqual(self.command_log(app, 1), ["post Engine 5 ./audio/" + n[".mp3"]])


    def test_without_libcurl_the_page_is_recorded_and_its_e_mails_wait_in_the_outbox(self):
        # A libcurl.so.4 that does not load (found first through LD_LIBRARY_PATH): the page is
        # still heard, recorded and converted; the missing library is said once and the e-mails
        # fail into the outbox like any other failed send.
        lib_dir = os.path.join(self.scratch, "lib")
        os.mkdir(lib_dir)
        with open(os.path.join(lib_dir, "libcurl.so.4"), "w") as f:
            f.write("not a library\n")
        tones = {"Tone1": tone_set("Engine 5", 853.2, 1083.1, mp3_emails="mp3@test.invalid",
                                   text_emails="text@test.invalid")}
        env = self.audio.env()
        env["LD_LIBRARY_PATH"] = lib_dir
        app = h.StampedHalvane(BINARY, config=self.smtp.config(), tones=tones, env=env).start()
        self.apps.append(app)
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        h.feed(self.page)
        self.assertTrue(app.wait_for("done converting to MP3", 60), app.dump())
        self.assertTrue(app.wait_for("max retries exceeded", 60, count=2), app.dump())
        self.assertEqual(app.count("LIBRARY NOT LOADED - cannot load libcurl.so.4: "), 1,
                         app.dump())
        self.assertEqual(self.smtp.messages(), [])
        n = names("Engine 5", self.alert_time(app, "Engine 5"))
        self.assertIn(n[".mp3"], self.audio_files(app))
        db = sqlite3.connect(os.path.join(app.dir, "halvane.db"))
        try:
            states = sorted(row[0] for row in db.execute(
                "SELECT state FROM deliveries WHERE kind LIKE '%mail%'"))
        finally:
            db.close()
        self.assertEqual(states, ["pending", "pending"], app.dump())
        self.assertIsNone(app.proc.poll())

if __name__ == "__main__":
    unittest.main()
