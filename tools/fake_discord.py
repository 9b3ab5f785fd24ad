#!/usr/bin/python3
"""A fake Discord desktop client for tests: listens on the local RPC socket discord-ipc-N.

It speaks the desktop client's framing (opcode and payload length as unsigned 32-bit
little-endian numbers, then a UTF-8 JSON payload), answers the handshake with a READY dispatch
and SET_ACTIVITY with an echo of the activity, and records every frame it receives or sends as
one JSON line in the record file:

    {"dir": "in" | "out", "opcode": N, "length": N, "payload": "<text>", "peer_pid": N}

"ready" is printed on standard output once the socket listens. SIGTERM or SIGINT stop it
cleanly: the socket file is removed and the exit status is 0. Every wait is a select() over the
socket and a wake-up descriptor that the signal writes to, bounded besides, so a signal that lands
just before a blocking call cannot be missed.

Behaviours for fault scenarios:
  --refuse-client-id ID   answer a handshake with that id by a close frame (opcode 2)
                          {"code": 4000, "message": "Invalid Client ID"} and hang up
  --error-client-id ID    answer a handshake with that id by an "evt": "ERROR" frame instead
  --no-answer WHAT        never answer the "handshake" or the "activity"
  --close-on-activity     hang up when a SET_ACTIVITY arrives, without answering
  --activity-error        answer SET_ACTIVITY with "evt": "ERROR"
  --ping                  before answering a SET_ACTIVITY send a ping (opcode 3) and answer
                          only once the matching pong (opcode 4) has come
  --flood WHAT            never answer the "handshake" or the "activity": send pings as fast
                          as the client takes them instead, reading and dropping its pongs,
                          until it hangs up (the flood is not recorded)
"""

import argparse
import json
import os
import select
import signal
import socket
import struct
import sys

OP_HANDSHAKE, OP_FRAME, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 3, 4


class Stop(Exception):
    pass


WAIT_STEP = 0.2  # seconds; the longest a wait goes without looking at the stop flag
stopping = False
wake_r = None  # read end of the signal wake-up pair


def on_signal(signum, frame):
    global stopping
    stopping = True


def wait_readable(sock):
    """Blocks until sock is readable; raises Stop once a stop signal has come."""
    while True:
        if stopping:
            raise Stop()
        readable, _, _ = select.select([sock, wake_r], [], [], WAIT_STEP)
        if wake_r in readable:
            try:
                wake_r.recv(64)
            except BlockingIOError:
                pass
        if stopping:
            raise Stop()
        if sock in readable:
            return


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, direction, opcode, payload, peer_pid):
        line = {
            "dir": direction,
            "opcode": opcode,
            "length": len(payload),
            "payload": payload.decode("utf-8", errors="replace"),
            "peer_pid": peer_pid,
        }
        self.file.write(json.dumps(line) + "\n")
        self.file.flush()


def receive_exact(conn, n):
    data = b""
    while len(data) < n:
        wait_readable(conn)
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Connection:
    def __init__(self, conn, args, recorder):
        self.conn = conn
        self.args = args
        self.recorder = recorder
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        self.peer_pid = struct.unpack("3i", creds)[0]
        self.pending = None  # SET_ACTIVITY waiting for the pong
        self.ping_count = 0

    def send(self, opcode, message):
        payload = message if isinstance(message, bytes) else json.dumps(message).encode("utf-8")
        self.recorder.write("out", opcode, payload, self.peer_pid)
        self.conn.sendall(struct.pack("<II", opcode, len(payload)) + payload)

    def answer_activity(self, message):
        nonce = message.get("nonce")
        if self.args.activity_error:
            self.send(OP_FRAME, {
                "cmd": "SET_ACTIVITY",
                "data": {"code": 4000, "message": "child \"activity\" fails because it is bad"},
                "evt": "ERROR",
                "nonce": nonce,
            })
        else:
            activity = message.get("args", {}).get("activity")
            self.send(OP_FRAME, {"cmd": "SET_ACTIVITY", "data": activity, "evt": None,
                                 "nonce": nonce})

    def flood(self):
        """Pings without end, the socket never short of frames to read, until the client hangs
        up. Partial sends go on from where they stopped, so every frame stays whole."""
        body = json.dumps({"ping": "flood"}).encode("utf-8")
        chunk = (struct.pack("<II", OP_PING, len(body)) + body) * 256
        pending = b""
        self.conn.setblocking(False)
        while True:
            if stopping:
                raise Stop()
            readable, writable, _ = select.select([self.conn], [self.conn], [], 0.1)
            if readable:
                try:
                    if not self.conn.recv(65536):
                        return
                except BlockingIOError:
                    pass
            if writable:
                pending = pending or chunk
                try:
                    pending = pending[self.conn.send(pending):]
                except BlockingIOError:
                    pass

    def handle(self, opcode, payload):
        """Returns False when the connection is to be closed."""
        if opcode == OP_CLOSE:
            return False
        if opcode == OP_PING:
            self.send(OP_PONG, payload)
            return True
        if opcode == OP_PONG:
            if self.pending is not None:
                pending, self.pending = self.pending, None
                self.answer_activity(pending)
            return True
        message = json.loads(payload.decode("utf-8"))
        if opcode == OP_HANDSHAKE:
            if self.args.refuse_client_id is not None and \
                    message.get("client_id") == self.args.refuse_client_id:
                self.send(OP_CLOSE, {"code": 4000, "message": "Invalid Client ID"})
                return False
            if self.args.error_client_id is not None and \
                    message.get("client_id") == self.args.error_client_id:
                self.send(OP_FRAME, {"cmd": "DISPATCH", "evt": "ERROR", "nonce": None,
                                     "data": {"code": 4000, "message": "Invalid Client ID"}})
                return True
            if self.args.no_answer == "handshake":
                return True
            if self.args.flood == "handshake":
                self.flood()
                return False
            self.send(OP_FRAME, {
                "cmd": "DISPATCH",
                "data": {"v": 1, "config": {"cdn_host": "cdn.discordapp.com"},
                         "user": {"id": "1", "username": "driver"}},
                "evt": "READY",
                "nonce": None,
            })
            return True
        if opcode == OP_FRAME and message.get("cmd") == "SET_ACTIVITY":
            if self.args.close_on_activity:
                return False
            if self.args.no_answer == "activity":
                return True
            if self.args.flood == "activity":
                self.flood()
                return False
            if self.args.ping:
                self.ping_count += 1
                self.pending = message
                self.send(OP_PING, {"ping": self.ping_count})
                return True
            self.answer_activity(message)
        return True

    def serve(self):
        while True:
            header = receive_exact(self.conn, 8)
            if header is None:
                return
            opcode, length = struct.unpack("<II", header)
            payload = receive_exact(self.conn, length)
            if payload is None:
                return
            self.recorder.write("in", opcode, payload, self.peer_pid)
            if not self.handle(opcode, payload):
                return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="folder of the socket")
    parser.add_argument("--name", default="discord-ipc-0", help="socket name")
    parser.add_argument("--record", required=True, help="JSON-lines file of every frame")
    parser.add_argument("--refuse-client-id")
    parser.add_argument("--error-client-id")
    parser.add_argument("--no-answer", choices=["handshake", "activity"])
    parser.add_argument("--close-on-activity", action="store_true")
    parser.add_argument("--activity-error", action="store_true")
    parser.add_argument("--ping", action="store_true")
    parser.add_argument("--flood", choices=["handshake", "activity"])
    args = parser.parse_args()

    global wake_r
    wake_r, wake_w = socket.socketpair()
    wake_r.setblocking(False)
    wake_w.setblocking(False)
    signal.set_wakeup_fd(wake_w.fileno(), warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    path = os.path.join(args.dir, args.name)
    if os.path.exists(path):
        os.unlink(path)
    recorder = Recorder(args.record)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        server.bind(path)
        server.listen(4)
        print("ready", flush=True)
        while True:
            wait_readable(server)
            conn, _ = server.accept()
            conn.settimeout(5.0)  # a client that stops reading cannot hold a send for good
            try:
                Connection(conn, args, recorder).serve()
            except (OSError, ValueError):
                pass  # a client that hangs up, stops reading or sends garbage ends its connection only
            finally:
                conn.close()
    except Stop:
        pass
    finally:
        server.close()
        if os.path.exists(path):
            os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
