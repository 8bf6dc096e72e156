#!/usr/bin/python3
"""Runs the station's main job on this machine without a camera or a cloud account.

Starts the local cloud service in demo mode (pairing approved at once, one camera channel whose
source prints real JPEG pictures, a feed with a 1-minute interval), a loopback listener for the
worker's connectivity probe, and the worker pointed at all of them. The worker writes its lines to the terminal as usual; the
service's web page (its address is printed first) shows the frames as they
arrive. Ctrl-C (or SIGTERM) stops the worker and then the service.

  run_demo.py [--build DIR] [--data DIR] [--worker PATH] [-- extra worker arguments]
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def probe_listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)

    def run():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            c.close()
    threading.Thread(target=run, daemon=True).start()
    return s, "127.0.0.1:%d" % s.getsockname()[1]


def main(argv=None):
    p = argparse.ArgumentParser(description="Run the worker against the local cloud service (demo).")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (bin/ below it)")
    p.add_argument("--data", default=os.path.join(REPO, "demo-data"),
                   help="folder for the service's data (svc/) and the worker's data (pd/)")
    p.add_argument("--worker", default=None, help="worker program (default: BUILD/bin/zindorstationworker)")
    p.add_argument("rest", nargs="*", help="extra worker arguments (after --)")
    a = p.parse_args(argv)
    worker = os.path.abspath(a.worker or os.path.join(a.build, "bin", "zindorstationworker"))
    if not os.path.exists(worker):
        print("run_demo: no worker program at %s (build it first)" % worker, file=sys.stderr)
        return 2
    svc_dir = os.path.join(a.data, "svc")
    pd = os.path.join(a.data, "pd")
    os.makedirs(svc_dir, exist_ok=True)
    os.makedirs(pd, exist_ok=True)

    svc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "devservice.py"), "--data", svc_dir,
                            "--demo"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = svc.stdout.readline()
    if not line:
        print("run_demo: the service did not start", file=sys.stderr)
        return 1
    info = json.loads(line)
    sock, probe = probe_listener()
    print("run_demo: service %s, web page %s" % (info["api"], info["admin"] + "/"), flush=True)

    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZS_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update({"ZS_API_URL": info["api"], "ZS_STREAMS_URL": info["streams"],
                "ZS_PROBE_ADDRESS": probe, "ZS_PROBE_FALLBACK_ADDRESS": probe,
                "SSL_CERT_FILE": info["ca"]})
    try:
        w = subprocess.Popen([worker, "--pd=" + os.path.abspath(pd)] + a.rest, env=env, cwd=pd,
                             stdin=subprocess.DEVNULL)
    except OSError as e:
        print("run_demo: cannot start %s: %s" % (worker, e), file=sys.stderr)
        svc.terminate()
        svc.wait(10)
        return 1

    def stop(*_):
        if w.poll() is None:
            w.send_signal(signal.SIGTERM)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    rc = w.wait()
    svc.send_signal(signal.SIGTERM)
    try:
        svc.wait(10)
    except subprocess.TimeoutExpired:
        svc.kill()
    sock.close()
    print("run_demo: worker exit status %d" % rc, flush=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
