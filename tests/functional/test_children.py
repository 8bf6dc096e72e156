"""What a program the real worker starts finds of the worker: a capture command, started while the
tunnel is connected, a tunnelled client's local connection is open and the REST transport keeps a
connection to the service, holds no descriptor beyond its standard streams and no proxy password
in its environment."""

import json
import os
import time

from test_tunnel import LocalServer
from zsfixtures import seed_identity

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_JPEG = os.path.join(HERE, "..", "..", "tools", "devservice", "demo_jpeg.py")

# Records the descriptors it was started with and its proxy variables, then prints a JPEG.
PROBE = r'''
import json, os, sys
fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink("/proc/self/fd/" + n)
    except OSError:
        pass  # the descriptor of the listing itself, closed by now
env = {k: v for k, v in os.environ.items() if k.lower().endswith("_proxy")}
with open(sys.argv[1], "a") as f:
    f.write(json.dumps({"fds": fds, "env": env}) + "\n")
os.execv(sys.executable, [sys.executable, sys.argv[2], "--width", "64", "--height", "48"])
'''


def records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def test_capture_command_holds_no_socket_of_the_worker(worker_factory, admin, tmp_path, leak_watch):
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE)
    out = str(tmp_path / "children.jsonl")
    feed = "feed-children"
    offline = {"Instances": [{"Accept_Interval": "PT2S"}],
               "Intervals": [{"StartAt": "2024-01-01T00:00:00Z", "Instance": 0}], "State": "Enabled"}
    admin.set_feed(feed, request={"Accept_Interval": "PT2S", "IsActive": True}, offline=offline)
    cam = {"Channel": "1", "State": "Enabled", "ConfigId": "cfg-1",
           "SourceConfig": {"SourceType": "Callback", "Callback_Type": "ImageInStdout",
                            "Callback_Config": {"CommandPath": "/usr/bin/python3",
                                                "CommandArgs": "%s %s %s" % (probe, out, os.path.abspath(DEMO_JPEG)),
                                                "MaxExecTime": "30"}},
           "CaptureConfig": {"FeedAttachments": [{"FeedId": feed}]}}
    dev = admin.create_device(config={"Cameras": [cam], "Tunnel": {"EnabledState": "Enabled"}})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    proxy_pw = "proxy-pw-child-1"
    leak_watch.secret(proxy_pw)
    # A proxy the worker never uses here (loopback goes direct) but passes on to its children.
    env = {"https_proxy": "http://station:%s@127.0.0.1:9" % proxy_pw, "HTTP_PROXY": "user:%s@127.0.0.1:9" % proxy_pw}
    local = LocalServer("hold")
    w = worker_factory.start_worker(pd=pd, env=env)
    admin.tunnel_wait_connected(dev["device_id"], timeout=30)
    client = admin.tunnel_open(dev["device_id"], local.target, client="k1")
    admin.tunnel_send(dev["device_id"], client, b"hold")
    deadline = time.monotonic() + 10
    while not local.accepted and time.monotonic() < deadline:
        time.sleep(0.05)
    assert local.accepted, "the tunnelled client reached the local server"
    # Frames uploaded: the REST transport holds a connection to the service from here on.
    seen = len(admin.frames(kind="frame", device=dev["device_id"], wait=30, min=1))
    admin.frames(kind="frame", device=dev["device_id"], wait=30, min=seen + 2)
    w.stop()
    local.close()

    got = records(out)
    assert len(got) >= 3, got
    for r in got[1:]:  # every capture after the first upload
        sockets = {n: t for n, t in r["fds"].items() if t.startswith("socket:")}
        assert not sockets, "the capture command holds the worker's sockets: %s" % r["fds"]
        assert sorted(int(n) for n in r["fds"]) == [0, 1, 2], r["fds"]
        assert r["env"] == {"https_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "127.0.0.1:9"}, r["env"]
