"""A bare WebSocket peer for tests that must see what an endpoint puts on
the wire, such as the code of its close frame, which the module's own
callbacks do not report. It speaks only the opening handshake and framing:
none of the protocol above them."""

import base64
import hashlib
import os
import socket
import struct

from harness import WAIT

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE = 8


def _read_until(sock, marker):
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection ended during the opening handshake")
        data += chunk
    return data


def _read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("connection ended inside a frame")
        data += chunk
    return data


class Peer:
    """One WebSocket connection, either end. A client masks what it sends."""

    def __init__(self, sock, masks):
        self.sock = sock
        self.masks = masks

    def read_frame(self):
        """(opcode, payload) of the next frame."""
        first, second = _read_exactly(self.sock, 2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", _read_exactly(self.sock, 2))[0]
        elif length == 127:
            length = struct.unpack("!Q", _read_exactly(self.sock, 8))[0]
        mask = _read_exactly(self.sock, 4) if second & 0x80 else None
        payload = _read_exactly(self.sock, length)
        if mask is not None:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return first & 0x0F, payload

    def close_code(self):
        """Reads up to the peer's close frame, answers it, and returns its
        code; None when the connection ends without one."""
        try:
            while True:
                opcode, payload = self.read_frame()
                if opcode == CLOSE:
                    break
        except ConnectionError:
            return None
        code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
        try:
            self.send_frame(CLOSE, payload[:2])
        except OSError:
            pass  # it may not have waited for the answer
        return code

    def send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        if not self.masks:
            self.sock.sendall(header + bytes([len(payload)]) + payload)
            return
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + bytes([0x80 | len(payload)]) + mask + masked)

    def close(self):
        self.sock.close()


def connect(port):
    """A client connection to a server on the loopback port, opened."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = _read_until(sock, b"\r\n\r\n")
    if not response.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(f"upgrade refused: {response[:40]!r}")
    return Peer(sock, masks=True)


class Listener:
    """A server socket on a free loopback port that accepts WebSocket
    clients."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.sock.settimeout(WAIT)
        self.port = self.sock.getsockname()[1]

    def accept(self):
        """The next client, its opening handshake answered."""
        sock, _ = self.sock.accept()
        sock.settimeout(WAIT)
        request = _read_until(sock, b"\r\n\r\n").decode()
        key = next(line.split(":", 1)[1].strip() for line in request.split("\r\n")
                   if line.lower().startswith("sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        sock.sendall((f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        return Peer(sock, masks=False)

    def close(self):
        self.sock.close()
