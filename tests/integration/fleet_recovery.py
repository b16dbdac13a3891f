#!/usr/bin/env python3
"""Two kavro-server nodes on one PostgreSQL library when the database is not what they left:
recreated empty (the nodes keep their copies, refuse changes, say so, and follow again once a
node's copy is pushed back), restored from an older dump (the nodes take it as it is now, and
every change after it), frozen (new lines are spoken as usual, changes are refused within the
deadline); a delete racing a binding leaves no binding to a missing voice; a clip replaced while a
node was down is fetched again and the lines kept from the old one are not served; configuration
mistakes stop start-up without showing the password.

usage: fleet_recovery.py <kavro-server> <s2-standin>
"""
import hashlib, json, os, signal, subprocess, sys, threading, time

from local_server import (Node, call, clone_voice as clone, configure_library as configure, eventually, free_port, make_home,
                          stop_all, voice_ids)
from postgres import _bin, fleet

JSON = {"Content-Type": "application/json"}
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def library(node):
    return json.loads(call(node.url + "/v1/health")[1])["library"]


def bind(node, airline, voice):
    return call(node.url + "/v1/airlines", "PUT", json.dumps(
        {"airline": airline, "language": "en", "gender": "female", "voice": voice}).encode(), JSON)


def airlines(node):
    return json.loads(call(node.url + "/v1/airlines")[1])


def superuser(pg):
    return ["-h", "127.0.0.1", "-p", str(pg.port), "-U", "postgres"], dict(os.environ, PGPASSWORD="postgres-test-password")


def cluster_pids(pg):
    """The postmaster and every process it started."""
    main = int(open(os.path.join(pg.data, "postmaster.pid")).readline())
    pids = [main]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
                if int(fields[1]) == main:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def recreated_empty(exe, pg, nodes, standin, base, string):
    one, two = nodes
    voice = json.loads(clone(one)[1])["id"]
    assert bind(one, "CCA", voice)[0] == 200
    eventually("node 2 has the voice", lambda: voice in voice_ids(two))
    pg.sql("DROP DATABASE kavro WITH (FORCE)", database="postgres")
    pg.sql("CREATE DATABASE kavro OWNER kavro", database="postgres")
    eventually("both nodes say what they found",
               lambda: all("holds no shared library" in library(n).get("problem", "") for n in nodes), 30)
    for n in nodes:
        assert voice in voice_ids(n), "a node lost its copy"
        assert call(n.url + "/v1/tts?text=Gate+two&airline=CCA&language=en&gender=female")[0] == 200
        assert "kavro_library_problem 1" in call(n.url + "/metrics")[1].decode()
    status, body, _ = clone(two, seconds=8)
    assert status == 503 and json.loads(body)["error"] == "library_unavailable", (status, body)
    time.sleep(6)  # a few polls: still nobody makes an empty library in its place
    assert pg.sql("SELECT to_regclass('kavro_library') IS NULL") == "t", "a node created an empty library"
    # A node new to the fleet started meanwhile makes none either; one told to (the first of a
    # new fleet) would make another library, into which the fleet's copy is not pushed.
    newcomer = Node(exe, make_home(os.path.join(base, "newcomer"), standin), free_port())
    configure(newcomer.home, string)
    newcomer.start()
    try:
        time.sleep(3)
        assert pg.sql("SELECT to_regclass('kavro_library') IS NULL") == "t", "a new node created a library"
        assert "holds no shared library" in library(newcomer).get("problem", ""), library(newcomer)
    finally:
        newcomer.stop()
    stray = make_home(os.path.join(base, "stray"), standin)
    configure(stray, string)
    made = subprocess.run([exe, "--home", stray, "--push-library"], capture_output=True, text=True, env=ENV)
    assert made.returncode == 0, made.stderr
    refused = subprocess.run([exe, "--home", one.home, "--push-library"], capture_output=True, text=True, env=ENV)
    assert refused.returncode != 0 and "holds another shared library" in refused.stderr, (refused.returncode, refused.stderr)
    assert all("problem" in library(n) for n in nodes), "the fleet took a library it does not follow"
    pg.sql("DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION kavro")
    # A node's copy pushed back: the library is the fleet's again and both follow it.
    pushed = subprocess.run([exe, "--home", one.home, "--push-library"], capture_output=True, text=True, env=ENV)
    assert pushed.returncode == 0, pushed.stderr
    eventually("both nodes follow again", lambda: all("problem" not in library(n) for n in nodes), 30)
    made = json.loads(clone(two, seconds=8)[1])["id"]
    eventually("a change after the push reaches node 1", lambda: made in voice_ids(one))
    assert voice in voice_ids(two) and airlines(two).get("CCA:en:female") == voice
    print("recreated empty: copies kept, changes refused and said, no empty library made; push puts it back")


def restored_older(exe, pg, nodes):
    one, two = nodes
    flags, env = superuser(pg)
    dump = os.path.join(pg.root, "kavro.dump")
    subprocess.run([_bin("pg_dump"), *flags, "-Fc", "-f", dump, "kavro"], check=True, env=env, capture_output=True)
    later = json.loads(clone(one, seconds=10, display="Later")[1])["id"]
    assert bind(one, "MU", later)[0] == 200
    eventually("node 2 has the later voice", lambda: later in voice_ids(two))
    before = int(pg.sql("SELECT version FROM kavro_library"))
    subprocess.run([_bin("pg_restore"), *flags, "--clean", "--if-exists", "-d", "kavro", dump], check=True, env=env,
                   capture_output=True)
    assert int(pg.sql("SELECT version FROM kavro_library")) < before
    eventually("both nodes take the library as it is now", lambda: all(later not in voice_ids(n) for n in nodes), 30)
    # A change after the restore (its version number below what the nodes had seen) is taken.
    status, body, _ = clone(two, seconds=11, display="After restore")
    assert status == 200, body
    after = json.loads(body)["id"]
    assert after in voice_ids(two), "node 2 does not see its own acknowledged change"
    eventually("node 1 takes the change after the restore", lambda: after in voice_ids(one))
    assert "MU:en:female" not in airlines(one)
    print("restored from an older dump: taken as it is, and every change after it")


def frozen(pg, nodes):
    one, two = nodes
    voice = sorted(voice_ids(one))[0]
    pids = cluster_pids(pg)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        results = []
        def change(i):
            started = time.time()
            status, body, _ = clone(one, seconds=12 + i, display=f"Frozen {i}")
            results.append((status, time.time() - started, body))
        pending = [threading.Thread(target=change, args=(i,)) for i in range(4)]
        for t in pending:
            t.start()
        time.sleep(0.5)
        started = time.time()
        status, _, _ = call(one.url + f"/v1/tts?text=Gate+{int(started)}+is+open&voice={voice}")
        took = time.time() - started
        assert status == 200 and took < 4, (status, took)
        for t in pending:
            t.join()
        assert all(r[0] == 503 and r[1] < 15 for r in results), [(r[0], round(r[1], 1)) for r in results]
        assert not library(one)["connected"], library(one)
        print(f"frozen database: a new line in {took:.2f} s while 4 changes wait; changes 503 within "
              f"{max(r[1] for r in results):.1f} s; health says unreachable")
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    eventually("nodes reconnect", lambda: all(library(n)["connected"] for n in nodes), 30)


def listen_dropped(pg, nodes):
    """Every connection of the nodes cut while the server stays up: changes keep being taken."""
    one, two = nodes
    voice = sorted(voice_ids(one))[0]
    pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kavro' AND pid <> pg_backend_pid()")
    refused, made, end = [], 0, time.time() + 3
    while time.time() < end:
        status, body, _ = bind(one, "SQ", voice if made % 2 else "")
        made += 1
        if status != 200:
            refused.append((status, body[:120]))
    assert not refused, f"{len(refused)} of {made} changes refused after the connections were cut: {refused[:3]}"
    eventually("node 2 has the last change", lambda: ("SQ:en:female" in airlines(two)) == (made % 2 == 0), 10)
    print(f"connections cut while the server is up: {made} changes in 3 s, none refused")


def delete_against_bind(nodes):
    one, two = nodes
    dangling = 0
    for round_ in range(10):
        voice = json.loads(clone(one, seconds=13, display=f"Race {round_}")[1])["id"]
        eventually("node 2 has the voice", lambda: voice in voice_ids(two))
        threads = [threading.Thread(target=lambda: call(one.url + "/v1/voices/" + voice, "DELETE")),
                   threading.Thread(target=lambda: bind(two, "JAL", voice.upper() if round_ % 2 else voice))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.3)
        for n in nodes:
            bound = airlines(n).get("JAL:en:female")
            if bound and bound.lower() not in {v.lower() for v in voice_ids(n)}:
                dangling += 1
        bind(one, "JAL", "")
    assert dangling == 0, f"{dangling} bindings to a deleted voice"
    print("delete against bind, 10 rounds (ids in either case): no binding to a missing voice")


def two_editors(nodes):
    one, two = nodes
    voice = json.loads(clone(one, seconds=14, display="Edited")[1])["id"]
    eventually("node 2 has the voice", lambda: voice in voice_ids(two))
    lost = 0
    for round_ in range(10):
        name, language = f"Edited {round_}", ("ja", "zh")[round_ % 2]
        edits = [threading.Thread(target=lambda: call(one.url + "/v1/voices/" + voice, "PATCH",
                                                      json.dumps({"display": name}).encode(), JSON)),
                 threading.Thread(target=lambda: call(two.url + "/v1/voices/" + voice, "PATCH",
                                                      json.dumps({"language": language}).encode(), JSON))]
        for t in edits:
            t.start()
        for t in edits:
            t.join()
        def both(node):
            listed = {v["id"]: v for v in json.loads(call(node.url + "/v1/voices")[1])["voices"]}[voice]
            return listed["display"] == name and listed["language"] == language
        try:
            eventually("both edits on both nodes", lambda: all(both(n) for n in nodes), 5)
        except AssertionError:
            lost += 1
    assert lost == 0, f"an edit was lost in {lost} of 10 rounds"
    print("two operators editing one voice on two nodes, 10 rounds: no edit lost")


def parallel_defaults(nodes):
    before = voice_ids(nodes[0])
    answers = [None] * len(nodes)
    def first_line(i):
        answers[i] = call(nodes[i].url + "/v1/tts?text=Bonjour+et+bienvenue&language=fr&gender=female")
    threads = [threading.Thread(target=first_line, args=(i,)) for i in range(len(nodes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(a[0] == 200 for a in answers), [a[0] for a in answers]
    spoken = {a[2].get("X-KAVRO-Voice") for a in answers}
    assert len(spoken) == 1, spoken
    eventually("one new voice on every node", lambda: all(len(voice_ids(n) - before) == 1 for n in nodes))
    voice = next(iter(spoken))
    eventually("every node binds that one", lambda: all(
        json.loads(call(n.url + "/v1/defaults")[1]).get("fr:female") == voice for n in nodes))
    print("first lines for one language x gender on two nodes at once: one default voice, used by both")


def first_line_while_down(pg, nodes):
    one = nodes[0]
    pg.stop()
    try:
        eventually("node 1 notices the database is gone", lambda: not library(one)["connected"], 20)
        status, body, headers = call(one.url + "/v1/tts?text=Guten+Tag&language=de&gender=male")
        assert status == 200, (status, body[:200])
        assert headers.get("X-KAVRO-Fallback"), headers
    finally:
        pg.start()
    eventually("nodes reconnect", lambda: all(library(n)["connected"] for n in nodes), 30)
    print("a first line for a language x gender with no voice while the database is down: the fallback voice speaks it")


def clip_replaced_while_down(pg, nodes):
    """A voice made again under its id with another recording (a pack, say) while node 2 was
    away: node 2 fetches the library's clip and never serves a line it kept from the old one."""
    one, two = nodes
    voice = json.loads(clone(one, seconds=15, display="Replaced")[1])["id"]
    donor = json.loads(clone(one, seconds=16, display="Donor")[1])["id"]
    eventually("node 2 has both voices", lambda: {voice, donor} <= voice_ids(two))
    line = two.url + "/v1/tts?text=Gate+nine&voice=" + voice
    assert call(line)[0] == 200
    kept = call(line)[2]
    assert kept.get("X-KAVRO-Cache") == "hit"
    two.stop()
    pg.sql(f"""BEGIN;
UPDATE kavro_library SET version = version + 1, stamp = gen_random_uuid()::text;
UPDATE kavro_clips c SET audio = d.audio, sha256 = d.sha256 FROM kavro_clips d
  WHERE c.voice_id = '{voice}' AND d.voice_id = '{donor}';
UPDATE kavro_voices SET record = jsonb_set(record::jsonb, '{{createdAt}}', '"2030-01-01T00:00:00Z"')::text
  WHERE id = '{voice}';
INSERT INTO kavro_changes (version, stamp, kind, key) SELECT version, stamp, 'voice', '{voice}' FROM kavro_library;
COMMIT;""")
    two.start()
    for row in pg.sql(f"SELECT file, sha256 FROM kavro_clips WHERE voice_id = '{voice}'").splitlines():
        file, digest = row.split("\t")
        with open(os.path.join(two.home, "clone", file), "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == digest, f"node 2 kept its old {file}"
    status, _, headers = call(line, headers={"If-None-Match": kept["ETag"]})
    assert status == 200 and headers.get("X-KAVRO-Cache") == "miss", (status, headers)
    assert headers["ETag"] != kept["ETag"], "a client that kept the old line would keep it"
    print("a clip replaced while a node was down: fetched again, the line kept from the old clip not served, its tag changed")


def misconfigured(exe, home, library_string):
    secret = "n0t-Shown-anywhere"
    cases = [
        ("a password file that is not there", library_string.replace("pgpass", "pgpass-missing"), "password file"),
        ("TLS the server does not offer", library_string + " sslmode=require", "SSL"),
        ("a string that cannot be read", f"host=127.0.0.1 password={secret} port='unclosed", "not a usable connection string"),
        ("a bare word beside the password", f"host=127.0.0.1 password={secret} {secret}", "not a usable connection string"),
    ]
    for name, string, words in cases:
        configure(home, string)
        out = subprocess.run([exe, "--home", home], capture_output=True, text=True, timeout=60, env=ENV)
        assert out.returncode == 1, (name, out.returncode, out.stderr[-1000:])
        assert words in out.stderr, (name, out.stderr[-1000:])
        assert secret not in out.stderr and secret not in out.stdout, name
        push = subprocess.run([exe, "--home", home, "--push-library"], capture_output=True, text=True, env=ENV)
        assert push.returncode != 0 and secret not in push.stderr, (name, push.stderr)
        print(f"start-up refused, nothing of the password shown: {name}")


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with fleet(exe, standin, "kavro-fleet-recovery-", 2) as (pg, string, nodes, base):
        recreated_empty(exe, pg, nodes, standin, base, string)
        restored_older(exe, pg, nodes)
        frozen(pg, nodes)
        listen_dropped(pg, nodes)
        delete_against_bind(nodes)
        two_editors(nodes)
        parallel_defaults(nodes)
        first_line_while_down(pg, nodes)
        clip_replaced_while_down(pg, nodes)
        stop_all(nodes)
        misconfigured(exe, make_home(os.path.join(base, "spare"), standin), string)
    print("fleet recovery: all checks passed")


if __name__ == "__main__":
    main()
