#!/usr/bin/env python3
"""What kavro-server's memory holds for open streams and for its answer cache, as the
process's resident size (VmRSS) on 127.0.0.1 with the stand-in engine.

Streams: STREAMS clients (default 200; 0 skips them) each ask for a long streamed line and read nothing
past its header; the figure is the growth of RSS per stream the server keeps open, against
the size of one whole answer (what a stream that kept everything it sent would hold at
least), and what is left once they have gone.

Memory cache: for each answer format a fresh server with `cache.memoryMB` = CACHE_MB
(default 32) is asked three times its budget in distinct answers (one line at many
speeds; FORMATS, default wav,mp3,opus,pcm); the figure is the growth of RSS, with the
in-memory files answers are sent from (not part of RSS), over the budget.

usage: memory.py <kavro-server> <s2-standin>
"""
import json, os, shutil, socket, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, call, clone_voice, free_port, make_home  # noqa: E402

STREAMS = int(os.environ.get("STREAMS", "200"))
CACHE_MB = int(os.environ.get("CACHE_MB", "32"))
MB = 1024 * 1024


def rss(node):
    with open(f"/proc/{node.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def rss_parts(node):
    """RssAnon, RssFile and RssShmem in MB: what the allocator holds, mapped files, in-memory files."""
    parts = {}
    with open(f"/proc/{node.proc.pid}/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:", "RssShmem:")):
                parts[line.split(":")[0][3:]] = int(line.split()[1]) // 1024
    return " ".join(f"{k.lower()} {v}" for k, v in parts.items()) + " MB"


def memfd_bytes(node):
    """The in-memory files the answers are sent from: memory the process holds outside its RSS."""
    total = 0
    fds = f"/proc/{node.proc.pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)).startswith("/memfd:"):
                total += os.stat(os.path.join(fds, fd)).st_size
        except OSError:
            pass
    return total


def settled_rss(node, seconds=3):
    """The RSS once it has stopped moving for a moment."""
    last, steady = rss(node), 0
    while steady < seconds * 4:
        time.sleep(0.25)
        now = rss(node)
        steady = steady + 1 if abs(now - last) < MB else 0
        last = now
    return last


def long_line(n):
    return " ".join(f"Flight {n} to destination {k} is now boarding at gate {k}, please have your pass ready."
                    for k in range(12))


def start(config):
    home = make_home(tempfile.mkdtemp(prefix="kavro-bench-memory-"), STANDIN)
    os.makedirs(os.path.join(home, "data"), exist_ok=True)
    doc = {"server": {"uiLanguage": "en"}}
    doc.update(config)
    json.dump(doc, open(os.path.join(home, "data", "config.json"), "w"))
    node = Node(EXE, home, free_port())
    node.start()
    voice = json.loads(clone_voice(node)[1])["id"]
    return node, home, voice


def post(node, body):
    return call(node.url + "/v1/tts", "POST", json.dumps(body).encode(), {"Content-Type": "application/json"}, 600)


def open_stream(port, body):
    """A connection that asks for a stream and reads its header only; None when refused."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    data = json.dumps(body).encode()
    s.sendall(b"POST /v1/tts HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: "
              + str(len(data)).encode() + b"\r\n\r\n" + data)
    head = b""
    s.settimeout(600)
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            break
        head += got
    return s, head.split(b"\r\n", 1)[0].decode(errors="replace")


def streams():
    # A small memory cache, so that what the streams' sentences leave in it does not count as theirs.
    node, home, voice = start({"cache": {"memoryMB": 8}})
    try:
        # The same lines once whole: the engine has spoken each sentence, and the size of a
        # whole answer is known.
        whole = post(node, {"text": long_line(0), "language": "en", "voice": voice})[1]
        for n in range(1, 4):
            post(node, {"text": long_line(n), "language": "en", "voice": voice, "stream": True})
        before = settled_rss(node)
        opened, refused, lock = [], 0, threading.Lock()

        def one(i):
            nonlocal refused
            s, status = open_stream(node.port, {"text": long_line(i % 4), "language": "en", "voice": voice,
                                                "stream": True, "speed": round(0.8 + i * 0.001, 3)})
            with lock:
                if " 200 " in status + " ":
                    opened.append(s)
                else:
                    refused += 1
                    s.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(STREAMS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        held = settled_rss(node)
        for s in opened:
            s.close()
        after = settled_rss(node)
        per = (held - before) / max(1, len(opened))
        print(f"streams: {len(opened)} held open, {refused} refused; RSS {before / MB:.1f} MB before, "
              f"{held / MB:.1f} MB while held, {after / MB:.1f} MB after ({rss_parts(node)})")
        print(f"RSS per open stream: {per / 1024:.0f} KiB; one whole answer is {len(whole) / 1024:.0f} KiB; "
              f"per stream / whole answer: {per / len(whole):.3f}")
        print(f"RSS after the streams / before: {after / before:.3f}")
    finally:
        node.stop()
        shutil.rmtree(home, ignore_errors=True)


def cache(fmt):
    node, home, voice = start({"cache": {"memoryMB": CACHE_MB}})
    try:
        line = {"text": long_line(0), "language": "en", "voice": voice, "format": fmt}
        first = post(node, line)[1]
        before = settled_rss(node)
        asked, speed, lock = 0, [0], threading.Lock()

        def client():
            nonlocal asked
            while True:
                with lock:
                    if asked >= 3 * CACHE_MB * MB:
                        return
                    speed[0] += 1
                    s = round(0.6 + speed[0] * 0.0005, 4)
                status, body, _ = post(node, dict(line, speed=s))
                assert status == 200, body[:200]
                with lock:
                    asked += len(body)

        threads = [threading.Thread(target=client) for _ in range(4)]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        after = settled_rss(node)
        files = memfd_bytes(node)
        print(f"{fmt}: {speed[0]} answers of about {len(first) / 1024:.0f} KiB ({asked / MB:.0f} MB in all, "
              f"{speed[0] / took:.1f} per second), "
              f"RSS {before / MB:.1f} -> {after / MB:.1f} MB ({rss_parts(node)}), in-memory files {files / MB:.1f} MB; "
              f"(RSS growth + in-memory files) / budget {CACHE_MB} MB: {(after - before + files) / (CACHE_MB * MB):.2f}")
    finally:
        node.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    EXE, STANDIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.environ.get("STREAMS") != "0":
        streams()
    for f in os.environ.get("FORMATS", "wav,mp3,opus,pcm").split(","):
        cache(f)
