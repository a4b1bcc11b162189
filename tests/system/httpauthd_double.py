"""A test double of the NTLM authentication daemon: a Unix-socket server
that greets, answers the "set handler" line, and answers AUTH messages the
way the daemon's line protocol has them:

- a first exchange (no Authorization line): "200 401", or "200 200 <user>"
  when the double is told the session's user is known already;
- a type-1 message: "200 401 <challenge>", a well-formed NTLMSSP type-2
  message, so that a real client (curl) computes its type-3 answer;
- a type-3 message: "200 200 <DOMAIN\\user>" with the names the message
  carries, or "200 401" for a user it is told to refuse.

Fault modes replace the answers: "silent" (nothing, not even the greeting),
"garbage", "server-error" (a first code of 500), "no-newline" (a reply cut
before its newline, then silence), "long-line" (4 KB without a newline),
"slow" (every reply after `delay` seconds) and "late" (the reply to a type-3
message after `delay` seconds, while the connection goes on being served).

It records every message it receives and counts its connections."""

import base64
import os
import socket
import struct
import threading

NTLMSSP = b"NTLMSSP\0"
NEGOTIATE_UNICODE = 0x00000001
NEGOTIATE_OEM = 0x00000002
NEGOTIATE_NTLM = 0x00000200
NEGOTIATE_ALWAYS_SIGN = 0x00008000
# The type-2 message's server challenge: any eight bytes do for the double.
SERVER_CHALLENGE = b"\x01\x23\x45\x67\x89\xab\xcd\xef"
LONG_REPLY = b"A" * 4096
MODES = ("normal", "silent", "garbage", "server-error", "no-newline", "long-line", "slow", "late")


def challenge_message():
    """An NTLMSSP type-2 message without target name or target information."""
    flags = NEGOTIATE_UNICODE | NEGOTIATE_OEM | NEGOTIATE_NTLM | NEGOTIATE_ALWAYS_SIGN
    empty_buffer = struct.pack("<HHI", 0, 0, 48)
    return (NTLMSSP + struct.pack("<I", 2) + empty_buffer + struct.pack("<I", flags) + SERVER_CHALLENGE +
            b"\0" * 8 + empty_buffer)


CHALLENGE = base64.b64encode(challenge_message()).decode()


def message_type(token):
    """The NTLMSSP type of a Base64 token, 0 when it is none."""
    try:
        data = base64.b64decode(token, validate=True)
    except ValueError:
        return 0
    return struct.unpack("<I", data[8:12])[0] if data[:8] == NTLMSSP and len(data) >= 12 else 0


def type3_names(token):
    """(domain, user) of a type-3 message."""
    data = base64.b64decode(token)
    flags = struct.unpack("<I", data[60:64])[0] if len(data) >= 64 else 0

    def field(offset):
        length, _, start = struct.unpack("<HHI", data[offset:offset + 8])
        raw = data[start:start + length]
        return raw.decode("utf-16-le" if flags & NEGOTIATE_UNICODE else "latin-1", "replace")

    return field(28), field(36)


def authorization_token(message):
    for line in message.split("\r\n"):
        if line.startswith("Authorization: NTLM "):
            return line[len("Authorization: NTLM "):]
    return None


class HttpauthdDouble:
    def __init__(self, directory):
        self.path = os.path.join(directory, "httpauthd.sock")
        self.mode = "normal"
        self.delay = 0.0
        self.known_user = None  # a first exchange names this user when set
        self.refused = set()    # users ("DOMAIN\\user") a type-3 message is refused for
        self.lock = threading.Lock()
        self.messages = []
        self.connections = 0
        self.open_sockets = []
        self.stopped = threading.Event()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(64)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def received(self):
        with self.lock:
            return list(self.messages)

    def auth_messages(self):
        return [m for m in self.received() if m.startswith("AUTH ")]

    def connection_count(self):
        with self.lock:
            return self.connections

    def stop(self):
        self.stopped.set()
        self.listener.close()
        with self.lock:
            for conn in self.open_sockets:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open_sockets.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        sending = threading.Lock()

        def send(data):
            with sending:
                try:
                    conn.sendall(data)
                except OSError:
                    pass

        try:
            if self.mode != "silent":
                send(b"200 httpauthd double ready\r\n")
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                raw, _, pending = pending.partition(b"\r\n\r\n")
                message = raw.decode("latin-1") + "\r\n\r\n"
                with self.lock:
                    self.messages.append(message)
                if self.mode == "silent":
                    continue
                if message.startswith("set handler "):
                    send(b"200 handler set\r\n")
                    continue
                self._answer(message, send)
        except OSError:
            pass
        finally:
            conn.close()

    def _answer(self, message, send):
        reply, mode = self._reply(message).encode(), self.mode
        token = authorization_token(message)
        if mode == "garbage":
            send(b"#~garbage\x01\x7f\n")
        elif mode == "server-error":
            send(b"500 500 internal error\n")
        elif mode == "no-newline":
            send(reply.rstrip(b"\n"))
        elif mode == "long-line":
            send(LONG_REPLY)
        elif mode == "slow":
            threading.Event().wait(self.delay)
            send(reply)
        elif mode == "late" and token is not None and message_type(token) == 3:
            threading.Timer(self.delay, send, args=(reply,)).start()
        else:
            send(reply)

    def _reply(self, message):
        token = authorization_token(message)
        if token is None:
            return "200 200 %s\n" % self.known_user if self.known_user else "200 401\n"
        kind = message_type(token)
        if kind == 1:
            return "200 401 %s\n" % CHALLENGE
        if kind == 3:
            domain, user = type3_names(token)
            name = "%s\\%s" % (domain, user) if domain else user
            return "200 401\n" if name in self.refused else "200 200 %s\n" % name
        return "200 401\n"
