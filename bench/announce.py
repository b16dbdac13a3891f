#!/usr/bin/env python3
"""Announcements from kavro-server with the stand-in engine (answering at once), on 127.0.0.1,
each against its reference measured in the same run, in interleaved rounds:

- n new lines (n = 1, 8, 32) as one levelled announcement, against n other new lines of the
  same shape asked one by one (the sum of their times);
- the same lines, now cached, in a new whole (another loudness target), against the sum of
  their hits asked one by one;
- a whole announcement asked again (kept whole), against its first making;
- the loudness reached for each target, measured by ffmpeg's ebur128 filter (integrated and
  true peak), against the target and the -1 dBTP ceiling.

usage: announce.py <kavro-server> <s2-standin>   (BENCH_ROUNDS per case, default 7)
"""
import json, os, re, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, call, clone_voice, free_port, make_home  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
JSON = {"Content-Type": "application/json"}


def line(tag, i):
    if i % 2:
        return {"text": f"{tag} 航班现在开始登机,请到 B{i % 40 + 1} 登机口", "language": "zh", "gender": "female"}
    return {"text": f"Flight {tag} to Frankfurt is now boarding at gate B{i % 40 + 1}", "language": "en", "gender": "female"}


def lines(tag, n):
    return [line(f"{tag}{i}", i) for i in range(n)]


def announcement(parts, loudness=-16):
    return json.dumps({"format": "wav", "loudness": loudness, "parts": parts}).encode()


def timed(url, path, body):
    started = time.perf_counter()
    status, data, headers = call(url + path, "POST", body, JSON, timeout=120)
    elapsed = (time.perf_counter() - started) * 1000
    if status != 200:
        raise SystemExit(f"{path} answered {status}: {data[:200]!r}")
    return elapsed, headers, data


def one_by_one(url, parts):
    return sum(timed(url, "/v1/tts", json.dumps({**p, "format": "wav"}).encode())[0] for p in parts)


def ebur128(wav, folder):
    path = os.path.join(folder, "measured.wav")
    open(path, "wb").write(wav)
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-filter_complex", "ebur128=peak=true",
                          "-f", "null", "-"], capture_output=True, text=True, timeout=120).stderr
    summary = out[out.rindex("Summary:"):]
    return float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1)), float(re.search(r"Peak:\s+(-?[\d.]+) dBFS", summary).group(1))


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    base = tempfile.mkdtemp(prefix="kavro-announce-")
    node = Node(exe, make_home(os.path.join(base, "home"), standin), free_port())
    try:
        node.start()
        voice = json.loads(clone_voice(node)[1])["id"]
        for language in ("zh", "en"):
            call(node.url + "/v1/defaults", "PUT", json.dumps({"language": language, "female": voice}).encode(), JSON)
        timed(node.url, "/v1/announce", announcement(lines("KA", 2)))  # the engine's first answer is not counted

        print("announcement of n lines against the same lines one by one (median of interleaved rounds)")
        for n in (1, 8, 32):
            fresh, single, mixed, hits = [], [], [], []
            for r in range(ROUNDS):
                mine, theirs = lines(f"A{n}R{r}-", n), lines(f"B{n}R{r}-", n)
                if r % 2:
                    single.append(one_by_one(node.url, theirs))
                    fresh.append(timed(node.url, "/v1/announce", announcement(mine))[0])
                else:
                    fresh.append(timed(node.url, "/v1/announce", announcement(mine))[0])
                    single.append(one_by_one(node.url, theirs))
                # The lines now cached, in a whole not made before.
                mixed.append(timed(node.url, "/v1/announce", announcement(mine, -17 - r % 5 - 0.5 * (r // 5)))[0])
                hits.append(one_by_one(node.url, [{**p} for p in mine]))
            f, s, m, h = (statistics.median(v) for v in (fresh, single, mixed, hits))
            print(f"  {n:2} new lines: {f:7.1f} ms against {s:7.1f} ms one by one   ratio {f / s:.2f} (goal <= 1.15)")
            print(f"  {n:2} cached:    {m:7.1f} ms against {h:7.1f} ms of hits     ratio {m / h:.2f} (goal <= 2)")

        body = announcement(lines("CA", 2))
        first = timed(node.url, "/v1/announce", body)[0]
        kept = statistics.median(timed(node.url, "/v1/announce", body)[0] for _ in range(ROUNDS * 3))
        print(f"kept whole: {kept:.2f} ms against {first:.1f} ms for its making   ratio {kept / first:.4f}")

        print("loudness reached, measured by ffmpeg ebur128 (goal: within 0.5 LU, true peak <= -1 dBTP)")
        parts = [{"chime": "two-note"}, {"pause_ms": 400}, *lines("LV", 4)]
        for target in (-23, -16, -10):
            _, headers, wav = timed(node.url, "/v1/announce", announcement(parts, target))
            integrated, peak = ebur128(wav, base)
            print(f"  target {target} LUFS: {integrated:.1f} LUFS ({integrated - target:+.1f} LU), true peak {peak:.1f} dBTP"
                  f"  (KAVRO says {headers['X-KAVRO-Loudness']})")
        for target in (-23, -16):
            _, headers, wav = timed(node.url, "/v1/tts", json.dumps({**line("LN", 0), "loudness": target}).encode())
            integrated, peak = ebur128(wav, base)
            print(f"  a line at {target} LUFS: {integrated:.1f} LUFS ({integrated - target:+.1f} LU), true peak {peak:.1f} dBTP")
    finally:
        node.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
