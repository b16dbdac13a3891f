#!/usr/bin/env python3
"""Three kavro-server nodes behind Debian's nginx hashing consistently on the request, on
127.0.0.1, as docs/scaling.md sets them up: requests spread over the nodes, the same line
always reaches the same node's cache, and a stopped node's lines move to the others with no
errors beyond the requests it had in flight.

usage: three_nodes.py <kavro-server> <s2-standin>
"""
import base64, json, os, re, shutil, signal, subprocess, sys, tempfile
import threading, time, urllib.error, urllib.request

from local_server import Node, call, free_port, make_home, nginx_conf, tone_wav, wait_port


def balancer(root, port, nodes):
    servers = "\n".join(f"    server 127.0.0.1:{n.port} max_fails=1 fail_timeout=10s;" for n in nodes)
    return nginx_conf(root, 1, 1024, f"""  upstream kavro {{
    hash $request_uri$http_x_kavro_key consistent;
{servers}
    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{port};
    client_max_body_size 64m;
    location / {{
      proxy_pass http://kavro;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 120s;
      proxy_next_upstream error timeout http_502 http_503 non_idempotent;
      proxy_next_upstream_tries 3;
    }}
  }}""")


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    base = tempfile.mkdtemp(prefix="kavro-nodes-")
    nodes, nginx = [], None
    try:
        # One node makes the voice and binds it; the others start from a copy of its data
        # folder, as a clone pack import would leave them.
        first = make_home(os.path.join(base, "node0"), standin)
        seed = Node(exe, first, free_port())
        seed.start()
        voice = json.loads(call(seed.url + "/v1/voices/clone", "POST", json.dumps(
            {"display": "Gate", "language": "en", "gender": "female", "audio": base64.b64encode(tone_wav()).decode(),
             "reference_text": "hello there"}).encode(), {"Content-Type": "application/json"})[1])["id"]
        call(seed.url + "/v1/defaults", "PUT", json.dumps({"language": "en", "female": voice}).encode())
        seed.stop()
        nodes.append(seed)
        for i in (1, 2):
            home = os.path.join(base, f"node{i}")
            shutil.copytree(first, home, symlinks=True, ignore=shutil.ignore_patterns("cache", "logs", "*.log"))
            nodes.append(Node(exe, home, free_port()))
        for n in nodes:
            n.start()

        root = os.path.join(base, "nginx")
        os.makedirs(os.path.join(root, "tmp"))
        port = free_port()
        open(os.path.join(root, "nginx.conf"), "w").write(balancer(root, port, nodes))
        nginx = subprocess.Popen(["nginx", "-p", root, "-c", os.path.join(root, "nginx.conf")], stderr=subprocess.DEVNULL)
        front = f"http://127.0.0.1:{port}"
        wait_port(port)

        lines = [f"/v1/tts?language=en&gender=female&text=Flight+CA{900 + i}+is+now+boarding" for i in range(60)]
        before = [n.answered() for n in nodes]
        for line in lines:
            status, _, _ = call(front + line)
            assert status == 200, status
        spread = [n.answered() - b for n, b in zip(nodes, before)]
        print(f"spread of 60 new lines over 3 nodes: {spread}")
        assert all(count >= 6 for count in spread), spread

        hits = sum(call(front + line)[2].get("X-KAVRO-Cache") == "hit" for line in lines)
        print(f"the same 60 lines again: {hits}/60 cache hits")
        assert hits == 60, hits

        # POST bodies are invisible to the balancer: the key header keeps a line on one node.
        body = json.dumps({"text": "Final call for gate C7", "language": "en", "gender": "female"}).encode()
        headers = {"Content-Type": "application/json", "X-KAVRO-Key": "final-call-c7"}
        answers = [call(front + "/v1/tts", "POST", body, headers)[2].get("X-KAVRO-Cache") for _ in range(5)]
        print(f"one POST line with its key, 5 times: {answers}")
        assert answers[1:] == ["hit"] * 4, answers

        # Stop one node while clients keep asking for every line.
        errors, done, stop = [], [0], threading.Event()

        def client(offset):
            i = offset
            while not stop.is_set():
                status, _, _ = call(front + lines[i % len(lines)])
                done[0] += 1
                if status != 200:
                    errors.append(status)
                i += 1
        clients = [threading.Thread(target=client, args=(k * 7,)) for k in range(4)]
        for t in clients:
            t.start()
        time.sleep(1.0)
        nodes[1].stop()
        time.sleep(3.0)
        stop.set()
        for t in clients:
            t.join()
        after = sum(call(front + line)[0] == 200 for line in lines)
        print(f"node 1 stopped under 4 clients: {done[0]} requests, {len(errors)} errors; "
              f"afterwards {after}/60 lines answered")
        assert len(errors) <= 4, errors  # at most the requests in flight at the stop
        assert after == 60
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        for n in nodes:
            n.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
