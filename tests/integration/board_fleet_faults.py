#!/usr/bin/env python3
"""A fleet's board when its database is not what the nodes left, with screens following both
nodes all along (each a client that comes back with the last event it saw, as the display page
does): recreated empty (publications refused with the reason, no new board made, the screens keep
what they showed; the library pushed back, the board follows it), restored from an older dump and
a failover to a server that lacks the latest events (every node and screen takes the board as it
is now, and every publication after it; the first one after a restart of the server is kept, not
refused). Each case ends with every screen showing what the database holds.

usage: board_fleet_faults.py <kavro-server> <s2-standin>
"""
import json, os, subprocess, sys, threading, time

from local_server import call, eventually
from postgres import _bin, fleet
from sse_client import Sse

JSON = {"Content-Type": "application/json"}
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def publish(node, text):
    return call(node.url + "/v1/announce", "POST", json.dumps(
        {"speak": False, "display": {"zones": ["G1"]}, "parts": [{"text": text, "language": "en"}]}).encode(), JSON)


def published(node, text):
    status, body, _ = publish(node, text)
    assert status == 201, (text, status, body)
    return json.loads(body)["board"]["id"]


class Screen(threading.Thread):
    """A screen of zone G1 on one node: it applies what it is sent and, when its stream ends,
    comes back naming the last event it saw."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node, self.current, self.last, self.stopping, self.lock = node, {}, None, False, threading.Lock()
        self.start()

    def run(self):
        while not self.stopping:
            try:
                stream = Sse(self.node.port, "/v1/board/events?zone=G1", {"Last-Event-ID": self.last} if self.last else {})
                while not self.stopping:
                    message = stream.next(timeout=30)
                    if "event" not in message:
                        continue
                    data = json.loads(message["data"])
                    with self.lock:
                        if message["event"] == "board":
                            self.current = {e["id"]: e for e in data["current"]}
                        elif message["event"] == "published":
                            self.current[data["id"]] = data
                        elif message["event"] in ("expired", "withdrawn"):
                            self.current.pop(data["id"], None)
                        self.last = message.get("id") or self.last
            except Exception:
                time.sleep(0.3)

    def shown(self):
        with self.lock:
            return set(self.current)


def in_database(pg):
    """The entries the database holds as current."""
    if pg.sql("SELECT to_regclass('kavro_board_events') IS NULL") == "t":
        return set()
    rows = pg.sql("SELECT entry_id FROM kavro_board_events GROUP BY entry_id"
                  " HAVING bool_or(kind = 'published') AND NOT bool_or(kind IN ('expired', 'withdrawn'))")
    return set(rows.split("\n")) if rows else set()


def node_board(node):
    return {e["id"] for e in json.loads(call(node.url + "/v1/board?zone=G1")[1])["current"]}


def all_equal_to_database(pg, nodes, screens, what):
    eventually(f"{what}: every node and screen shows what the database holds",
               lambda: all(node_board(n) == in_database(pg) for n in nodes) and all(s.shown() == in_database(pg) for s in screens), 30)


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with fleet(exe, standin, "kavro-board-faults-", 2) as (pg, library, nodes, base):
        one, two = nodes
        eventually("the nodes follow the library", lambda: publish(one, "Ready")[0] == 201, 30)
        screens = [Screen(one), Screen(two), Screen(two)]
        flags = ["-h", "127.0.0.1", "-p", str(pg.port), "-U", "postgres"]
        env = dict(os.environ, PGPASSWORD="postgres-test-password")
        try:
            first = [published(n, f"Before {i}") for i, n in enumerate((one, two, one))]
            all_equal_to_database(pg, nodes, screens, "to begin with")

            # Restored from an older dump: what came after it leaves every screen; what is
            # published after the restore (numbered below what the nodes saw) reaches them all.
            dump = os.path.join(pg.root, "board.dump")
            subprocess.run([_bin("pg_dump"), *flags, "-Fc", "-f", dump, "kavro"], check=True, env=env, capture_output=True)
            lost = [published(one, f"Lost {i}") for i in range(4)]
            eventually("screens show the later ones", lambda: all(set(lost) <= s.shown() for s in screens))
            subprocess.run([_bin("pg_restore"), *flags, "--clean", "--if-exists", "-d", "kavro", dump], check=True,
                           env=env, capture_output=True)
            after = [published(n, f"After restore {i}") for i, n in enumerate((two, one, two))]
            all_equal_to_database(pg, nodes, screens, "restored older")
            shown = screens[0].shown()
            assert set(after) <= shown and not set(lost) & shown and set(first) <= shown, (after, lost, shown)
            print(f"restored older: {len(lost)} later entries left every screen, {len(after)} published after the restore reached them all")

            # A failover to a server that lacks the latest events: every connection breaks; the
            # first publication after it is kept (the pooled connection tried again), none shows what is gone.
            subprocess.run([_bin("pg_dump"), *flags, "-Fc", "-f", dump, "kavro"], check=True, env=env, capture_output=True)
            lagged = [published(two, f"Not replicated {i}") for i in range(5)]
            subprocess.run([_bin("pg_restore"), *flags, "--clean", "--if-exists", "-d", "kavro", dump], check=True,
                           env=env, capture_output=True)
            pg.stop()
            pg.start()
            status, body, _ = publish(one, "First after the failover")
            assert status == 201, (status, body)
            all_equal_to_database(pg, nodes, screens, "failover")
            assert not set(lagged) & screens[1].shown() and json.loads(body)["board"]["id"] in screens[1].shown()
            print("failover: the first publication after it kept (201), the 5 entries the new server lacks left every screen")

            # Recreated empty: refused with the reason, no board of its own made, screens keep
            # what they show; the library pushed back, the board follows the database again.
            before = screens[0].shown()
            pg.sql("DROP DATABASE kavro WITH (FORCE)", database="postgres")
            pg.sql("CREATE DATABASE kavro OWNER kavro", database="postgres")
            eventually("publications are refused", lambda: publish(two, "Nobody sees this")[0] == 503, 30)
            status, body, _ = publish(one, "Nobody sees this either")
            assert status == 503 and "holds no shared library" in json.loads(body)["message"], (status, body)
            time.sleep(3)
            assert pg.sql("SELECT to_regclass('kavro_board_events') IS NULL") == "t", "a node made a new board"
            assert all(s.shown() == before for s in screens), "a screen lost what it showed"
            pushed = subprocess.run([exe, "--home", one.home, "--push-library"], capture_output=True, text=True, env=ENV)
            assert pushed.returncode == 0, pushed.stderr
            eventually("publishing again", lambda: publish(two, "Back")[0] == 201, 30)
            all_equal_to_database(pg, nodes, screens, "recreated and pushed back")
            print("recreated empty: refused with the reason, no board made, screens kept theirs; after the push they follow the database")
        finally:
            for s in screens:
                s.stopping = True


if __name__ == "__main__":
    main()
