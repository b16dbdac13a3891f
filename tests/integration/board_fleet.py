#!/usr/bin/env python3
"""Two kavro-server nodes on one PostgreSQL library share one board: a screen attached to node 2
shows what node 1 published, with the same event numbers on both nodes, and so does the display
page in chromium (tests/browser/display_fleet.mjs, its packages installed); an announcement's
expiry is one event for the fleet, however many nodes saw its time come; a node that restarts
catches up on what was published while it was away; without the database a publication is
refused with the reason.

usage: board_fleet.py <kavro-server> <s2-standin>
"""
import json, os, signal, subprocess, sys, threading, time

from local_server import call, eventually
from postgres import fleet
from sse_client import Sse
from fleet_recovery import cluster_pids

JSON = {"Content-Type": "application/json"}


def publish(node, zone, text, **display):
    status, body, _ = call(node.url + "/v1/announce", "POST", json.dumps(
        {"speak": False, "display": {"zones": [zone], **display}, "parts": [{"text": text, "language": "en"}]}).encode(), JSON)
    assert status == 201, (status, body)
    return json.loads(body)["board"]


def events(stream, count):
    got = []
    while len(got) < count:
        message = stream.next(timeout=15)
        if message.get("event") in ("published", "expired"):
            got.append((message["event"], int(message["id"]), json.loads(message["data"])["id"]))
    return got


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with fleet(exe, standin, "kavro-board-fleet-", 2) as (pg, library, nodes, base):
        one, two = nodes
        on_two = Sse(two.port, "/v1/board/events?zone=G7")
        on_one = Sse(one.port, "/v1/board/events?zone=G7")
        assert on_two.next()["event"] == "board" and on_one.next()["event"] == "board"

        started = time.time()
        entry = publish(one, "G7", "Gate G7 changed to G9")
        [(kind, seq, entry_id)] = events(on_two, 1)
        print(f"node 2's screen showed node 1's announcement after {1000 * (time.time() - started):.0f} ms")
        assert (kind, entry_id) == ("published", entry["id"])
        assert events(on_one, 1) == [(kind, seq, entry_id)], "the nodes number the event alike"
        view = json.loads(call(two.url + "/v1/board?zone=G7")[1])
        assert [e["id"] for e in view["current"]] == [entry["id"]], view
        browser = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")
        subprocess.run(["node", "display_fleet.mjs", two.url, one.url], cwd=browser, check=True, timeout=120)

        # Published on both nodes at once: every screen gets every one, in one order.
        made = [publish(nodes[i % 2], "G7", f"Parallel {i}")["id"] for i in range(6)]
        seen_two, seen_one = events(on_two, 6), events(on_one, 6)
        assert seen_two == seen_one and sorted(e[2] for e in seen_two) == sorted(made), (seen_two, seen_one)
        assert [e[1] for e in seen_two] == sorted(e[1] for e in seen_two)

        # One expiry for the fleet.
        short = publish(two, "G7", "Ten seconds", expires_s=10)["id"]
        events(on_one, 1)
        events(on_two, 1)
        expired_two, expired_one = events(on_two, 1), events(on_one, 1)
        assert expired_two == expired_one and expired_two[0][0] == "expired" and expired_two[0][2] == short
        count = pg.sql(f"SELECT count(*) FROM kavro_board_events WHERE entry_id = '{short}' AND kind = 'expired'")
        assert count == "1", count
        print("the expiry is one event, numbered alike on both nodes")

        # Node 2 restarts; what node 1 published meanwhile reaches its screen when it names its last event.
        last = expired_two[0][1]
        on_two.close()
        two.stop()
        away = publish(one, "G7", "Published while node 2 was down")["id"]
        two.start()
        back = Sse(two.port, "/v1/board/events?zone=G7", {"Last-Event-ID": str(last)})
        assert events(back, 1)[0][2] == away
        back.close()
        on_one.close()
        print("node 2 caught up after its restart")

        # A silent database holds only the board's own work: with 8 spoken publications waiting
        # for it, a new line, a cached one and /metrics on that node come in their usual time,
        # and each publication is answered with its audio, saying the board did not take it.
        call(one.url + "/v1/tts?text=Gate+G7+cached&language=en")
        pids = cluster_pids(pg)
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        try:
            answers = []
            def spoken(i):
                status, body, headers = call(one.url + "/v1/announce", "POST", json.dumps(
                    {"display": {"zones": ["G7"]}, "parts": [{"text": f"Frozen board {i}", "language": "en"}]}).encode(), JSON)
                answers.append((status, body[:4], headers.get("X-KAVRO-Board-Error"), headers.get("X-KAVRO-Board-Id")))
            pending = [threading.Thread(target=spoken, args=(i,)) for i in range(8)]
            for t in pending:
                t.start()
            time.sleep(1.0)
            took = {}
            for name, path in (("new line", f"/v1/tts?text=Gate+{int(time.time())}+opens&language=en"),
                               ("cached line", "/v1/tts?text=Gate+G7+cached&language=en"), ("metrics", "/metrics")):
                started = time.time()
                status, _, _ = call(one.url + path)
                took[name] = time.time() - started
                assert status == 200 and took[name] < 2, (name, status, took[name])
            for t in pending:
                t.join()
            assert all(a[0] == 200 and a[1] == b"RIFF" and (a[2] or a[3]) for a in answers), answers
            print("frozen database, 8 publications waiting: " + ", ".join(f"{k} {v:.2f} s" for k, v in took.items()) +
                  f"; {sum(1 for a in answers if a[2])} of 8 answered with their audio and X-KAVRO-Board-Error")
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)

        # Without the database an announcement for the screens is refused with the reason, not lost quietly.
        pg.stop()
        status, body, _ = call(one.url + "/v1/announce", "POST", json.dumps(
            {"speak": False, "display": {"zones": ["G7"]}, "parts": [{"text": "Nobody sees this", "language": "en"}]}).encode(), JSON)
        assert status == 503 and json.loads(body)["error"] == "library_unavailable", (status, body)
        assert "Gate G7 changed to G9" in call(two.url + "/v1/board?zone=G7")[1].decode()
        print("without the database: 503 library_unavailable, the board as it was")


if __name__ == "__main__":
    main()
