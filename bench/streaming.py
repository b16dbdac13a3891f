#!/usr/bin/env python3
"""Time to the first byte of a five-sentence line, streamed against not streamed, with the
stand-in engine taking as long as the speech it returns (S2_STANDIN_RTF=1.0, a small GPU or a
fast CPU). Each round speaks a line no cache has; the figure is the streamed answer's first
byte over the whole answer's time (goal: under 0.3).

usage: streaming.py <kavro-server> <s2-standin>   (BENCH_ROUNDS, default 3; BENCH_RTF, default 1.0)
"""
import http.client, json, os, shutil, statistics, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, clone_voice, free_port, make_home  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
WORDS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]


def line(round_):
    word = WORDS[round_ % len(WORDS)]
    return (f"Flight {word} to Frankfurt is now boarding. Passengers in group {word}, please come to gate B12. "
            f"Please have your boarding pass ready. Flight {word} will close in ten minutes. Thank you.")


def timed(port, body):
    """(seconds to the first byte of the body, seconds to its end, bytes)"""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    started = time.monotonic()
    conn.request("POST", "/v1/tts", json.dumps(body), {"Content-Type": "application/json"})
    answer = conn.getresponse()
    assert answer.status == 200, answer.read()
    first = answer.read1(1) if hasattr(answer, "read1") else answer.read(1)
    first_at = time.monotonic() - started
    rest = answer.read()
    conn.close()
    return first_at, time.monotonic() - started, len(first) + len(rest)


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.environ["S2_STANDIN_RTF"] = os.environ.get("BENCH_RTF", "1.0")
    home = make_home(tempfile.mkdtemp(prefix="kavro-bench-stream-"), standin)
    node = Node(exe, home, free_port())
    node.start()
    try:
        voice = json.loads(clone_voice(node)[1])["id"]
        streamed, whole = [], []
        for r in range(ROUNDS):
            base = {"text": line(r), "language": "en", "voice": voice, "format": "mp3"}
            whole.append(timed(node.port, base))
            # Another round's words, so that no sentence of it is cached either.
            streamed.append(timed(node.port, dict(base, text=line(r + len(WORDS) // 2), stream=True)))
            print(f"round {r + 1}: whole {whole[-1][1]:.2f} s (first byte {whole[-1][0]:.2f} s), "
                  f"streamed first byte {streamed[-1][0]:.2f} s of {streamed[-1][1]:.2f} s", flush=True)
        first = statistics.median(s[0] for s in streamed)
        total = statistics.median(w[1] for w in whole)
        print(f"median: whole answer {total:.2f} s; streamed first byte {first:.2f} s, end {statistics.median(s[1] for s in streamed):.2f} s")
        print(f"time to first byte, streamed / whole answer: {first / total:.3f} (goal < 0.3)")
        print(f"time to first byte, not streamed / whole answer: {statistics.median(w[0] / w[1] for w in whole):.3f}")
    finally:
        node.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
