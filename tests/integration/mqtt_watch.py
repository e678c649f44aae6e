"""A minimal MQTT 3.1.1 subscriber (QoS 0) for the tests: connects to a broker on 127.0.0.1,
subscribes to a topic filter and keeps (arrival time, topic, payload) of every message."""

import socket
import struct
import threading
import time


def _remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _text(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


class MqttWatch:
    def __init__(self, port, topic="#", client_id="halvane-test-watch"):
        self.lock = threading.Lock()
        self.messages = []
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        # Keep-alive 0: the broker never drops this client for being quiet.
        body = _text("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 0) + _text(client_id)
        self.sock.sendall(bytes([0x10]) + _remaining_length(len(body)) + body)
        kind, _ = self._packet()
        if kind >> 4 != 2:
            raise RuntimeError("no CONNACK from the broker")
        sub = struct.pack("!H", 1) + _text(topic) + bytes([0])
        self.sock.sendall(bytes([0x82]) + _remaining_length(len(sub)) + sub)
        kind, _ = self._packet()
        if kind >> 4 != 9:
            raise RuntimeError("no SUBACK from the broker")
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _packet(self):
        kind = self._exact(1)[0]
        length, shift = 0, 0
        while True:
            byte = self._exact(1)[0]
            length += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return kind, self._exact(length)

    def _read(self):
        try:
            while True:
                kind, body = self._packet()
                if kind >> 4 == 3:
                    now = time.time()
                    n = struct.unpack("!H", body[:2])[0]
                    topic = body[2:2 + n].decode()
                    rest = body[2 + n:]
                    if (kind >> 1) & 3:
                        rest = rest[2:]  # packet id of QoS 1/2 (not asked for)
                    with self.lock:
                        self.messages.append((now, topic, rest.decode("utf-8", "replace")))
        except (EOFError, OSError):
            pass

    def on(self, topic):
        with self.lock:
            return [(t, p) for t, top, p in self.messages if top == topic]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
