#!/usr/bin/env python3
"""Three kavro-server nodes sharing one voice library in a PostgreSQL server the test starts
itself: a clone on one node speaks on the others, a binding set on one routes on another,
parallel clones spread over the nodes get one id each everywhere; with the database stopped
known voices still speak, changes answer 503 library_unavailable and a node starts from its
copy; the nodes catch up once it is back; --push-library twice changes nothing the second
time; a wrong password, a broken connection string and a newer schema stop start-up.

usage: fleet.py <kavro-server> <s2-standin>
"""
import json, os, subprocess, sys, threading, time

from local_server import (Node, call, clone_voice as clone, configure_library as configure, eventually, free_port,
                          make_home, voice_ids)
from postgres import fleet

JSON = {"Content-Type": "application/json"}


def health(node):
    return json.loads(call(node.url + "/v1/health")[1])


def speaks(node, **query):
    path = "/v1/tts?text=Flight+CA981+is+boarding&" + "&".join(f"{k}={v}" for k, v in query.items())
    status, _, headers = call(node.url + path)
    return status, headers.get("X-KAVRO-Voice")


def refuses_to_start(exe, home, words):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    out = subprocess.run([exe, "--home", home], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode != 0, f"started anyway: {out.stderr[-2000:]}"
    assert words in out.stderr, f"{words!r} not in {out.stderr[-2000:]!r}"
    print(f"start-up refused: {words}")


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with fleet(exe, standin, "kavro-fleet-", 3) as (pg, library, nodes, base):
        one, two, three = nodes
        assert health(one)["library"]["connected"] is True, health(one)
        assert "kavro_library_connected 1" in call(one.url + "/metrics")[1].decode()

        # A clone on node 1 is listed and speaks on nodes 2 and 3.
        status, body, _ = clone(one)
        assert status == 200, body
        voice = json.loads(body)["id"]
        eventually("the clone reaches nodes 2 and 3", lambda: all(voice in voice_ids(n) for n in (two, three)))
        assert speaks(three, voice=voice) == (200, voice)

        # A binding set on node 2 routes on node 3.
        status, body, _ = call(two.url + "/v1/airlines", "PUT", json.dumps(
            {"airline": "CCA", "language": "en", "gender": "female", "voice": voice}).encode(), JSON)
        assert status == 200, body
        eventually("the binding routes on node 3", lambda: speaks(three, airline="CCA", language="en", gender="female")[1] == voice)

        # Eight clones of one recording at once, spread over the nodes: eight ids, the same everywhere.
        answers = [None] * 8
        def clone_on(i):
            answers[i] = clone(nodes[i % 3], seconds=7, display=f"Parallel {i}")
        threads = [threading.Thread(target=clone_on, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(a[0] == 200 for a in answers), [a[:2] for a in answers]
        made = {json.loads(a[1])["id"] for a in answers}
        assert len(made) == 8, made
        eventually("every node lists the same nine voices", lambda: all(voice_ids(n) == made | {voice} for n in nodes))
        print(f"8 parallel clones over 3 nodes: 8 ids, the same on every node")

        # The database stopped: known voices speak, changes are refused with the reason, nothing is lost.
        pg.stop()
        eventually("nodes notice the database is gone", lambda: not health(two)["library"]["connected"])
        assert speaks(two, voice=voice)[0] == 200
        status, body, _ = clone(one, seconds=8)
        assert status == 503 and json.loads(body)["error"] == "library_unavailable", (status, body)
        status, body, _ = call(two.url + "/v1/voices/" + voice, "DELETE")
        assert status == 503, (status, body)
        assert voice_ids(one) == made | {voice}
        assert "kavro_library_connected 0" in call(two.url + "/metrics")[1].decode()
        # A node started while the database is down starts from its copy.
        three.stop()
        three.start()
        assert voice_ids(three) == made | {voice}
        assert speaks(three, airline="CCA", language="en", gender="female") == (200, voice)
        print("database down: voices speak, changes get 503, a restarted node starts from its copy")

        # The database back: the nodes reconnect; a node that missed changes while stopped catches up.
        pg.start()
        eventually("nodes reconnect", lambda: all(health(n)["library"]["connected"] for n in nodes), 30)
        three.stop()
        gone = sorted(made)[0]
        deleted = call(one.url + "/v1/voices/" + gone, "DELETE")
        assert deleted[0] == 200, deleted
        assert call(one.url + "/v1/defaults", "PUT", json.dumps({"language": "ja", "female": voice}).encode(), JSON)[0] == 200
        three.start()
        assert voice_ids(three) == (made | {voice}) - {gone}
        assert speaks(three, language="ja", gender="female")[1] == voice
        print("database back: nodes reconnect, a node that missed changes catches up at start")

        # A node's own files library pushed into the shared one, twice.
        solo = make_home(os.path.join(base, "solo"), standin)
        configure(solo, "")
        alone = Node(exe, solo, free_port())
        alone.start()
        own = json.loads(clone(alone, seconds=9, display="Solo")[1])["id"]
        call(alone.url + "/v1/airlines", "PUT", json.dumps(
            {"airline": "JAL", "language": "ja", "gender": "male", "voice": own}).encode(), JSON)
        alone.stop()
        configure(solo, library)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        first = subprocess.run([exe, "--home", solo, "--push-library"], capture_output=True, text=True, env=env)
        assert first.returncode == 0 and "1 voice(s) and 1 binding(s) added" in first.stderr, first.stderr
        version = pg.sql("SELECT version FROM kavro_library")
        again = subprocess.run([exe, "--home", solo, "--push-library"], capture_output=True, text=True, env=env)
        assert again.returncode == 0 and "0 voice(s) and 0 binding(s) added; 1 voice(s) and 1 binding(s) already there" in again.stderr, again.stderr
        assert pg.sql("SELECT version FROM kavro_library") == version, "a second push changed the library"
        eventually("the pushed voice and binding reach the fleet with their id",
                   lambda: all(speaks(n, airline="JAL", language="ja", gender="male") == (200, own) for n in nodes))
        print("push-library: voice and binding pushed with their ids; a second push changes nothing")

        # The password never lands in a log or a stored file of a node.
        for n in nodes:
            for folder, _, files in os.walk(n.home):
                for name in files:
                    path = os.path.join(folder, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        assert pg.password.encode() not in open(path, "rb").read(), path

        # Start-up refused: a wrong password, a broken connection string, a newer schema.
        for n in nodes:
            n.stop()
        wrong = os.path.join(base, "wrongpass")
        open(wrong, "w").write(f"127.0.0.1:{pg.port}:kavro:kavro:not-the-password\n")
        os.chmod(wrong, 0o600)
        configure(one.home, library.replace(os.path.join(base, "pgpass"), wrong))
        refuses_to_start(exe, one.home, "password authentication failed")
        configure(one.home, "host=127.0.0.1 port='unclosed")
        refuses_to_start(exe, one.home, "not a usable connection string")
        configure(one.home, library)
        pg.sql("INSERT INTO kavro_schema (version) VALUES (99)")
        refuses_to_start(exe, one.home, "schema is version 99")
        pg.sql("DELETE FROM kavro_schema WHERE version = 99")
        print("fleet: all checks passed")


if __name__ == "__main__":
    main()
