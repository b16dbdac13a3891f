#!/usr/bin/env python3
"""The soak checks what it says: a short run passes, and one whose clones and bindings are all
refused (the operator routes open to another address only) fails, saying nothing was stored.

usage: soak_checks.py <soak.py> <kavro-server> <s2-standin>"""
import os
import subprocess
import sys

SOAK, SERVER, STANDIN = sys.argv[1:4]


def soak(config=None):
    env = dict(os.environ, SOAK_SECONDS="8", SOAK_KILL_EVERY="600", ASAN_OPTIONS="detect_leaks=0")
    if config:
        env["SOAK_CONFIG"] = config
    done = subprocess.run([sys.executable, SOAK, SERVER, STANDIN], capture_output=True, text=True, timeout=240, env=env)
    print(done.stdout[-3000:], done.stderr[-2000:], flush=True)
    return done


passed = soak()
refused = soak('{"server": {"adminFrom": ["10.9.9.9"]}}')
failures = []
if passed.returncode != 0 or "soak: PASSED" not in passed.stdout:
    failures.append("a short soak with nothing wrong did not pass")
if refused.returncode != 1 or "soak: FAILED" not in refused.stdout or "NOTHING stored" not in refused.stdout:
    failures.append("a soak whose clones were all refused did not fail")
if failures:
    sys.exit("; ".join(failures))
print("ok")
