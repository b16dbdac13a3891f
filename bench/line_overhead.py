#!/usr/bin/env python3
"""KAVRO's own share of a synthesised line: prewarm of new lines through kavro-server with the
stand-in engine answering at once (no real-time factor), against the engine's own time per
request for the same lines sent to a stand-in of its own straight (the same form KAVRO sends:
text, params, the voice's reference clip and its text), both in this run, one line at a time.

share = 1 - engine time per line / KAVRO's time per line (goal <= 0.2)

usage: line_overhead.py <kavro-server> <s2-standin>   (BENCH_LINES, default 2000)
"""
import http.client, json, os, shutil, statistics, subprocess, sys, tempfile, time, uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, call, clone_voice, free_port, make_home, tone_wav, wait_port  # noqa: E402

LINES = int(os.environ.get("BENCH_LINES", "2000"))
JSON = {"Content-Type": "application/json"}


def text(tag, i):
    return f"Flight {tag}{i} to Frankfurt is now boarding at gate B{i % 40 + 1}"


def form(fields):
    boundary = uuid.uuid4().hex
    body = b""
    for name, filename, data in fields:
        body += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"".encode()
        body += (f"; filename=\"{filename}\"\r\nContent-Type: application/octet-stream" if filename else "").encode()
        body += b"\r\n\r\n" + data + b"\r\n"
    return boundary, body + f"--{boundary}--\r\n".encode()


def engine_alone(standin, folder, count):
    port = free_port()
    proc = subprocess.Popen([standin, "--port", str(port), "--model", os.path.join(folder, "m.gguf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        reference = tone_wav()
        started = time.perf_counter()
        for i in range(count):
            boundary, body = form([("text", None, text("E", i).encode()), ("params", None, b'{"seed":0}'),
                                   ("reference", "reference.wav", reference), ("reference_text", None, b"hello there")])
            conn.request("POST", "/generate", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 200:
                raise SystemExit(f"the stand-in answered {answer.status}")
        return (time.perf_counter() - started) * 1000 / count
    finally:
        proc.terminate()
        proc.wait(10)


def through_kavro(node, count, tag):
    items = [{"text": text(tag, i), "language": "en", "gender": "female"} for i in range(count)]
    stored = json.loads(call(node.url + "/v1/stats")[1])["cache_count"] + count
    started = time.perf_counter()
    status, data, _ = call(node.url + "/v1/prewarm", "POST", json.dumps({"items": items}).encode(), JSON, timeout=600)
    if status not in (200, 202):
        raise SystemExit(f"prewarm answered {status}: {data[:200]!r}")
    while json.loads(call(node.url + "/v1/stats")[1])["cache_count"] < stored:  # each line made and stored
        time.sleep(0.005)
    return (time.perf_counter() - started) * 1000 / count


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    base = tempfile.mkdtemp(prefix="kavro-line-")
    open(os.path.join(base, "m.gguf"), "w").write("model")
    node = Node(exe, make_home(os.path.join(base, "home"), standin), free_port())
    try:
        node.start()
        voice = json.loads(clone_voice(node)[1])["id"]
        call(node.url + "/v1/defaults", "PUT", json.dumps({"language": "en", "female": voice}).encode(), JSON)
        through_kavro(node, 20, "W")  # the engine's first answers are not counted
        kavro, engine = [], []
        per_round = max(1, LINES // 4)
        for r in range(4):  # interleaved rounds
            kavro.append(through_kavro(node, per_round, f"K{r}-"))
            engine.append(engine_alone(standin, base, per_round))
        k, e = statistics.median(kavro), statistics.median(engine)
        print(f"{per_round * 4} new lines through KAVRO: {k:.2f} ms per line; the engine alone: {e:.2f} ms per request")
        print(f"KAVRO's share of a line: {1 - e / k:.3f} (goal <= 0.2)   ratio to the engine's own time {k / e:.2f}")
    finally:
        node.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
