#!/usr/bin/env python3
"""The display board of one kavro-server: announcements published with a display block (spoken
or shown only) reach a zone's screens as Server-Sent Events read by a plain HTTP client, with
each language's place in the audio; other zones' announcements do not; expiry is an event;
bad display blocks change nothing; a screen that names the last event it saw misses nothing
published while it was away, across a restart of the server; the number of screens is bounded;
a display key reads the board and cannot publish.

usage: board.py <kavro-server> <s2-standin>
"""
import json, os, shutil, sys, tempfile, time

from local_server import Node, call, free_port, make_home
from sse_client import Sse

JSON = {"Content-Type": "application/json"}


def post(node, path, doc, headers=None):
    status, body, answer_headers = call(node.url + path, "POST", json.dumps(doc).encode(), {**JSON, **(headers or {})})
    return status, body, answer_headers


def shown_only(zone, text, **display):
    return {"speak": False, "display": {"zones": [zone], **display}, "parts": [{"text": text, "language": "en"}]}


def published(stream, timeout=10):
    """The next published or expired event (heartbeats and the first view skipped)."""
    while True:
        message = stream.next(timeout)
        if message.get("event") in ("published", "expired"):
            return message["event"], int(message["id"]), json.loads(message["data"])


def board(node, zone, headers=None):
    status, body, _ = call(f"{node.url}/v1/board?zone={zone}", headers=headers)
    assert status == 200, (status, body)
    return json.loads(body)


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    base = tempfile.mkdtemp(prefix="kavro-board-")
    home = make_home(os.path.join(base, "node"), standin)
    json.dump({"server": {"uiLanguage": "en", "maxBoardClients": 3}}, open(os.path.join(home, "data", "config.json"), "w"))
    node = Node(exe, home, free_port())
    streams = []
    try:
        node.start()
        screen = Sse(node.port, "/v1/board/events?zone=T1-A")
        streams.append(screen)
        assert screen.status == 200 and screen.headers["content-type"].startswith("text/event-stream"), screen.headers
        first = screen.next()
        assert first["event"] == "board" and json.loads(first["data"])["current"] == [], first

        # Shown only: 201 with the entry; the screen gets it at once.
        status, body, _ = post(node, "/v1/announce", shown_only("T1-A", "Gate B12 is now open"))
        assert status == 201, (status, body)
        entry = json.loads(body)["board"]
        kind, first_id, event = published(screen)
        assert kind == "published" and event["id"] == entry["id"] and event["texts"][0]["text"] == "Gate B12 is now open"
        assert event["spoken"] is False and event["texts"][0]["start_ms"] is None

        # Spoken in two languages: the audio comes back and the board says where each language is heard.
        status, body, headers = post(node, "/v1/announce", {
            "display": {"zones": ["T1-A", "T2"], "priority": "urgent", "expires_s": 120},
            "parts": [{"chime": "two-note"}, {"text": "Flight CA981 now boarding", "language": "en"},
                      {"pause_ms": 300}, {"text": "CA981航班现在登机", "language": "zh"}]})
        assert status == 200 and body[:4] == b"RIFF", (status, body[:200])
        kind, second_id, event = published(screen)
        assert second_id > first_id and event["id"] == headers["X-KAVRO-Board-Id"] and event["priority"] == "urgent"
        en, zh = event["texts"]
        assert (en["language"], en["text"], zh["language"], zh["text"]) == ("en", "Flight CA981 now boarding", "zh", "CA981航班现在登机")
        assert 0 < en["start_ms"] < en["end_ms"] <= zh["start_ms"] - 290 < zh["end_ms"], event["texts"]
        print(f"spoken announcement on the board: en {en['start_ms']}-{en['end_ms']} ms, zh {zh['start_ms']}-{zh['end_ms']} ms")

        # Another zone's announcement never reaches this screen; the next one for it does.
        assert post(node, "/v1/announce", shown_only("T2", "Only for T2"))[0] == 201
        assert post(node, "/v1/announce", shown_only("T1-A", "Back to T1-A"))[0] == 201
        assert published(screen)[2]["texts"][0]["text"] == "Back to T1-A"

        # Bad display blocks: a clear 400 each, nothing published.
        before = board(node, "T1-A")["seq"]
        for path, doc, words in [
            ("/v1/announce", shown_only("T1 A", "x"), "zone name"),
            ("/v1/announce", {**shown_only("T1-A", "x"), "display": {"zones": [f"Z{i}" for i in range(33)]}}, "over the limit of 32"),
            ("/v1/announce", shown_only("T1-A", "x", expires_s=5), "from 10 to 86400"),
            ("/v1/announce", shown_only("T1-A", "x", expires_s=100000), "from 10 to 86400"),
            ("/v1/announce", shown_only("T1-A", "x", priority="loud"), "normal or urgent"),
            ("/v1/announce", {**shown_only("T1-A", "x"), "display": {"zones": ["T1-A"], "colour": "red"}}, "no member"),
            ("/v1/announce", {**shown_only("T1-A", "x"), "display": "T1-A"}, "must be an object"),
            ("/v1/announce", {"speak": False, "parts": [{"text": "x"}]}, "needs a display block"),
            ("/v1/announce", {"display": {"zones": ["T1-A"]}, "parts": [{"text": "x", "display": {"zones": ["T1-A"]}}]}, "top level"),
            ("/v1/tts", {"text": "x", "display": {"zones": ["T1-A"]}}, "top level"),
            ("/v1/audio/speech", {"input": "x", "display": {"zones": ["T1-A"]}}, "top level"),
        ]:
            status, body, _ = post(node, path, doc)
            assert status == 400 and words in body.decode(), (path, doc, status, body)
        status, body, _ = call(node.url + "/v1/board?zone=T1%20A")
        assert status == 400 and b"zone name" in body, (status, body)
        assert board(node, "T1-A")["seq"] == before
        print("11 bad display blocks refused with their reasons; the board unchanged")

        # At most server.maxBoardClients screens.
        streams += [Sse(node.port, "/v1/board/events"), Sse(node.port, "/v1/board/events?zone=T2")]
        refused = Sse(node.port, "/v1/board/events")
        assert refused.status == 503 and b"maxBoardClients" in refused.body, (refused.status, refused.body)
        refused.close()
        for s in streams[1:]:
            s.close()

        # Expiry is an event, and the entry moves to the earlier ones.
        status, body, _ = post(node, "/v1/announce", shown_only("T1-A", "Short notice", expires_s=10))
        short = json.loads(body)["board"]["id"]
        assert published(screen)[2]["id"] == short
        while True:
            kind, _, event = published(screen, timeout=30)
            if kind == "expired" and event["id"] == short:
                break
        view = board(node, "T1-A")
        assert short not in [e["id"] for e in view["current"]] and view["earlier"][0]["id"] == short, view
        print("an announcement of 10 s expired with an event and moved to the earlier ones")

        # The screen goes away; an announcement comes; the server restarts; the screen names its last event.
        seen = board(node, "T1-A")["seq"]
        screen.close()
        status, body, _ = post(node, "/v1/announce", shown_only("T1-A", "While the screen was away"))
        away = json.loads(body)["board"]["id"]
        node.stop()
        node.start()
        screen = Sse(node.port, "/v1/board/events?zone=T1-A", {"Last-Event-ID": str(seen)})
        streams = [screen]
        kind, resumed_id, event = published(screen)
        assert kind == "published" and event["id"] == away and resumed_id > seen, (kind, event)
        assert post(node, "/v1/announce", shown_only("T1-A", "After the restart"))[0] == 201
        assert published(screen)[2]["texts"][0]["text"] == "After the restart"
        print(f"resumed after a restart from event {seen}: the announcement made meanwhile came first")

        # An unknown event number gets the whole board instead.
        fresh = Sse(node.port, "/v1/board/events?zone=T1-A", {"Last-Event-ID": "999999"})
        assert fresh.next()["event"] == "board"
        fresh.close()

        # Keys: a display key reads the board and cannot publish, nor can a speak key; a
        # publish key publishes and takes its own off again, an operator anyone's.
        status, body, _ = post(node, "/v1/keys", {"name": "ops", "scopes": "speak,admin,display,publish"})
        assert status == 201, (status, body)
        ops_key = {"Authorization": "Bearer " + json.loads(body)["key"]}
        keys = {}
        for name, scopes, extra in (("screen", "display", {}), ("desk", "speak", {}), ("gate-b", "publish", {"zones": ["T1-A"]}),
                                    ("gate-c", "publish", {"highest_priority": "normal"})):
            status, body, _ = post(node, "/v1/keys", {"name": name, "scopes": scopes, **extra}, ops_key)
            assert status == 201, (status, body)
            keys[name] = {"Authorization": "Bearer " + json.loads(body)["key"]}
        assert call(node.url + "/v1/board?zone=T1-A")[0] == 401
        assert board(node, "T1-A", keys["screen"])["current"]
        assert post(node, "/v1/announce", shown_only("T1-A", "x"), keys["screen"])[0] == 403
        status, body, _ = post(node, "/v1/announce", shown_only("T1-A", "x"), keys["desk"])
        assert status == 403 and b"publish" in body, (status, body)
        assert post(node, "/v1/announce", shown_only("T1-B", "Not my gate"), keys["gate-b"])[0] == 403
        assert post(node, "/v1/announce", shown_only("T1-A", "Urgent", priority="urgent"), keys["gate-c"])[0] == 403
        keyed = Sse(node.port, "/v1/board/events?zone=T1-A", keys["screen"])
        assert keyed.status == 200 and keyed.next()["event"] == "board"
        status, body, _ = post(node, "/v1/announce", shown_only("T1-A", "By the gate"), keys["gate-b"])
        assert status == 201, (status, body)
        mine = json.loads(body)["board"]["id"]
        assert "publisher" not in json.loads(body)["board"]
        assert published(keyed)[2]["id"] == mine
        assert call(f"{node.url}/v1/board/{mine}", "DELETE", headers=keys["gate-c"])[0] == 403
        assert call(f"{node.url}/v1/board/{mine}", "DELETE", headers=keys["desk"])[0] == 403
        status, body, _ = call(f"{node.url}/v1/board/{mine}", "DELETE", headers=keys["gate-b"])
        assert status == 200, (status, body)
        while True:
            message = keyed.next(10)
            if message.get("event") == "withdrawn":
                assert json.loads(message["data"])["id"] == mine
                break
        assert mine not in [e["id"] for e in board(node, "T1-A", keys["screen"])["current"] + board(node, "T1-A", keys["screen"])["earlier"]]
        assert call(f"{node.url}/v1/board/{mine}", "DELETE", headers=keys["gate-b"])[0] == 404
        status, body, _ = post(node, "/v1/announce", shown_only("T1-A", "Theirs"), keys["gate-c"])
        theirs = json.loads(body)["board"]["id"]
        assert call(f"{node.url}/v1/board/{theirs}", "DELETE", headers=ops_key)[0] == 200
        keyed.close()
        time.sleep(0.2)
        log = open(os.path.join(home, "server.log"), encoding="utf-8", errors="replace").read()
        for line in (f"key gate-b: board {mine} published (zones T1-A, priority normal) -> 201",
                     f"key gate-b: board {mine} withdrawn (published by key gate-b) (zones T1-A, priority normal) -> 200",
                     f"key ops: board {theirs} withdrawn (published by key gate-c)",
                     "key desk: refused to publish on zones T1-A"):
            assert line in log, line
        print("keys: display reads, speak does not publish, publish keys within their zones and priority; withdrawals reach the screens")

        # The screen's page is served with the console's protections.
        status, body, headers = call(node.url + "/display/?zone=T1-A")
        assert status == 200 and b"display.js" in body and "frame-ancestors 'none'" in headers["Content-Security-Policy"]
        print("keys: display reads, speak publishes; the display page is served")
    finally:
        for s in streams:
            s.close()
        node.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
