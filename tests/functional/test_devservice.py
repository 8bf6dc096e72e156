"""The local cloud service on its own: a fake device (Python client over TLS with the service's CA)
pairs through the admin interface and exercises every endpoint, failure injection, the offline tag
protocol, the tunnel WebSocket and the firmware offer."""

import asyncio
import errno
import hashlib
import http.client
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

import pytest

import zsfixtures
from zsfixtures import FakeDevice

sys.path.insert(0, os.path.join(zsfixtures.REPO, "tools", "devservice"))
import update_archive  # noqa: E402

EVIDENCE = {"Id": "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02", "IdSource": "mac", "IdScope": "default",
            "ContextToken": "ctx"}
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 8 + b"\xff\xd9"


def paired(devservice, config=None):
    """A device paired through provisioning and admin approval; returns (device_id, FakeDevice)."""
    dev = FakeDevice(devservice.api, devservice.ca)
    first = dev.query_provision(dict(EVIDENCE)).json()
    devservice.admin.approve(pair_key=first["PairKey"], config=config)
    active = dev.query_provision(dict(EVIDENCE, PairToken=first["TempProvisionToken"])).json()
    assert active["ProvisionState"] == "Active"
    dev.token = active["Device"]["Prop"]["ZDToken"]
    return active["Device"]["Prop"]["Id"], dev


def test_pairing_ping_and_token_checks(devservice, admin):
    dev = FakeDevice(devservice.api, devservice.ca)
    a1 = dev.query_provision(dict(EVIDENCE), name="station-1")
    assert a1.status == 200
    p1 = a1.json()
    assert p1["ProvisionState"] == "Pending"
    assert p1["PairKey"] and p1["PairUrl"].startswith(devservice.api) and p1["TempProvisionToken"]
    # The same device (evidence plus the pair token) keeps its pairing; the token is fresh.
    p2 = dev.query_provision(dict(EVIDENCE, PairToken=p1["TempProvisionToken"])).json()
    assert p2["PairKey"] == p1["PairKey"] and p2["TempProvisionToken"] != p1["TempProvisionToken"]
    # Without evidence the pair token alone finds the pairing.
    p3 = dev.query_provision({"PairToken": p2["TempProvisionToken"]}).json()
    assert p3["PairKey"] == p1["PairKey"]
    assert [p["name"] for p in admin.pairings()] == ["station-1"]

    approved = admin.approve(pair_key=p1["PairKey"])
    active = dev.query_provision(dict(EVIDENCE)).json()
    assert active["ProvisionState"] == "Active"
    assert active["Device"]["Prop"] == {"Id": approved["device_id"], "ZDToken": approved["token"]}
    did = approved["device_id"]

    # Token checks: missing, unknown, good.
    assert dev.ping().status == 401
    dev.token = "not-a-token"
    assert dev.ping().status == 401
    dev.token = approved["token"]
    pong = dev.ping()
    assert pong.status == 200
    assert pong.json()["Device"]["Prop"]["Id"] == did

    # The station configuration set through the admin interface comes back in the ping.
    cam = {"Channel": "1", "SourceConfig": {"SourceType": "FileSystem", "FileSystem_Path": "/x"},
           "CaptureConfig": {"FeedAttachments": [{"FeedId": "f1"}]}}
    stored = admin.set_config(did, {"Cameras": [cam]})
    cfg = dev.ping().json()["Device"]["Config"]
    assert cfg == stored
    assert cfg["Cameras"][0]["ConfigId"] == "cam-1"
    ts1 = cfg["Cameras"][0]["ConfigTimestamp"]
    time.sleep(0.01)
    # Unchanged camera keeps its timestamp; a changed one gets a new one.
    assert admin.set_config(did, {"Cameras": [cam]})["Cameras"][0]["ConfigTimestamp"] == ts1
    cam2 = dict(cam, State="Disabled")
    assert admin.set_config(did, {"Cameras": [cam2]})["Cameras"][0]["ConfigTimestamp"] != ts1
    raw = admin.set_config(did, {"Cameras": [{"Channel": "r"}]}, raw=True)
    assert raw == {"Cameras": [{"Channel": "r"}]}
    admin.patch_config(did, {"Tunnel": {"EnabledState": "Enabled"}}, raw=True)
    cfg = admin.reboot(did, at="2026-01-02T03:04:05Z")
    assert cfg["Device"]["RebootRequestedAt"] == "2026-01-02T03:04:05Z"
    assert cfg["Tunnel"] == {"EnabledState": "Enabled"} and cfg["Cameras"] == [{"Channel": "r"}]
    admin.restart(did, at="2026-01-02T03:05:00Z")
    assert dev.ping().json()["Device"]["Config"]["Device"] == {
        "RebootRequestedAt": "2026-01-02T03:04:05Z", "RestartRequestedAt": "2026-01-02T03:05:00Z"}

    # The request log holds what the device sent.
    pings = admin.requests(endpoint="ping", device=did)
    assert pings[-1]["headers"]["Authorization"] == "Bearer " + approved["token"]
    assert pings[-1]["query"] == {"pingType": "Notify"} and pings[-1]["body"] == {"DeviceStatus": {}}
    assert admin.device(did)["last_ping"] == {"DeviceStatus": {}}

    # Revocation: 401, or 410 when asked; undone by unrevoke.
    admin.revoke(did)
    assert dev.ping().status == 401
    admin.revoke(did, status=410)
    assert dev.ping().status == 410
    admin.unrevoke(did)
    assert dev.ping(ping_type=None).status == 200

    # A revoked device that queries provisioning gets new pairing data; approving it again keeps
    # the device (and its configuration) with a fresh token.
    admin.revoke(did)
    again = dev.query_provision(dict(EVIDENCE)).json()
    assert again["ProvisionState"] == "Pending" and again["PairKey"] != p1["PairKey"]
    re = admin.approve(evidence_id=EVIDENCE["Id"])
    assert re["device_id"] == did and re["token"] != approved["token"]
    assert dev.ping().status == 401
    dev.token = re["token"]
    assert dev.ping().json()["Device"]["Config"]["Tunnel"] == {"EnabledState": "Enabled"}


def test_tls_with_own_ca_and_reuse(devservice):
    url = devservice.api + "/api/v2/device/ping"
    with pytest.raises(urllib.error.URLError) as e:
        urllib.request.urlopen(urllib.request.Request(url, data=b"{}", method="POST"),
                               context=ssl.create_default_context(cafile=None, capath="/nonexistent"),
                               timeout=5)
    assert isinstance(e.value.reason, ssl.SSLCertVerificationError)
    port = devservice.ports()["api"]
    for host in ("127.0.0.1", "localhost"):
        c = http.client.HTTPSConnection(host, port, context=devservice.ssl_context(), timeout=5)
        c.request("POST", "/api/v2/device/ping", body=b"{}")
        assert c.getresponse().status == 401
        c.close()
    with open(devservice.ca, "rb") as f:
        ca_before = f.read()
    devservice.restart()
    with open(devservice.ca, "rb") as f:
        assert f.read() == ca_before
    c = http.client.HTTPSConnection("127.0.0.1", port, context=devservice.ssl_context(), timeout=5)
    c.request("POST", "/api/v2/device/ping", body=b"{}")
    assert c.getresponse().status == 401


OFFLINE = {"Intervals": [{"StartAt": "2026-01-01T00:00:00Z", "EndAt": "2026-02-01T00:00:00Z",
                          "Instance": 0}],
           "Instances": [{"Accept_Interval": "PT5M"}], "State": "Enabled", "Etag": "e1"}


def test_feed_get_and_offline_tag_protocol(devservice, admin):
    did, dev = paired(devservice)
    admin.set_feed("f1", request={"Accept_Interval": "PT10M", "Accept_Interval_Offset": "PT7M",
                                  "IsActive": True}, offline=OFFLINE)
    admin.set_feed("f-off", offline_disabled=True)
    admin.set_feed("f-none")                                      # no offline schedule at all
    admin.set_feed("f-hash", offline={"Instances": [{"Accept_Interval": "PT1M"}], "Intervals": []})
    admin.set_feed("f-stop", FeedState="Stopped", no_requests=True)
    hashed = admin.feed("f-hash")["offline_etag"]

    cases = [
        # feed, tag sent, expected OfflineInstances (None: key absent)
        ("f1", None, None),
        ("f1", "*", dict(OFFLINE)),
        ("f1", "e0", dict(OFFLINE)),
        ("f1", "e1", {"State": "Unchanged", "Etag": "e1"}),
        ("f-off", "*", {"State": "Disabled"}),
        ("f-off", "e1", {"State": "Disabled"}),
        ("f-none", "*", {"State": "Disabled"}),
        ("f-hash", "*", {"Instances": [{"Accept_Interval": "PT1M"}], "Intervals": [], "Etag": hashed}),
        ("f-hash", hashed, {"State": "Unchanged", "Etag": hashed}),
    ]
    for fid, tag, want in cases:
        a = dev.feed_get(fid, tag)
        assert a.status == 200, (fid, tag)
        feed = a.json()["Feed"]
        assert feed["Id"] == fid and feed["FeedState"] == "Capture"
        inst = feed["Requests"]["RequestInstances_Image"][0]
        got = inst.get("OfflineInstances")
        if got is not None:
            got.pop("GeneratedAt", None)
        assert got == want, (fid, tag)

    stop = dev.feed_get("f-stop").json()["Feed"]
    assert stop == {"Id": "f-stop", "FeedState": "Stopped"}
    assert dev.feed_get("nope").status == 404
    tagged = admin.requests(endpoint="feed-get", device=did)
    assert tagged[3]["query"] == {"feedId": "f1", "offlineCaptureRequestIfNotMatchingETag": "e1"}
    # Changing the schedule content changes a computed tag.
    admin.set_feed("f-hash", offline={"Instances": [{"Accept_Interval": "PT2M"}], "Intervals": []})
    assert admin.feed("f-hash")["offline_etag"] != hashed
    anon = FakeDevice(devservice.api, devservice.ca, token="bad")
    assert anon.feed_get("f1").status == 401

    # After a frame arrives the feed reports the frame's capture time as its last frame.
    admin.set_config(did, {"Cameras": [{"Channel": "1",
                                        "CaptureConfig": {"FeedAttachments": [{"FeedId": "f1"}]}}]})
    assert dev.frame_set(JPEG, {"zdchannel": "1", "frameTime": "2026-12-20T04:00:00.5Z"}).status == 200
    timing = dev.feed_get("f1").json()["Feed"]["Requests"]["RequestInstances_Image"][0]["ImageRequest"]
    assert timing["ResponseTiming"]["Last_AtSource_At"] == "2026-12-20T04:00:00.5Z"


def test_frame_and_preview_uploads_are_stored(devservice, admin):
    did, dev = paired(devservice, config={"Cameras": [
        {"Channel": "1", "CaptureConfig": {"FeedAttachments": [{"FeedId": "f1"}]}},
        {"Channel": "2"}]})
    q = {"zdchannel": "1", "frameTime": "2026-12-20T04:00:00Z",
         "frameSetControlOptions.PayloadOptions_IsHistoricalForced": "true"}
    r = dev.frame_set(JPEG, q)
    assert r.status == 200 and r.json() == {"WasAccepted": True, "WasStored": True}
    r = dev.frame_set(JPEG[:100], {"zdchannel": "2"})
    assert r.json() == {"WasAccepted": False, "WasStored": False, "RejectReason": "NoFeed"}
    r = dev.frame_set(JPEG, {"zdchannel": "2", "feedId": "f9"})
    assert r.json()["WasAccepted"] is True
    r = dev.preview_set(JPEG, {"frameTime": "2026-12-20T04:00:01Z"})
    assert r.status == 204 and r.body == b""
    assert dev.request("POST", "/api/v2/frame-set", {"zdchannel": "1"}, b"plain",
                       {"Content-Type": "text/plain"}).status == 400

    frames = admin.frames(device=did)
    assert [(f["kind"], f["channel"], f["feed_id"], f["accepted"]) for f in frames] == [
        ("frame", "1", "f1", True), ("frame", "2", None, False), ("frame", "2", "f9", True),
        ("preview", None, None, True)]
    f = frames[0]
    assert f["historical"] is True and f["frame_time"] == "2026-12-20T04:00:00Z"
    assert f["query"] == q and f["is_jpeg"] and f["size"] == len(JPEG)
    assert f["part_headers"]["Content-Type"] == "image/jpeg"
    assert f["part_headers"]["Content-Disposition"] == 'form-data; name="frameData"; filename="frameData"'
    assert f["headers"]["Authorization"] == "Bearer " + dev.token
    assert admin.frame_image(f["seq"]) == JPEG
    with open(f["path"], "rb") as fh:
        assert fh.read() == JPEG
    with open(f["path"][:-4] + ".json") as fh:
        assert json.load(fh)["sha256"] == hashlib.sha256(JPEG).hexdigest()
    assert frames[1]["historical"] is False
    assert admin.frames(kind="preview")[0]["frame_time"] == "2026-12-20T04:00:01Z"
    log = admin.requests(endpoint="frame-set")[0]
    assert log["parts"] == [{"name": "frameData", "filename": "frameData", "size": len(JPEG),
                             "headers": f["part_headers"]}]
    page = urllib.request.urlopen(devservice.admin_url + "/", timeout=5).read().decode()
    assert did in page and "/admin/frames/%d/image" % f["seq"] in page


def test_web_page_approves_a_pending_pairing_with_one_button(devservice, admin):
    dev = FakeDevice(devservice.api, devservice.ca)
    pending = dev.query_provision(dict(EVIDENCE)).json()
    page = urllib.request.urlopen(devservice.admin_url + "/", timeout=5).read().decode()
    forms = re.findall(r'<form method=post action="(/[^"]*)"[^>]*><input type=hidden name=pair_key value="([^"]*)">'
                       r'<button>Approve</button></form>', page)
    assert forms == [("/approve", pending["PairKey"])], page
    # Pressing the button: a form post, then the page again (a redirect the browser follows).
    form = urllib.parse.urlencode({"pair_key": pending["PairKey"]}).encode()
    with urllib.request.urlopen(devservice.admin_url + forms[0][0], data=form, timeout=5) as r:
        assert r.status == 200 and r.url == devservice.admin_url + "/"
        after = r.read().decode()
    assert "Approve</button>" not in after
    assert admin.pairings()[0]["state"] == "approved"
    active = dev.query_provision(dict(EVIDENCE, PairToken=pending["TempProvisionToken"])).json()
    assert active["ProvisionState"] == "Active"
    # An approved or unknown key is not approved twice.
    for key in (pending["PairKey"], "no-such-key"):
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(devservice.admin_url + "/approve",
                                   data=urllib.parse.urlencode({"pair_key": key}).encode(), timeout=5)
        assert e.value.code == 404


def test_web_page_links_each_frame_to_its_full_image(devservice, admin):
    did, dev = paired(devservice)
    assert dev.frame_set(JPEG, {"zdchannel": "1", "frameTime": "2026-12-20T04:00:00Z"}).status == 200
    seq = admin.frames(device=did)[0]["seq"]
    page = urllib.request.urlopen(devservice.admin_url + "/", timeout=5).read().decode()
    link = re.search(r'<a href="(/admin/frames/%d/image)"><img src="/admin/frames/%d/image"' % (seq, seq), page)
    assert link, page
    assert urllib.request.urlopen(devservice.admin_url + link.group(1), timeout=5).read() == JPEG


def test_failure_injection(devservice, admin):
    did, dev = paired(devservice)
    admin.fault("ping", count=2, status=503, retry_after="5")
    admin.fault("ping", status=500, body={"error": {"code": "X", "message": "y"}})
    seen = [dev.ping() for _ in range(4)]
    assert [a.status for a in seen] == [503, 503, 500, 200]
    assert seen[0].headers.get("Retry-After") == "5" and "Retry-After" not in seen[2].headers
    assert seen[2].json() == {"error": {"code": "X", "message": "y"}}
    assert [e["status"] for e in admin.requests(endpoint="ping")] == [503, 503, 500, 200]
    assert admin.faults() == []

    # Delay, then the normal answer.
    admin.fault("ping", delay=0.6)
    t0 = time.monotonic()
    assert dev.ping().status == 200
    assert time.monotonic() - t0 >= 0.6

    # A dropped connection gives no HTTP answer at all.
    admin.fault("/api/v2/device/ping", drop=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError)):
        dev.ping()
    assert admin.requests(endpoint="ping")[-1]["status"] == "dropped"
    assert dev.ping().status == 200

    # A rejected frame, and a wildcard fault that hits whatever comes next.
    admin.fault("frame-set", reject_reason="TooLate")
    assert dev.frame_set(JPEG, {"zdchannel": "1"}).json()["RejectReason"] == "TooLate"
    admin.fault("*", status=429)
    assert dev.feed_get("x").status == 429
    with pytest.raises(zsfixtures.AdminError) as e:
        admin.fault("nope", status=500)
    assert e.value.status == 400


def test_unreachable_refuse_and_hang(devservice, admin):
    did, dev = paired(devservice)
    port = devservice.ports()["api"]
    admin.unreachable("refuse", which="api")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    # The port stays the service's while it refuses: no other program (a test running beside this
    # one) can take it, so the site can listen on it again.
    with socket.socket() as other, pytest.raises(OSError) as taken:
        other.bind(("127.0.0.1", port))
    assert taken.value.errno == errno.EADDRINUSE
    # The streams endpoint still answers.
    assert FakeDevice(devservice.streams, devservice.ca, dev.token).ping().status == 200
    admin.reachable()
    assert dev.ping().status == 200

    admin.unreachable("hang")
    with pytest.raises((socket.timeout, TimeoutError, urllib.error.URLError)):
        dev.ping(timeout=0.7)
    admin.reachable()
    assert dev.ping().status == 200
    assert admin.state()["reachable"] == {"api": True, "streams": True}


def test_firmware_offer_and_signed_archives(devservice, admin, tmp_path):
    dev = FakeDevice(devservice.api, devservice.ca)
    q = {"appName": "zindorstation", "platform": "linux", "appArch": "amd64", "appBuildType": "dev"}
    assert dev.request("GET", "/api/v2/device/firmware", q).json() == {}
    assert dev.request("GET", "/api/v2/device/firmware-payload", q).status == 404

    w = tmp_path / "w"
    w.write_bytes(b"\x7fELF worker")
    w.chmod(0o755)
    r = tmp_path / "r"
    r.write_bytes(b"\x7fELF runner")
    archive = tmp_path / "update.zrx"
    rc = subprocess.run([zsfixtures.PYTHON, os.path.join(zsfixtures.REPO, "tools", "devservice",
                                                         "update_archive.py"),
                         "--out", str(archive), "--file", "zindorstationworker=%s" % w,
                         "--file", "zindorstation=%s" % r], capture_output=True)
    assert rc.returncode == 0, rc.stderr
    admin.set_firmware("1.0.821", force_version=True, archive_path=str(archive),
                       match={"platform": "linux"})
    assert dev.request("GET", "/api/v2/device/firmware", q).json() == {"Version": "1.0.821",
                                                                       "ForceVersion": True}
    payload = dev.request("GET", "/api/v2/device/firmware-payload", q)
    assert payload.status == 200 and payload.body == archive.read_bytes()
    # A payload broken off half-way: full Content-Length, fewer bytes, then the line is cut.
    for throttle in (None, 4096):
        admin.set_firmware("1.0.821", archive_path=str(archive), throttle_bps=throttle)
        admin.fault("firmware-payload", truncate_after=100)
        with pytest.raises(http.client.IncompleteRead) as e:
            dev.request("GET", "/api/v2/device/firmware-payload", q)
        assert len(e.value.partial) == 100 and e.value.expected == archive.stat().st_size - 100
    assert dev.request("GET", "/api/v2/device/firmware-payload", q).body == archive.read_bytes()
    admin.set_firmware("1.0.821", force_version=True, archive_path=str(archive),
                       match={"platform": "linux"})
    other = dict(q, platform="axis")
    assert dev.request("GET", "/api/v2/device/firmware", other).json() == {}
    assert admin.firmware()["downloads"] == 0
    assert dev.request("GET", "/api/v2/device/firmware-payload", other).status == 404

    # The archive: the files at the top level, the manifest and its Ed25519 signature made with the
    # test key whose public half the builds trust.
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    with open(os.path.join(zsfixtures.REPO, "tools", "devservice", "testkeys",
                           "update_ed25519_public.hex")) as f:
        pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex(f.read().strip()))
    z = zipfile.ZipFile(archive)
    assert z.namelist() == ["zindorstationworker", "zindorstation", "zs.manifest", "zs.manifest.sig"]
    manifest = z.read("zs.manifest")
    assert manifest == ("%s  zindorstationworker\n%s  zindorstation\n" % (
        hashlib.sha256(b"\x7fELF worker").hexdigest(),
        hashlib.sha256(b"\x7fELF runner").hexdigest())).encode()
    sig = z.read("zs.manifest.sig")
    assert len(sig) == 64
    pub.verify(sig, manifest)
    assert (z.getinfo("zindorstationworker").external_attr >> 16) & 0o777 == 0o755
    with pytest.raises(InvalidSignature):
        pub.verify(sig, manifest.replace(b"zindorstation\n", b"zindorstatiom\n"))

    # --tamper: the signature still matches the manifest, the first file no longer does.
    update_archive.build_archive(str(tmp_path / "t.zrx"), [("zindorstationworker", str(w))], tamper=True)
    t = zipfile.ZipFile(tmp_path / "t.zrx")
    pub.verify(t.read("zs.manifest.sig"), t.read("zs.manifest"))
    assert hashlib.sha256(t.read("zindorstationworker")).hexdigest() not in t.read("zs.manifest").decode()
    update_archive.build_archive(str(tmp_path / "u.zrx"), [("zindorstationworker", b"x")], unsigned=True)
    assert zipfile.ZipFile(tmp_path / "u.zrx").namelist() == ["zindorstationworker", "zs.manifest"]
    for bad in ("../evil", "/abs", "zs.manifest", "a//b"):
        with pytest.raises(ValueError):
            update_archive.build_archive(str(tmp_path / "b.zrx"), [(bad, b"x")])


class FakeTunnelDevice:
    """The device side of the tunnel WebSocket, on an event loop of its own. It reads all the time
    (so pings are answered as they come) into an inbox that recv takes from."""

    def __init__(self, url, token, ca):
        import aiohttp
        self.aiohttp = aiohttp
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ctx = ssl.create_default_context(cafile=ca)
        self.url, self.token = url, token
        self.ws = None

    def run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def connect(self):
        async def go():
            self.session = self.aiohttp.ClientSession()
            try:
                self.ws = await self.session.ws_connect(
                    self.url, headers={"Authorization": "Bearer " + self.token}, ssl=self.ctx,
                    autoping=True)
            except self.aiohttp.WSServerHandshakeError as e:
                await self.session.close()
                return e.status
            self.inbox = asyncio.Queue()
            self.pump = asyncio.ensure_future(self._pump())
            return 101
        return self.run(go())

    async def _pump(self):
        while True:
            m = await self.ws.receive()
            await self.inbox.put(m)
            if m.type in (self.aiohttp.WSMsgType.CLOSE, self.aiohttp.WSMsgType.CLOSED, self.aiohttp.WSMsgType.ERROR):
                return

    def send(self, data):
        return self.run(self.ws.send_bytes(data))

    def recv(self, timeout=5):
        msg = self.run(asyncio.wait_for(self.inbox.get(), timeout), timeout + 1)
        return msg.data

    def close(self, code=1000):
        async def go():
            if self.ws is not None:
                self.pump.cancel()
                await self.ws.close(code=code)
            await self.session.close()
        self.run(go())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def msg(typ, target, client, payload=b""):
    return bytes([1, typ]) + target.encode().ljust(20, b"\0") + client.encode().ljust(10, b"\0") + payload


def test_tunnel_round_trip(devservice, admin):
    did, dev = paired(devservice)
    url = devservice.streams + "/proxy/request-tunnel?zdid=" + did
    assert FakeTunnelDevice(url, "bad", devservice.ca).connect() == 401
    other = admin.create_device()
    assert FakeTunnelDevice(url, other["token"], devservice.ca).connect() == 401   # zdid of another
    t = FakeTunnelDevice(url, dev.token, devservice.ca)
    try:
        assert t.connect() == 101
        t.send(b"\x01\x01\x02\x03")
        state = admin.tunnel_wait_connected(did)
        assert state["sessions"] == 1

        target = "127.0.0.1:8080".ljust(19, "x")          # 19 bytes: the longest that survives
        cid = admin.tunnel_open(did, target)
        admin.tunnel_send(did, cid, b"GET / HTTP/1.0\r\n\r\n")
        got = t.recv()
        assert got == msg(0, target, cid, b"GET / HTTP/1.0\r\n\r\n")
        assert len(got) == 32 + 18 and got[21] == 0 and got[22 + len(cid):32] == b"\0" * (10 - len(cid))

        t.send(msg(0, target, cid, b"HTTP/1.0 200 OK\r\n\r\nhi"))
        t.send(msg(0, target, cid, b"!"))
        back = admin.tunnel_recv(did, cid, wait=5, min=22)
        assert back["data"] == b"HTTP/1.0 200 OK\r\n\r\nhi!" and back["closed"] is False

        # One payload sent twice is two messages; a ping gets the device's pong.
        assert admin.tunnel_send(did, cid, b"twice", repeat=2)["sent"] == 10
        assert t.recv() == msg(0, target, cid, b"twice") and t.recv() == msg(0, target, cid, b"twice")
        pong = admin.tunnel_ping(did, wait=5)
        assert pong["pong"] is True and 0 <= pong["delay"] < 5

        t.send(b"\x01\x01")                                 # keep-alive
        t.send(msg(2, target, cid))                         # the device ends the client
        assert admin.tunnel_recv(did, cid, wait=5)["closed"] is True
        st = admin.tunnel(did)
        assert st["init_seen"] and st["keepalives"] == 1
        assert st["closes_from_device"] == [{"target": target, "client": cid}]

        c2 = admin.tunnel_open(did, "127.0.0.1:22", client="abc")
        admin.tunnel_close(did, c2)
        assert t.recv() == msg(2, "127.0.0.1:22", "abc")
        admin.tunnel_raw(did, b"\x02\x00junk")
        assert t.recv() == b"\x02\x00junk"

        types = [m["type"] for m in admin.tunnel_messages(did)]
        assert types == [1, 0, 0, 1, 2]
        m = admin.tunnel_messages(did, type=0)[0]
        assert (m["target"], m["client"], m["length"]) == (target, cid, 32 + 21)
    finally:
        t.close(code=1000)
    deadline = time.monotonic() + 5
    while admin.tunnel(did)["connected"] and time.monotonic() < deadline:
        time.sleep(0.05)
    st = admin.tunnel(did)
    assert st["connected"] is False and st["ws_close"]["code"] == 1000


def jpeg_size(data):
    """Width and height from the baseline frame header of a JPEG."""
    i = 2
    while i < len(data):
        assert data[i] == 0xFF
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker == 0xC0:
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header")


def test_demo_mode_gives_a_camera_that_prints_jpegs(devservice_factory):
    svc = devservice_factory(["--demo"])
    dev = FakeDevice(svc.api, svc.ca)
    a = dev.query_provision(dict(EVIDENCE)).json()
    assert a["ProvisionState"] == "Active"
    cam = a["Device"]["Config"]["Cameras"][0]
    src = cam["SourceConfig"]
    assert src["SourceType"] == "Callback" and src["Callback_Type"] == "ImageInStdout"
    cmd = [src["Callback_Config"]["CommandPath"]] + src["Callback_Config"]["CommandArgs"].split(" ")
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout
    assert out[:2] == b"\xff\xd8" and out[-2:] == b"\xff\xd9" and jpeg_size(out) == (320, 240)
    dev.token = a["Device"]["Prop"]["ZDToken"]
    fid = cam["CaptureConfig"]["FeedAttachments"][0]["FeedId"]
    inst = dev.feed_get(fid, "*").json()["Feed"]["Requests"]["RequestInstances_Image"][0]
    assert inst["Accept_Interval"] == "PT1M" and inst["IsActive"] is True
    assert inst["OfflineInstances"]["Instances"] == [{"Accept_Interval": "PT1M"}]


def test_restart_keeps_devices_feeds_and_frames(devservice, admin):
    did, dev = paired(devservice, config={"Cameras": [
        {"Channel": "1", "CaptureConfig": {"FeedAttachments": [{"FeedId": "f1"}]}}]})
    admin.set_feed("f1", offline=OFFLINE)
    dev.frame_set(JPEG, {"zdchannel": "1"})
    ports = devservice.ports()
    devservice.restart()
    assert devservice.ports() == ports
    assert dev.ping().status == 200
    assert dev.feed_get("f1", "e1").json()["Feed"]["Requests"]["RequestInstances_Image"][0][
        "OfflineInstances"] == {"State": "Unchanged", "Etag": "e1"}
    assert [f["channel"] for f in devservice.admin.frames()] == ["1"]
    assert FakeDevice(devservice.api, devservice.ca).query_provision(dict(EVIDENCE)).json()[
        "ProvisionState"] == "Active"


STAND_IN = r"""#!/usr/bin/python3
import json, os, signal, socket, ssl, sys, urllib.request
print(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(),
                  "env": {k: v for k, v in os.environ.items()
                          if k.startswith("ZS_") or k in ("SSL_CERT_FILE", "https_proxy", "HTTPS_PROXY")}}),
      flush=True)
host, port = os.environ["ZS_PROBE_ADDRESS"].rsplit(":", 1)
socket.create_connection((host, int(port)), timeout=5).close()
ctx = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
try:
    urllib.request.urlopen(urllib.request.Request(os.environ["ZS_API_URL"] + "/api/v2/device/ping",
                                                  data=b"{}", method="POST"), context=ctx, timeout=5)
except urllib.error.HTTPError as e:
    print("ping status", e.code, file=sys.stderr, flush=True)
signal.signal(signal.SIGTERM, lambda *a: (print("stopping on request", flush=True), sys.exit(7)))
signal.pause()
"""


def test_worker_launcher_points_the_program_at_the_service(worker_factory, devservice, probe, tmp_path,
                                                           monkeypatch):
    monkeypatch.setenv("HTTPS_PROXY", "http://" + probe.address)      # must not reach the program
    monkeypatch.setenv("ZS_API_URL", "https://zs.invalid")            # replaced by the service's
    fake = tmp_path / "stand-in"
    fake.write_text(STAND_IN)
    fake.chmod(0o755)
    w = worker_factory.start_worker(args=["--log"], binary=str(fake))
    info = json.loads(w.wait_for_line(r"^\{").string)
    assert info["argv"] == ["--pd=" + w.pd, "--log"] and info["cwd"] == w.pd
    assert info["env"] == {"ZS_API_URL": devservice.api, "ZS_STREAMS_URL": devservice.streams,
                           "ZS_PROBE_ADDRESS": probe.address, "ZS_PROBE_FALLBACK_ADDRESS": probe.address,
                           "SSL_CERT_FILE": devservice.ca}
    assert w.wait_for_line(r"^ping status (\d+)$").group(1) == "401"     # stderr lines too
    assert probe.accepted >= 1
    assert devservice.admin.requests(endpoint="ping")[0]["site"] == "api"
    with pytest.raises(AssertionError, match="no line matching"):
        w.wait_for_line("never printed", timeout=0.2)
    w.terminate()
    assert w.wait_exit(10) == 7
    assert w.count_lines("^stopping on request$") == 1


def test_connect_proxy_relays_to_loopback_only(devservice, connect_proxy):
    port = devservice.ports()["api"]
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"https": connect_proxy.url}),
        urllib.request.HTTPSHandler(context=devservice.ssl_context()))
    with pytest.raises(urllib.error.HTTPError) as e:
        opener.open(urllib.request.Request(devservice.api + "/api/v2/device/ping", data=b"{}",
                                           method="POST"), timeout=5)
    assert e.value.code == 401
    assert connect_proxy.connects == ["127.0.0.1:%d" % port]
    # Anything but CONNECT to a loopback target is refused without connecting anywhere.
    for request_line in (b"CONNECT 10.1.2.3:443 HTTP/1.1", b"GET http://127.0.0.1:%d/ HTTP/1.1" % port):
        s = socket.create_connection(("127.0.0.1", connect_proxy.port), timeout=5)
        s.sendall(request_line + b"\r\nHost: x\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 403")
        s.close()
    assert len(connect_proxy.connects) == 1
