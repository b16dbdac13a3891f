"""A plain HTTP/1.1 client for Server-Sent Events: one request on a socket, the chunked answer
read as it comes and cut into messages."""
import socket
import time


class Sse:
    def __init__(self, port, path, headers=None, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: text/event-stream\r\n{extra}\r\n".encode())
        self.raw, self.body, self.ended = b"", b"", False
        while b"\r\n\r\n" not in self.raw:
            self._more(time.time() + timeout)
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        if "content-length" in self.headers:
            while len(self.raw) < int(self.headers["content-length"]):
                self._more(time.time() + timeout)
            self.body = self.raw

    def _more(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.time()))
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the server closed the stream")
        self.raw += data

    def _chunks(self):
        while True:
            cut = self.raw.find(b"\r\n")
            if cut < 0:
                return
            size = int(self.raw[:cut].split(b";")[0], 16)
            if size == 0:
                self.ended = True
                return
            if len(self.raw) < cut + 2 + size + 2:
                return
            self.body += self.raw[cut + 2:cut + 2 + size]
            self.raw = self.raw[cut + 2 + size + 2:]

    def next(self, timeout=10):
        """The next message: {"id", "event", "data"} (data as text), or {"comment": text}."""
        deadline = time.time() + timeout
        while True:
            self._chunks()
            while b"\n\n" in self.body:
                block, self.body = self.body.split(b"\n\n", 1)
                message = {}
                for line in block.decode().split("\n"):
                    if line.startswith(":"):
                        message["comment"] = line[1:].strip()
                        continue
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "data":
                        message["data"] = message["data"] + "\n" + value if "data" in message else value
                    elif field in ("id", "event"):
                        message[field] = value
                if "data" in message or "comment" in message:
                    return message
            if self.ended:
                raise EOFError("the stream ended")
            self._more(deadline)

    def close(self):
        self.sock.close()
