#!/usr/bin/env python3
"""Announcements from kavro-server with the stand-in engine, on 127.0.0.1: the time for an
announcement whose lines are new (two syntheses, then mixing), for one whose lines are cached
but whose whole is new (mixing only), and for one asked for again (kept whole); and the
loudness measured after levelling against each target.

usage: announce.py <kavro-server> <s2-standin>   (BENCH_ROUNDS per case, default 7)
"""
import base64, json, os, shutil, statistics, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, call, free_port, make_home, tone_wav  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
JSON = {"Content-Type": "application/json"}


def announcement(flight, loudness=-16, fmt="wav"):
    return json.dumps({"format": fmt, "loudness": loudness, "parts": [
        {"chime": "two-note"}, {"pause_ms": 400},
        {"text": f"{flight} 航班现在开始登机,请到 B12 登机口", "language": "zh", "gender": "female"}, {"pause_ms": 700},
        {"text": f"Flight {flight} to Frankfurt is now boarding at gate B12", "language": "en", "gender": "female"}]}).encode()


def timed(url, body):
    started = time.perf_counter()
    status, data, headers = call(url + "/v1/announce", "POST", body, JSON, timeout=120)
    elapsed = (time.perf_counter() - started) * 1000
    if status != 200:
        raise SystemExit(f"announce answered {status}: {data[:200]!r}")
    return elapsed, headers, len(data)


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    base = tempfile.mkdtemp(prefix="kavro-announce-")
    node = Node(exe, make_home(os.path.join(base, "home"), standin), free_port())
    try:
        node.start()
        voice = json.loads(call(node.url + "/v1/voices/clone", "POST", json.dumps(
            {"display": "Gate", "language": "en", "gender": "female", "audio": base64.b64encode(tone_wav()).decode(),
             "reference_text": "hello there"}).encode(), JSON)[1])["id"]
        for language in ("zh", "en"):
            call(node.url + "/v1/defaults", "PUT", json.dumps({"language": language, "female": voice}).encode(), JSON)
        timed(node.url, announcement("KA100"))  # the engine's first answer is not counted

        fresh = [timed(node.url, announcement(f"CA{981 + i}"))[0] for i in range(ROUNDS)]
        mixed = [timed(node.url, announcement("CA981", -17 - i))[0] for i in range(ROUNDS)]
        kept = [timed(node.url, announcement("CA981"))[0] for _ in range(ROUNDS * 3)]
        _, headers, size = timed(node.url, announcement("CA981"))
        fresh_ms, mixed_ms, kept_ms = (statistics.median(v) for v in (fresh, mixed, kept))
        print(f"announcement: chime + zh + en, {headers['X-KAVRO-Duration-Ms']} ms of audio, {size} bytes WAV")
        print(f"new lines (2 syntheses + mixing): median {fresh_ms:.1f} ms")
        print(f"cached lines, new whole (mixing): median {mixed_ms:.1f} ms  ratio to new {mixed_ms / fresh_ms:.3f}")
        print(f"kept whole (X-KAVRO-Cache {headers['X-KAVRO-Cache']}): median {kept_ms:.2f} ms  "
              f"ratio to new {kept_ms / fresh_ms:.4f}")
        for target in (-23, -16, -10):
            _, headers, _ = timed(node.url, announcement("CA981", target))
            print(f"target {target} LUFS: measured {headers['X-KAVRO-Loudness']} LUFS")
    finally:
        node.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
