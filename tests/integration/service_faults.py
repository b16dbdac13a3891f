#!/usr/bin/env python3
"""kavro-server against clients that hold others off: bodies sent to routes that take none,
slow uploads from several addresses while a keyed client speaks, and one address opening
every stream place. Addresses 127.0.0.2-127.0.0.6 stand for different clients (the loopback
network answers to all of them).

usage: service_faults.py <kavro-server> <s2-standin>"""
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from local_server import Node, call, free_port, make_home, stop_all, tone_wav

SERVER, STANDIN = sys.argv[1], sys.argv[2]
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)


def add_key(home, name, scopes):
    done = subprocess.run([SERVER, "--home", home, "--add-key", name, "--scopes", scopes], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def connect(port, source):
    return socket.create_connection(("127.0.0.1", port), 10, source_address=(source, 0))


def status_of(sock, wait=10):
    """The status of the answer on `sock`, 0 when none comes within `wait` seconds."""
    sock.settimeout(wait)
    try:
        head = sock.recv(4096)
    except OSError:
        return 0
    return int(head[9:12]) if head.startswith(b"HTTP/1.") else 0


def answer_of(sock, wait=10):
    sock.settimeout(wait)
    got = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            got += piece
            if b"\r\n\r\n" in got and b"Content-Length: " in got:
                head, _, body = got.partition(b"\r\n\r\n")
                length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                if len(body) >= length:
                    break
    except OSError:
        pass
    return got


def request_head(method, path, key=None, extra=""):
    auth = f"Authorization: Bearer {key}\r\n" if key else ""
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}{extra}".encode()


def bodiless_routes_refuse_bodies(node, port):
    """A route that takes no body refuses one from its header, before any of it arrives."""
    cases = [
        ("GET", "/v1/health", "Content-Length: 67108864\r\n"),
        ("POST", "/v1/health", "Content-Type: application/json\r\nContent-Length: 1000000\r\n"),
        ("GET", "/console/", "Transfer-Encoding: chunked\r\n"),
        ("GET", "/display/", "Content-Length: 5000000\r\n"),
        ("GET", "/v1/voices", "Content-Length: 5000000\r\n"),
    ]
    for method, path, extra in cases:
        with connect(port, "127.0.0.2") as s:
            started = time.time()
            s.sendall(request_head(method, path, node.keys["desk"], extra) + b"\r\n")
            answer = answer_of(s, 5)
            check(f"{method} {path} with a body is refused at once",
                  answer.startswith(b"HTTP/1.1 413") and b"takes no request body" in answer and time.time() - started < 3,
                  answer[:300])
    # Four keyless clients announcing large bodies to the open routes hold nothing: keyed
    # speech goes on.
    held = []
    for i in range(4):
        s = connect(port, f"127.0.0.{2 + i}")
        s.sendall(request_head("POST", "/v1/health", None, "Content-Length: 67108864\r\n") + b"\r\n" + b"x" * 1000)
        held.append(s)
    ok = [speak(node, "pa", f"open routes {i}") for i in range(5)]
    check("keyed speech goes on beside bodies announced to open routes", ok.count(200) == 5, ok)
    for s in held:
        s.close()


def speak(node, key, text):
    return call(node.url + "/v1/tts", "POST", json.dumps({"text": text, "language": "en"}).encode(),
                {"Authorization": "Bearer " + node.keys[key], "Content-Type": "application/json"}, timeout=60)[0]


def slow_uploads_hold_nobody_off(node, port):
    """Sixteen slow uploads from four addresses, each announcing most of what a body may be."""
    stop = threading.Event()
    ended = []

    def trickle(source):
        try:
            with connect(port, source) as s:
                s.sendall(request_head("POST", "/v1/tts", node.keys["desk"],
                                       "Content-Type: application/json\r\nContent-Length: 60000000\r\n") + b"\r\n")
                while not stop.is_set():
                    s.sendall(b" " * 2000)  # 20 kB/s
                    time.sleep(0.1)
                    s.setblocking(False)
                    try:
                        if s.recv(4096).startswith(b"HTTP/1.1 408"):
                            ended.append(source)
                            return
                    except BlockingIOError:
                        pass
                    s.setblocking(True)
        except OSError:
            pass

    threads = [threading.Thread(target=trickle, args=(f"127.0.0.{2 + i % 4}",)) for i in range(16)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    statuses = [speak(node, "pa", f"beside slow uploads {i % 3}") for i in range(20)]
    check("keyed speech is answered in 20 of 20 samples beside 16 slow uploads from 4 addresses",
          statuses.count(200) == 20, statuses)
    # A body slower than the server takes is ended after its first seconds.
    deadline = time.time() + 30
    while len(ended) < 16 and time.time() < deadline:
        time.sleep(0.2)
    check("uploads far slower than useful are ended with 408", len(ended) == 16, f"{len(ended)} of 16 ended")
    stop.set()
    for t in threads:
        t.join()


def stream_places_are_shared(node, port):
    """One address cannot take every stream place."""
    text = "Stream places are shared out. Every address has its own part of them."
    body = json.dumps({"text": text, "language": "en", "stream": True}).encode()

    def open_stream(source):
        s = connect(port, source)
        s.sendall(request_head("POST", "/v1/tts", node.keys["desk"],
                               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n") + b"\r\n" + body)
        return s

    mine = [open_stream("127.0.0.5") for _ in range(16)]
    time.sleep(0.5)
    extra = open_stream("127.0.0.5")
    refused = answer_of(extra, 10)
    check("the 17th stream of one address is refused, naming its share",
          refused.startswith(b"HTTP/1.1 503") and b"127.0.0.5 already has 16 streams open" in refused, refused[:400])
    other = open_stream("127.0.0.6")
    check("another address still opens a stream", status_of(other, 30) == 200)
    for s in mine + [extra, other]:
        s.close()


def main():
    root = tempfile.mkdtemp(prefix="kavro-faults-")
    home = make_home(os.path.join(root, "node"), STANDIN)
    json.dump({"server": {"uiLanguage": "en"}}, open(os.path.join(home, "data", "config.json"), "w"))
    port = free_port()
    node = Node(SERVER, home, port)
    node.keys = {name: add_key(home, name, scopes) for name, scopes in
                 (("ops", "admin"), ("desk", "speak"), ("pa", "speak"))}
    os.environ["S2_STANDIN_SLOW_MS"] = "1500"  # streams stay open a moment
    try:
        node.start()
        voice = call(node.url + "/v1/voices/clone", "POST", json.dumps(
            {"display": "Gate", "language": "en", "gender": "female", "audio": base64.b64encode(tone_wav()).decode(),
             "reference_text": "hello there"}).encode(),
            {"Authorization": "Bearer " + node.keys["ops"], "Content-Type": "application/json"})
        assert voice[0] in (200, 201), voice
        bodiless_routes_refuse_bodies(node, port)
        slow_uploads_hold_nobody_off(node, port)
        stream_places_are_shared(node, port)
    finally:
        stop_all([node])
    if failures:
        print(open(os.path.join(home, "server.log"), errors="replace").read()[-4000:])
        sys.exit(f"{len(failures)} failed: {failures}")


if __name__ == "__main__":
    main()
