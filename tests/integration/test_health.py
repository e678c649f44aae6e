"""Health notices, the Live page's conditions and test pages on the real program, each with an
audio device of its own and the SMTP test server: the audio server gone for 90 s, a silent
channel, no tone set loaded, a page heard inside its test window, and the one-click test."""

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
from test_access import Channel  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
CHIEF = "chief@test.invalid"
CREW = "crew@test.invalid"
SMS = "sms@test.invalid"
TEXT = "text@test.invalid"
COUNTY = "county-test@test.invalid"
CONDITIONS = {"audio_input_down", "channel_silent", "no_tone_sets", "restarted", "disk_low",
              "delivery_stuck"}


def tones(**extra):
    section = {"description": "Health Page", "atone": "853.2", "btone": "960",
               "atonelength": "1", "btonelength": "2", "record_seconds": "1",
               "release_time": "0", "mp3_emails": CREW, "amr_emails": SMS,
               "text_emails": TEXT, "text_email_send": "before record"}
    section.update(extra)
    return {"Tone1": section}


class Health(h.PrivateAudioCase, unittest.TestCase):
    AUDIO_NAME = "health"

    def start(self, tone_sets, **config):
        self.port = h.free_port()
        cfg = dict(self.smtp.config())
        cfg.update({"gui_remote_access_port": str(self.port), "health_emails": CHIEF,
                    "instance_id": "Station9"})
        cfg.update({k: str(v) for k, v in config.items()})
        self.app = h.StampedHalvane(BINARY, config=cfg, tones=tone_sets,
                                    env=self.audio.env()).start()
        _, body = self.health_until(lambda status, body: status is not None, 20)
        # Every condition is named from the first answer, before its first check has run.
        self.assertEqual(set(body["conditions"]), CONDITIONS, body)

    def get_health(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % self.port,
                                        timeout=2) as r:
                return r.status, json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read().decode())
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return None, None

    def health_until(self, check, timeout):
        deadline = time.time() + timeout
        status = body = None
        while time.time() < deadline:
            status, body = self.get_health()
            if check(status, body):
                return status, body
            time.sleep(0.5)
        self.fail("/health never satisfied the check (last %s %s)\n%s" %
                  (status, body, self.app.dump()))

    def chief_mail(self, subject_part, timeout, address=CHIEF):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for m in self.smtp.to(address):
                if subject_part in m.subject:
                    return m
            time.sleep(0.5)
        self.fail("no e-mail to %s with %r in %d s (got %s)\n%s" %
                  (address, subject_part, timeout, self.smtp.messages(), self.app.dump()))

    def call(self, name, *args):
        channel = Channel(self.port)
        try:
            channel.send({"id": 1, "call": name, "args": list(args)})
            return channel.receive()
        finally:
            channel.close()

    def test_audio_server_gone_for_90_seconds_mails_the_notice_then_the_recovery(self):
        self.start(tones())
        self.health_until(lambda s, b: s == 200, 20)
        stopped = time.time()
        h.audio_stop()
        try:
            notice = self.chief_mail("audio input down", 120)
            self.assertLess(notice.arrival - stopped, 120)
            self.assertIn("Station9", notice.subject)
            status, body = self.get_health()
            self.assertTrue(body["conditions"]["audio_input_down"]["active"], body)
            time.sleep(max(0, stopped + 90 - time.time()))
        finally:
            h.audio_start()
        back = self.chief_mail("audio input back", 60)
        self.assertGreater(back.arrival, stopped + 90)
        self.assertEqual(len([m for m in self.smtp.to(CHIEF)
                              if "audio input down" in m.subject]), 1)

    def test_silent_channel_mails_the_silence_notice(self):
        # 0.01 h is 36 s without a block above the squelch.
        self.start(tones(), silence_alert_hours="0.01")
        _, body = self.health_until(
            lambda s, b: b and b["conditions"].get("channel_silent", {}).get("active"), 60)
        self.chief_mail("channel silent", 20)
        page = os.path.join(self.tmp, "loud.wav")
        h.tone_wav(page, [(1200, 2.0)])
        h.feed(page)
        self.chief_mail("channel heard again", 20)

    def test_no_tone_set_loaded_is_unhealthy_and_mailed(self):
        self.start({})
        status, body = self.health_until(
            lambda s, b: b and b["conditions"].get("no_tone_sets", {}).get("active")
            and b["capture"]["reading"], 20)
        self.assertEqual(status, 503)  # while it reads audio
        self.chief_mail("no tone sets loaded", 20)
        deadline = time.time() + 10
        while self.call("health_state")["result"]["state"] != "no_tone_sets":
            self.assertLess(time.time(), deadline, "the banner never said No tone sets loaded")
            time.sleep(0.5)

    def test_page_inside_its_test_window_goes_only_to_the_test_list(self):
        now = time.localtime()
        window = time.strftime("%a %H:%M-", now) + "23:59"
        self.start(tones(test_windows=window, test_emails=COUNTY))
        self.health_until(lambda s, b: s == 200, 20)
        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.5), (853.2, 1.0), (960, 2.0), (None, 2.0)])
        h.feed(page)
        self.assertTrue(self.app.wait_for("heard inside its test window", 20), self.app.dump())
        mail = self.chief_mail("TEST Health Page", 60, address=COUNTY)
        self.assertEqual(mail.rcpt_tos, [COUNTY])
        time.sleep(3)
        self.assertEqual([m.rcpt_tos for m in self.smtp.messages()], [[COUNTY]])

    def test_one_click_test_goes_through_the_detector_to_every_list(self):
        self.start(tones(text_email_send="both"))
        self.health_until(lambda s, b: s == 200, 20)
        self.assertIn("error", self.call("test_page", "No Such Set"))
        answer = self.call("test_page", "Health Page")
        self.assertEqual(answer.get("result"), "test page of Health Page started", answer)
        self.assertTrue(self.app.wait_for("Health Page Tone Set Found", 10), self.app.dump())
        self.assertTrue(self.smtp.wait_for(4, 60), self.smtp.messages())
        for address in (CREW, SMS, TEXT):
            got = self.smtp.to(address)
            self.assertTrue(got, "nothing to %s: %s" % (address, self.smtp.messages()))
            for m in got:
                self.assertTrue(m.subject.startswith("TEST Health Page"), m.subject)


if __name__ == "__main__":
    unittest.main()
