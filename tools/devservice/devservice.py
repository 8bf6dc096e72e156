#!/usr/bin/python3
"""Local cloud service for the station worker: demo and functional tests.

Serves the device side of the cloud conversation over TLS (own CA) and an admin interface
(JSON over plain HTTP on 127.0.0.1). See README.md beside this file for every call.
"""

import argparse
import asyncio
import base64
import copy
import datetime
import hashlib
import html
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import time

from aiohttp import web, WSMsgType

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_WEBCAM_DEVICE = "/dev/video0"
sys.path.insert(0, HERE)

ENDPOINTS = {
    "/api/v2/device/query-provision": "query-provision",
    "/api/v2/device/ping": "ping",
    "/api/v2/feed-get": "feed-get",
    "/api/v2/frame-set": "frame-set",
    "/api/v2/device/preview-set": "preview-set",
    "/api/v2/device/firmware": "firmware",
    "/api/v2/device/firmware-payload": "firmware-payload",
    "/proxy/request-tunnel": "tunnel",
}
REQUEST_LOG_LIMIT = 20000
JSON_BODY_LOG_LIMIT = 4 * 1024 * 1024
MAX_UPLOAD = 64 * 1024 * 1024


def log(*a):
    print("devservice:", *a, file=sys.stderr, flush=True)


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t=None):
    t = t or utcnow()
    s = t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        s += (".%06d" % t.microsecond).rstrip("0")
    return s + "Z"


def json_response(obj, status=200, headers=None):
    return web.Response(status=status, headers=headers,
                        body=json.dumps(obj).encode("utf-8"),
                        content_type="application/json", charset="utf-8")


def error_response(status, code, message, headers=None):
    return json_response({"error": {"code": code, "message": message}}, status, headers)


def endpoint_name(path_or_name):
    if path_or_name in ENDPOINTS.values() or path_or_name == "*":
        return path_or_name
    return ENDPOINTS.get(path_or_name.rstrip("/") or "/", None)


def atomic_write(path, data, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, mode)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------
# Certificates


PROXIED_NAME = "devservice.invalid"


def ensure_certs(data_dir):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

    ca_pem = os.path.join(data_dir, "ca.pem")
    ca_key = os.path.join(data_dir, "ca.key")
    srv_pem = os.path.join(data_dir, "server.pem")
    srv_key = os.path.join(data_dir, "server.key")
    if all(os.path.exists(p) for p in (ca_pem, ca_key, srv_pem, srv_key)):
        return ca_pem, srv_pem, srv_key

    now = utcnow() - datetime.timedelta(days=1)
    later = now + datetime.timedelta(days=3650)

    def key_pem(k):
        return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption())

    ca_k = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Zindor devservice test CA")])
    ca_cert = (x509.CertificateBuilder()
               .subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_k.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now).not_valid_after(later)
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=True, crl_sign=True,
                                            encipher_only=False, decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_k.public_key()),
                              critical=False)
               .sign(ca_k, hashes.SHA256()))

    srv_k = ec.generate_private_key(ec.SECP256R1())
    srv_cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
                .issuer_name(ca_name)
                .public_key(srv_k.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now).not_valid_after(later)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.SubjectAlternativeName([
                    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                    x509.IPAddress(ipaddress.ip_address("::1")),
                    x509.DNSName("localhost"),
                    # Resolved by nobody but a test proxy (to this machine): a client that must
                    # reach the service through a proxy uses this name, since clients never proxy
                    # loopback addresses.
                    x509.DNSName(PROXIED_NAME)]), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                             key_encipherment=False, data_encipherment=False,
                                             key_agreement=True, key_cert_sign=False, crl_sign=False,
                                             encipher_only=False, decipher_only=False), critical=True)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_k.public_key()),
                               critical=False)
                .sign(ca_k, hashes.SHA256()))

    atomic_write(ca_key, key_pem(ca_k), 0o600)
    atomic_write(srv_key, key_pem(srv_k), 0o600)
    atomic_write(srv_pem, srv_cert.public_bytes(serialization.Encoding.PEM)
                 + ca_cert.public_bytes(serialization.Encoding.PEM))
    atomic_write(ca_pem, ca_cert.public_bytes(serialization.Encoding.PEM))
    return ca_pem, srv_pem, srv_key


# ---------------------------------------------------------------------------------------------
# Multipart


def parse_multipart(content_type, body):
    """Returns a list of parts {"name", "filename", "headers", "data"}; raises ValueError."""
    boundary = None
    for item in content_type.split(";")[1:]:
        k, _, v = item.strip().partition("=")
        if k.strip().lower() == "boundary":
            boundary = v.strip().strip('"')
    if not boundary:
        raise ValueError("no boundary in Content-Type")
    delim = b"--" + boundary.encode("latin-1")
    pos = body.find(delim)
    if pos < 0:
        raise ValueError("boundary not found in body")
    parts = []
    pos += len(delim)
    while True:
        if body[pos:pos + 2] == b"--":
            break
        if body[pos:pos + 2] != b"\r\n":
            raise ValueError("malformed boundary line")
        pos += 2
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise ValueError("unterminated part")
        raw = body[pos:end]
        head, sep, data = raw.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without header end")
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if not line:
                continue
            k, _, v = line.partition(":")
            headers[k.strip()] = v.strip()
        name = filename = None
        cd = next((v for k, v in headers.items() if k.lower() == "content-disposition"), "")
        for item in _split_params(cd)[1:]:
            k, _, v = item.partition("=")
            k = k.strip().lower()
            v = _unquote(v.strip())
            if k == "name":
                name = v
            elif k == "filename":
                filename = v
        parts.append({"name": name, "filename": filename, "headers": headers, "data": data})
        pos = end + 2 + len(delim)
    return parts


def _split_params(s):
    out, cur, q, esc = [], "", False, False
    for ch in s:
        if esc:
            cur += ch
            esc = False
        elif ch == "\\" and q:
            cur += ch
            esc = True
        elif ch == '"':
            q = not q
            cur += ch
        elif ch == ";" and not q:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    out.append(cur.strip())
    return out


def _unquote(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        v = v[1:-1]
        r, esc = "", False
        for ch in v:
            if esc:
                r += ch
                esc = False
            elif ch == "\\":
                esc = True
            else:
                r += ch
        return r
    return v


def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if not isinstance(target, dict):
        target = {}
    out = dict(target)
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


# ---------------------------------------------------------------------------------------------
# Tunnel session (service side)


def pad(text, n):
    b = text.encode("utf-8")[:n] if isinstance(text, str) else bytes(text)[:n]
    return b + b"\0" * (n - len(b))


def field(data, start, n):
    raw = data[start:start + n]
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


class TunnelClient:
    def __init__(self, cid, target):
        self.id = cid
        self.target = target
        self.buf = bytearray()
        self.closed = False


class TunnelState:
    """Per device: the current WebSocket session and everything seen on it."""

    def __init__(self):
        self.ws = None
        self.session_no = 0
        self.connected_at = None
        self.init_seen = False
        self.keepalives = 0
        self.closes_from_device = []
        self.ws_close = None
        self.messages = []
        self.msg_seq = 0
        self.clients = {}
        self.client_counter = 0
        self.ping_counter = 0
        self.pings = {}  # payload of a ping sent -> future of its pong's arrival (monotonic time)
        self.send_lock = asyncio.Lock()
        self.changed = asyncio.Condition()

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    def summary(self):
        return {"connected": self.ws is not None and not self.ws.closed,
                "sessions": self.session_no,
                "connected_at": self.connected_at,
                "init_seen": self.init_seen,
                "keepalives": self.keepalives,
                "closes_from_device": list(self.closes_from_device),
                "ws_close": self.ws_close,
                "clients": sorted(self.clients)}


# ---------------------------------------------------------------------------------------------
# Service state


class Service:
    def __init__(self, args):
        self.args = args
        self.data = os.path.abspath(args.data)
        self.auto_approve = args.auto_approve or args.demo
        self.demo = args.demo
        os.makedirs(os.path.join(self.data, "uploads", "frame"), exist_ok=True)
        os.makedirs(os.path.join(self.data, "uploads", "preview"), exist_ok=True)
        os.makedirs(os.path.join(self.data, "firmware"), exist_ok=True)
        self.ca, self.cert, self.key = ensure_certs(self.data)
        self.state_path = os.path.join(self.data, "state.json")
        self.devices = {}
        self.pairings = {}
        self.feeds = {}
        self.firmware = None
        self.frame_seq = 0
        self._load()
        self.frames = self._load_frames()
        self.requests = []
        self.req_seq = 0
        self.req_changed = asyncio.Condition()
        self.frames_changed = asyncio.Condition()
        self.faults = []
        self.fault_seq = 0
        self.firmware_downloads = 0
        self.tunnels = {}
        self.reachable = {"api": True, "streams": True}
        self.unreach_mode = {"api": None, "streams": None}
        self.reachable_event = {"api": asyncio.Event(), "streams": asyncio.Event()}
        for e in self.reachable_event.values():
            e.set()
        self.servers = {}
        self.ports = {}
        self.port_holders = {}  # site -> bound socket that keeps a refusing site's port
        self.runner = None
        self.ssl_ctx = None

    # -- persistence
    def _load(self):
        if not os.path.exists(self.state_path):
            return
        with open(self.state_path, "r", encoding="utf-8") as f:
            st = json.load(f)
        self.devices = st.get("devices", {})
        self.pairings = st.get("pairings", {})
        self.feeds = st.get("feeds", {})
        self.firmware = st.get("firmware")
        self.frame_seq = st.get("frame_seq", 0)

    def save(self):
        st = {"devices": self.devices, "pairings": self.pairings, "feeds": self.feeds,
              "firmware": self.firmware, "frame_seq": self.frame_seq}
        atomic_write(self.state_path, json.dumps(st, indent=1).encode("utf-8"), 0o600)

    def _load_frames(self):
        frames = []
        for kind in ("frame", "preview"):
            d = os.path.join(self.data, "uploads", kind)
            for name in os.listdir(d):
                if name.endswith(".json"):
                    try:
                        with open(os.path.join(d, name), "r", encoding="utf-8") as f:
                            frames.append(json.load(f))
                    except (OSError, ValueError):
                        pass
        frames.sort(key=lambda m: m.get("seq", 0))
        if frames:
            self.frame_seq = max(self.frame_seq, frames[-1]["seq"])
        return frames

    # -- devices and pairing
    def device_by_token(self, token):
        for d in self.devices.values():
            if d["token"] == token:
                return d
        return None

    def new_device(self, name=None, config=None, evidence=None):
        did = "zd" + secrets.token_hex(6)
        dev = {"device_id": did, "token": secrets.token_urlsafe(24), "old_tokens": [],
               "revoked": False, "revoked_status": 401, "name": name, "description": None,
               "evidence": evidence, "config": {}, "config_changed_at": rfc3339(),
               "created_at": rfc3339(), "last_ping_at": None, "last_ping": None, "pings": 0,
               "hostname": None}
        self.devices[did] = dev
        if config is not None:
            self.set_config(dev, config, raw=False)
        elif self.demo:
            self.apply_demo(dev)
        return dev

    def demo_feed(self, fid):
        self.feeds[fid] = {
            "id": fid, "FeedState": "Capture",
            "requests": [{"Accept_Interval": "PT1M", "Accept_Interval_Offset": "PT0S", "IsActive": True}],
            "offline": {"Intervals": [{"StartAt": "2020-01-01T00:00:00Z", "Instance": 0}],
                        "Instances": [{"Accept_Interval": "PT1M"}], "State": "Enabled"},
            "offline_disabled": False, "raw_feed": None, "no_requests": False}

    def apply_demo(self, dev):
        fid = "demo-" + dev["device_id"]
        self.demo_feed(fid)
        content = {"Buffer": True, "OfflineCaptureMode": "FeedSchedule"}
        cameras = [{
            "State": "Enabled", "Channel": "demo",
            "SourceConfig": {"SourceType": "Callback", "Callback_Type": "ImageInStdout",
                             "Callback_Config": {"CommandPath": "/usr/bin/python3",
                                                 "CommandArgs": os.path.join(HERE, "demo_jpeg.py"),
                                                 "MaxExecTime": "60"}},
            "ContentConfig": dict(content),
            "CaptureConfig": {"FeedAttachments": [{"FeedId": fid}]}}]
        # A machine with a real webcam also gets a webcam channel on a feed of its own.
        if os.path.exists(DEMO_WEBCAM_DEVICE):
            wfid = "demo-webcam-" + dev["device_id"]
            self.demo_feed(wfid)
            cameras.append({
                "State": "Enabled", "Channel": "webcam",
                "SourceConfig": {"SourceType": "Capture", "SourceId": DEMO_WEBCAM_DEVICE},
                "ContentConfig": dict(content),
                "CaptureConfig": {"FeedAttachments": [{"FeedId": wfid}]}})
        cfg = {"Cameras": cameras, "Tunnel": {"EnabledState": "Disabled"}}
        self.set_config(dev, cfg, raw=False)

    def set_config(self, dev, cfg, raw):
        if not isinstance(cfg, dict):
            raise ValueError("configuration must be a JSON object")
        cfg = copy.deepcopy(cfg)
        if not raw:
            old = {c.get("ConfigId"): c for c in (dev.get("config") or {}).get("Cameras") or []
                   if isinstance(c, dict)}
            cams = cfg.get("Cameras")
            if isinstance(cams, list):
                for i, cam in enumerate(cams):
                    if not isinstance(cam, dict):
                        continue
                    if "ConfigId" not in cam:
                        cam["ConfigId"] = "cam-" + str(cam.get("Channel") or i)
                    if "ConfigTimestamp" not in cam:
                        prev = old.get(cam["ConfigId"])
                        same = False
                        if prev is not None:
                            a = dict(prev)
                            a.pop("ConfigTimestamp", None)
                            same = a == cam
                        cam["ConfigTimestamp"] = prev.get("ConfigTimestamp") if same and prev.get(
                            "ConfigTimestamp") else rfc3339()
        dev["config"] = cfg
        dev["config_changed_at"] = rfc3339()
        return cfg

    def find_pairing(self, ev_key, pair_token):
        best = None
        if ev_key:
            for p in self.pairings.values():
                if p.get("evidence_key") == ev_key:
                    if best is None or p.get("created_ns", 0) > best.get("created_ns", 0):
                        best = p
        if best is None and pair_token:
            for p in self.pairings.values():
                if pair_token in p.get("temp_tokens", []):
                    best = p
        return best

    def new_pairing(self, ev, ev_key, previous_device=None):
        while True:
            key = "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") for _ in range(8))
            if key not in self.pairings:
                break
        p = {"pair_key": key, "pair_url": "%s/pair?key=%s" % (self.url("api"), key),
             "temp_tokens": [], "evidence": ev, "evidence_key": ev_key, "state": "pending",
             "device_id": None, "previous_device_id": previous_device, "name": None,
             "description": None, "queries": 0, "created_at": rfc3339(),
             "created_ns": time.time_ns(), "last_query_at": None, "host": None}
        self.pairings[key] = p
        return p

    def approve(self, p, config=None):
        dev = None
        prev = p.get("previous_device_id")
        if prev and prev in self.devices:
            dev = self.devices[prev]
            dev["old_tokens"].append(dev["token"])
            dev["token"] = secrets.token_urlsafe(24)
            dev["revoked"] = False
            if config is not None:
                self.set_config(dev, config, raw=False)
        else:
            dev = self.new_device(name=p.get("name"), config=config, evidence=p.get("evidence"))
            dev["description"] = p.get("description")
        p["state"] = "approved"
        p["device_id"] = dev["device_id"]
        return dev

    def url(self, site):
        host = self.args.host
        if ":" in host:
            host = "[%s]" % host
        if site == "admin":
            return "http://%s:%d" % (host, self.ports["admin"])
        return "https://%s:%d" % (host, self.ports[site])

    def device_record(self, dev, full=True):
        r = {k: v for k, v in dev.items() if k != "old_tokens"}
        t = self.tunnels.get(dev["device_id"])
        r["tunnel_connected"] = bool(t and t.ws is not None and not t.ws.closed)
        if not full:
            r.pop("last_ping", None)
        return r

    # -- faults
    def take_fault(self, endpoint):
        for f in self.faults:
            if f["remaining"] > 0 and (f["endpoint"] == endpoint or f["endpoint"] == "*"):
                f["remaining"] -= 1
                f["applied"] += 1
                if f["remaining"] <= 0:
                    self.faults.remove(f)
                return f
        return None

    # -- request log
    async def add_request(self, entry):
        self.req_seq += 1
        entry["seq"] = self.req_seq
        self.requests.append(entry)
        if len(self.requests) > REQUEST_LOG_LIMIT:
            del self.requests[:len(self.requests) - REQUEST_LOG_LIMIT]
        await self.notify_requests()
        return entry

    async def notify_requests(self):
        async with self.req_changed:
            self.req_changed.notify_all()

    def tunnel(self, did):
        t = self.tunnels.get(did)
        if t is None:
            t = self.tunnels[did] = TunnelState()
        return t

    # -- frames
    async def store_frame(self, meta, data):
        self.frame_seq += 1
        seq = self.frame_seq
        d = os.path.join(self.data, "uploads", meta["kind"])
        path = os.path.join(d, "%06d.jpg" % seq)
        meta["seq"] = seq
        meta["path"] = path
        meta["size"] = len(data)
        meta["sha256"] = hashlib.sha256(data).hexdigest()
        meta["is_jpeg"] = data[:2] == b"\xff\xd8"
        meta["received_at"] = rfc3339()
        atomic_write(path, data)
        atomic_write(os.path.join(d, "%06d.json" % seq), json.dumps(meta, indent=1).encode("utf-8"))
        self.frames.append(meta)
        self.save()
        async with self.frames_changed:
            self.frames_changed.notify_all()
        return meta

    def latest_frame_for_feed(self, fid):
        for m in reversed(self.frames):
            if m["kind"] == "frame" and m.get("feed_id") == fid and m.get("accepted"):
                return m
        return None

    # -- feeds
    def feed_answer(self, feed, tag_query):
        fid = feed["id"]
        if feed.get("raw_feed") is not None:
            f = copy.deepcopy(feed["raw_feed"])
            f.setdefault("Id", fid)
            return {"Feed": f}
        f = {"Id": fid, "FeedState": feed.get("FeedState", "Capture")}
        if feed.get("no_requests"):
            return {"Feed": f}
        reqs = copy.deepcopy(feed.get("requests") or [])
        f["Requests"] = {"RequestInstances_Image": reqs}
        if reqs and isinstance(reqs[0], dict):
            inst = reqs[0]
            if "ImageRequest" not in inst:
                last = self.latest_frame_for_feed(fid)
                if last is not None:
                    timing = {"Last_At": last["received_at"]}
                    if last.get("frame_time"):
                        timing["Last_AtSource_At"] = last["frame_time"]
                    inst["ImageRequest"] = {"ResponseTiming": timing}
            if tag_query is not None:
                inst["OfflineInstances"] = self.offline_answer(feed, tag_query)
        return {"Feed": f}

    @staticmethod
    def offline_etag(feed):
        off = feed.get("offline")
        if off is None:
            return None
        if off.get("Etag"):
            return off["Etag"]
        body = {k: v for k, v in off.items() if k != "Etag"}
        return "e-" + hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()[:16]

    def offline_answer(self, feed, tag_query):
        off = feed.get("offline")
        if feed.get("offline_disabled") or off is None:
            return {"State": "Disabled"}
        tag = self.offline_etag(feed)
        if tag_query != "*" and tag_query == tag:
            return {"State": "Unchanged", "Etag": tag}
        full = copy.deepcopy(off)
        full["Etag"] = tag
        full.setdefault("GeneratedAt", rfc3339())
        return full


def site_of(svc, request):
    sock = request.transport.get_extra_info("sockname") if request.transport else None
    if sock:
        for name, port in svc.ports.items():
            if port == sock[1]:
                return name
    return "api"


def abort_request(request):
    tr = request.transport
    if tr is not None:
        tr.abort()


def dropped():
    """Ends a handler whose connection was aborted, without an answer and without an error log."""
    return asyncio.CancelledError()


# ---------------------------------------------------------------------------------------------
# Device-facing application


async def send_truncated(request, status, headers, body, cut):
    """Answers with the full Content-Length but only the first `cut` body bytes, then cuts the line."""
    out = web.StreamResponse(status=status)
    for k, v in headers.items():
        if k.lower() not in ("content-length", "transfer-encoding"):
            out.headers[k] = v
    out.content_length = len(body)
    await out.prepare(request)
    if cut > 0:
        await out.write(body[:cut])
    await asyncio.sleep(0.05)
    abort_request(request)
    raise dropped()


def make_service_app(svc):
    @web.middleware
    async def mw(request, handler):
        site = site_of(svc, request)
        if not svc.reachable[site]:
            if svc.unreach_mode[site] == "refuse":
                abort_request(request)
                raise dropped()
            await svc.reachable_event[site].wait()
        ep = endpoint_name(request.path) or "other"
        body = b""
        is_ws = request.headers.get("Upgrade", "").lower() == "websocket"
        if request.can_read_body and not is_ws:
            body = await request.read()
        request["body"] = body
        entry = {"time": rfc3339(), "site": site, "remote": request.remote, "method": request.method,
                 "path": request.path, "endpoint": ep, "query_string": request.query_string,
                 "query": {}, "headers": {}, "body_size": len(body), "device_id": None,
                 "status": None, "fault": None}
        for k in request.query.keys():
            vals = request.query.getall(k)
            entry["query"][k] = vals[0] if len(vals) == 1 else vals
        for k, v in request.headers.items():
            if k in entry["headers"]:
                entry["headers"][k] += ", " + v
            else:
                entry["headers"][k] = v
        ctype = request.headers.get("Content-Type", "")
        if body and "json" in ctype.lower() and len(body) <= JSON_BODY_LOG_LIMIT:
            try:
                entry["body"] = json.loads(body.decode("utf-8-sig"))
            except ValueError:
                entry["body_error"] = "not JSON"
        if body and ctype.lower().startswith("multipart/"):
            try:
                parts = parse_multipart(ctype, body)
                request["parts"] = parts
                entry["parts"] = [{"name": p["name"], "filename": p["filename"],
                                   "headers": p["headers"], "size": len(p["data"])} for p in parts]
            except ValueError as e:
                request["parts_error"] = str(e)
                entry["parts_error"] = str(e)
        auth = request.headers.get("Authorization")
        if auth and auth.startswith("Bearer "):
            dev = svc.device_by_token(auth[len("Bearer "):])
            if dev:
                entry["device_id"] = dev["device_id"]
        request["entry"] = entry
        await svc.add_request(entry)

        fault = svc.take_fault(ep)
        if fault:
            entry["fault"] = {k: fault[k] for k in fault if k not in ("remaining", "applied")}
            if fault.get("delay"):
                await asyncio.sleep(float(fault["delay"]))
            if fault.get("drop"):
                entry["status"] = "dropped"
                await svc.notify_requests()
                abort_request(request)
                raise dropped()
            if fault.get("status"):
                hdrs = {}
                if fault.get("retry_after") is not None:
                    hdrs["Retry-After"] = str(fault["retry_after"])
                if fault.get("body") is not None:
                    resp = json_response(fault["body"], int(fault["status"]), hdrs)
                else:
                    resp = error_response(int(fault["status"]), "Injected",
                                          "injected failure", hdrs)
                entry["status"] = resp.status
                await svc.notify_requests()
                return resp
            if fault.get("reject_reason"):
                request["reject_reason"] = fault["reject_reason"]
            if fault.get("truncate_after") is not None:
                request["truncate_after"] = int(fault["truncate_after"])
        try:
            resp = await handler(request)
        except web.HTTPException as e:
            entry["status"] = e.status
            await svc.notify_requests()
            raise
        entry["status"] = resp.status
        await svc.notify_requests()
        if ep != "tunnel":
            log("%s %s %s -> %s" % (site, request.method, request.path_qs, resp.status))
        cut = request.get("truncate_after")
        if cut is not None and isinstance(resp, web.Response) and not resp.prepared:
            body = resp.body if isinstance(resp.body, (bytes, bytearray)) else b""
            entry["status"] = "truncated"
            await svc.notify_requests()
            await send_truncated(request, resp.status, resp.headers, body, cut)
        return resp

    def authed(request):
        """Returns (device, None) or (None, error response)."""
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None, error_response(401, "Unauthorized", "missing bearer token")
        dev = svc.device_by_token(auth[len("Bearer "):])
        if dev is None:
            return None, error_response(401, "Unauthorized", "unknown token")
        if dev["revoked"]:
            st = int(dev.get("revoked_status") or 401)
            return None, error_response(st, "Unauthorized" if st == 401 else "Gone", "token revoked")
        return dev, None

    def json_body(request):
        body = request["body"]
        if not body.strip():
            return {}
        v = json.loads(body.decode("utf-8-sig"))
        if not isinstance(v, dict):
            raise ValueError("body is not a JSON object")
        return v

    async def query_provision(request):
        try:
            body = json_body(request)
        except ValueError as e:
            return error_response(400, "BadRequest", "body: %s" % e)
        ev = body.get("ProvisionEvidence") or {}
        if not isinstance(ev, dict):
            ev = {}
        ev_key = None
        if ev.get("Id"):
            ev_key = "%s|%s|%s" % (ev.get("IdScope") or "", ev.get("IdSource") or "", ev["Id"])
        pair_token = ev.get("PairToken")
        p = svc.find_pairing(ev_key, pair_token)
        if p is not None and p["state"] == "approved":
            dev = svc.devices.get(p["device_id"])
            if dev is None or dev["revoked"]:
                p = svc.new_pairing(ev, ev_key, previous_device=p["device_id"] if dev else None)
        if p is None:
            p = svc.new_pairing(ev, ev_key)
        p["queries"] += 1
        p["last_query_at"] = rfc3339()
        p["evidence"] = ev
        desc = body.get("DeviceDescription") or {}
        if isinstance(desc, dict):
            if desc.get("Name"):
                p["name"] = desc["Name"]
            if desc.get("Description"):
                p["description"] = desc["Description"]
        host = body.get("HostDeviceInfo")
        if isinstance(host, dict):
            p["host"] = host
        if p["state"] == "pending" and svc.auto_approve:
            svc.approve(p)
        if p["state"] == "approved":
            dev = svc.devices[p["device_id"]]
            request["entry"]["device_id"] = dev["device_id"]
            svc.save()
            return json_response({"ProvisionState": "Active",
                                  "Device": {"Prop": {"Id": dev["device_id"], "ZDToken": dev["token"]},
                                             "Config": dev["config"], "Name": dev.get("name") or ""}})
        tok = "tpt-" + secrets.token_hex(8)
        p["temp_tokens"] = (p["temp_tokens"] + [tok])[-5:]
        svc.save()
        return json_response({"ProvisionState": "Pending", "PairKey": p["pair_key"],
                              "PairUrl": p["pair_url"], "PairQRCode": p["pair_url"],
                              "TempProvisionToken": tok})

    async def ping(request):
        dev, err = authed(request)
        if err is not None:
            return err
        try:
            body = json_body(request)
        except ValueError as e:
            return error_response(400, "BadRequest", "body: %s" % e)
        dev["last_ping_at"] = rfc3339()
        dev["last_ping"] = body
        dev["last_ping_type"] = request.query.get("pingType")
        dev["pings"] += 1
        host = body.get("HostDeviceInfo")
        if isinstance(host, dict) and host.get("Hostname"):
            dev["hostname"] = host["Hostname"]
        svc.save()
        prop = {"Id": dev["device_id"]}
        if dev.get("hostname"):
            prop["Hostname"] = dev["hostname"]
        device = {"Prop": prop, "Config": dev["config"]}
        if dev.get("name"):
            device["Name"] = dev["name"]
        if dev.get("description"):
            device["Description"] = dev["description"]
        return json_response({"ChangeTimestamp": dev["config_changed_at"], "Device": device})

    async def feed_get(request):
        dev, err = authed(request)
        if err is not None:
            return err
        fid = request.query.get("feedId", "")
        feed = svc.feeds.get(fid)
        if feed is None:
            return error_response(404, "FeedNotFound", "no feed %r" % fid)
        tag = request.query.get("offlineCaptureRequestIfNotMatchingETag")
        return json_response(svc.feed_answer(feed, tag))

    def frame_part(request):
        if "parts_error" in request:
            return None, error_response(400, "BadRequest", request["parts_error"])
        for p in request.get("parts") or []:
            if p["name"] == "frameData":
                return p, None
        return None, error_response(400, "BadRequest", "no frameData part")

    def upload_meta(request, dev, kind, part):
        e = request["entry"]
        return {"kind": kind, "device_id": dev["device_id"], "channel": request.query.get("zdchannel"),
                "frame_time": request.query.get("frameTime"), "query": e["query"],
                "query_string": e["query_string"], "headers": e["headers"],
                "part_headers": part["headers"], "part_filename": part["filename"]}

    async def frame_set(request):
        dev, err = authed(request)
        if err is not None:
            return err
        part, err = frame_part(request)
        if err is not None:
            return err
        meta = upload_meta(request, dev, "frame", part)
        fid = request.query.get("feedId")
        if not fid:
            for cam in (dev.get("config") or {}).get("Cameras") or []:
                if isinstance(cam, dict) and (cam.get("Channel") or "default") == meta["channel"]:
                    atts = (cam.get("CaptureConfig") or {}).get("FeedAttachments") or []
                    if atts and isinstance(atts[0], dict):
                        fid = atts[0].get("FeedId")
                    break
        meta["feed_id"] = fid
        meta["historical"] = request.query.get(
            "frameSetControlOptions.PayloadOptions_IsHistoricalForced") == "true"
        reason = request.get("reject_reason")
        if not reason and not fid:
            reason = "NoFeed"
        meta["accepted"] = not reason
        meta["reject_reason"] = reason
        await svc.store_frame(meta, part["data"])
        res = {"WasAccepted": not reason, "WasStored": not reason}
        if reason:
            res["RejectReason"] = reason
        return json_response(res)

    async def preview_set(request):
        dev, err = authed(request)
        if err is not None:
            return err
        part, err = frame_part(request)
        if err is not None:
            return err
        meta = upload_meta(request, dev, "preview", part)
        meta["feed_id"] = None
        meta["historical"] = False
        meta["accepted"] = True
        meta["reject_reason"] = None
        await svc.store_frame(meta, part["data"])
        return web.Response(status=204)

    def firmware_offer(request):
        off = svc.firmware
        if not off:
            return None
        for k, v in (off.get("match") or {}).items():
            if request.query.get(k) != v:
                return None
        return off

    async def firmware(request):
        off = firmware_offer(request)
        if off is None:
            return json_response({})
        r = {}
        if off.get("Version") is not None:
            r["Version"] = off["Version"]
        if off.get("ForceVersion") is not None:
            r["ForceVersion"] = off["ForceVersion"]
        return json_response(r)

    async def firmware_payload(request):
        off = firmware_offer(request)
        path = os.path.join(svc.data, "firmware", "offer.zip")
        if off is None or not off.get("archive_size") or not os.path.exists(path):
            return error_response(404, "NotFound", "no firmware payload")
        with open(path, "rb") as f:
            data = f.read()
        svc.firmware_downloads += 1
        bps = off.get("throttle_bps")
        cut = request.get("truncate_after")
        if cut is not None:
            request["entry"]["status"] = "truncated"
            request.pop("truncate_after")
            if not bps:
                await send_truncated(request, 200, {"Content-Type": "application/zip"}, data, cut)
            data_limit = cut
        else:
            data_limit = len(data)
        if not bps:
            return web.Response(body=data, content_type="application/zip")
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/zip"})
        resp.content_length = len(data)
        await resp.prepare(request)
        chunk = max(1, min(65536, int(bps) // 10 or 1))
        for i in range(0, data_limit, chunk):
            await resp.write(data[i:min(i + chunk, data_limit)])
            await asyncio.sleep(chunk / float(bps))
        if data_limit < len(data):
            await asyncio.sleep(0.05)
            abort_request(request)
            raise dropped()
        await resp.write_eof()
        return resp

    async def request_tunnel(request):
        dev, err = authed(request)
        if err is not None:
            return err
        zdid = request.query.get("zdid")
        if zdid is not None and zdid != dev["device_id"]:
            return error_response(401, "Unauthorized", "zdid does not match the token")
        t = svc.tunnel(dev["device_id"])
        if t.ws is not None and not t.ws.closed:
            await t.ws.close(code=1001, message=b"replaced")
        # Pings are answered here and pongs matched to the pings of the admin's ping call.
        ws = web.WebSocketResponse(autoping=False, max_msg_size=16 * 1024 * 1024)
        await ws.prepare(request)
        request["entry"]["status"] = 101
        t.ws = ws
        t.transport = request.transport
        t.session_no += 1
        session = t.session_no
        t.connected_at = rfc3339()
        t.init_seen = False
        t.ws_close = None
        t.clients = {}
        await t.notify()
        log("tunnel session %d of %s open" % (session, dev["device_id"]))
        try:
            async for msg in ws:
                if msg.type in (WSMsgType.BINARY, WSMsgType.TEXT):
                    data = msg.data if msg.type == WSMsgType.BINARY else msg.data.encode("utf-8")
                    record_tunnel_message(t, session, data,
                                          "binary" if msg.type == WSMsgType.BINARY else "text")
                    await t.notify()
                elif msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    waiter = t.pings.pop(bytes(msg.data), None)
                    if waiter is not None and not waiter.done():
                        waiter.set_result(time.monotonic())
                elif msg.type == WSMsgType.ERROR:
                    break
        finally:
            if t.ws is ws:
                t.ws_close = {"code": ws.close_code, "reason": None}
            log("tunnel session %d of %s closed, code %s" % (session, dev["device_id"], ws.close_code))
            await t.notify()
        return ws

    def record_tunnel_message(t, session, data, frame):
        t.msg_seq += 1
        m = {"seq": t.msg_seq, "session": session, "time": rfc3339(), "frame": frame,
             "length": len(data), "version": data[0] if data else None,
             "type": data[1] if len(data) > 1 else None, "target": None, "client": None,
             "payload_b64": None, "hex": data[:64].hex()}
        if len(data) >= 2 and data[0] == 1:
            typ = data[1]
            if typ == 1:
                if data == b"\x01\x01\x02\x03":
                    t.init_seen = True
                else:
                    t.keepalives += 1
            elif typ in (0, 2) and len(data) >= 32:
                m["target"] = field(data, 2, 20)
                m["client"] = field(data, 22, 10)
                if typ == 0:
                    payload = data[32:]
                    m["payload_b64"] = base64.b64encode(payload).decode()
                    c = t.clients.get(m["client"])
                    if c is None:
                        c = t.clients[m["client"]] = TunnelClient(m["client"], m["target"])
                    c.buf += payload
                else:
                    t.closes_from_device.append({"target": m["target"], "client": m["client"]})
                    c = t.clients.get(m["client"])
                    if c is None:
                        c = t.clients[m["client"]] = TunnelClient(m["client"], m["target"])
                    c.closed = True
        t.messages.append(m)
        if len(t.messages) > 50000:
            del t.messages[:10000]

    async def pair_page(request):
        key = request.query.get("key", "")
        p = svc.pairings.get(key)
        text = "Pairing %s: %s" % (html.escape(key), html.escape(p["state"]) if p else "unknown")
        return web.Response(text="<html><body><p>%s</p></body></html>" % text, content_type="text/html")

    app = web.Application(middlewares=[mw], client_max_size=MAX_UPLOAD)
    app.router.add_post("/api/v2/device/query-provision", query_provision)
    app.router.add_post("/api/v2/device/ping", ping)
    app.router.add_get("/api/v2/feed-get", feed_get)
    app.router.add_post("/api/v2/frame-set", frame_set)
    app.router.add_post("/api/v2/device/preview-set", preview_set)
    app.router.add_get("/api/v2/device/firmware", firmware)
    app.router.add_get("/api/v2/device/firmware-payload", firmware_payload)
    app.router.add_get("/proxy/request-tunnel", request_tunnel)
    app.router.add_get("/pair", pair_page)
    return app


# ---------------------------------------------------------------------------------------------
# Admin application


def make_admin_app(svc):
    def bad(msg):
        return error_response(400, "BadRequest", msg)

    def notfound(msg):
        return error_response(404, "NotFound", msg)

    async def body_of(request):
        raw = await request.read()
        if not raw.strip():
            return {}
        v = json.loads(raw)
        if not isinstance(v, dict):
            raise ValueError("body must be a JSON object")
        return v

    def handler(fn):
        async def wrapped(request):
            try:
                return await fn(request)
            except (ValueError, KeyError, TypeError) as e:
                return bad("%s: %s" % (type(e).__name__, e))
        return wrapped

    def qfloat(request, k, default):
        v = request.query.get(k)
        return float(v) if v not in (None, "") else default

    def qint(request, k, default):
        v = request.query.get(k)
        return int(v) if v not in (None, "") else default

    def device_of(request):
        dev = svc.devices.get(request.match_info["dev"])
        if dev is None:
            raise web.HTTPNotFound(text=json.dumps({"error": {"code": "NotFound",
                                                              "message": "no such device"}}),
                                   content_type="application/json")
        return dev

    async def wait_until(cond, pred, timeout):
        deadline = time.monotonic() + timeout
        async with cond:
            while True:
                r = pred()
                if r is not None:
                    return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                try:
                    await asyncio.wait_for(cond.wait(), left)
                except asyncio.TimeoutError:
                    pass

    # -- state, pairing, devices
    async def state(request):
        return json_response({"api": svc.url("api"), "streams": svc.url("streams"),
                              "admin": svc.url("admin"), "ca": svc.ca, "data": svc.data,
                              "auto_approve": svc.auto_approve, "demo": svc.demo,
                              "reachable": dict(svc.reachable)})

    async def pairings(request):
        return json_response({"pairings": list(svc.pairings.values())})

    async def approve(request):
        b = await body_of(request)
        p = None
        if b.get("pair_key"):
            p = svc.pairings.get(b["pair_key"])
        elif b.get("evidence_id"):
            cands = [x for x in svc.pairings.values()
                     if (x.get("evidence") or {}).get("Id") == b["evidence_id"]]
            p = max(cands, key=lambda x: x.get("created_ns", 0)) if cands else None
        else:
            pend = [x for x in svc.pairings.values() if x["state"] == "pending"]
            p = max(pend, key=lambda x: x.get("created_ns", 0)) if pend else None
        if p is None:
            return notfound("no matching pairing")
        if p["state"] != "pending":
            dev = svc.devices.get(p["device_id"])
            return json_response({"device_id": p["device_id"], "token": dev["token"] if dev else None,
                                  "pair_key": p["pair_key"], "already": True})
        dev = svc.approve(p, b.get("config"))
        svc.save()
        return json_response({"device_id": dev["device_id"], "token": dev["token"],
                              "pair_key": p["pair_key"]})

    async def create_device(request):
        b = await body_of(request)
        dev = svc.new_device(name=b.get("name"), config=b.get("config"))
        svc.save()
        return json_response({"device_id": dev["device_id"], "token": dev["token"]})

    async def list_devices(request):
        return json_response({"devices": [svc.device_record(d, full=False)
                                          for d in svc.devices.values()]})

    async def get_device(request):
        return json_response(svc.device_record(device_of(request)))

    async def put_config(request):
        dev = device_of(request)
        b = await body_of(request)
        cfg = svc.set_config(dev, b, raw=request.query.get("raw") in ("1", "true"))
        svc.save()
        return json_response({"config": cfg})

    async def patch_config(request):
        dev = device_of(request)
        b = await body_of(request)
        cfg = svc.set_config(dev, merge_patch(dev.get("config") or {}, b),
                             raw=request.query.get("raw") in ("1", "true"))
        svc.save()
        return json_response({"config": cfg})

    def set_device_field(dev, key, value):
        cfg = copy.deepcopy(dev.get("config") or {})
        d = cfg.get("Device")
        if not isinstance(d, dict):
            d = {}
        d[key] = value
        cfg["Device"] = d
        return svc.set_config(dev, cfg, raw=True)

    async def reboot(request):
        dev = device_of(request)
        b = await body_of(request)
        cfg = set_device_field(dev, "RebootRequestedAt", b.get("at") or rfc3339())
        svc.save()
        return json_response({"config": cfg})

    async def restart(request):
        dev = device_of(request)
        b = await body_of(request)
        cfg = set_device_field(dev, "RestartRequestedAt", b.get("at") or rfc3339())
        svc.save()
        return json_response({"config": cfg})

    async def tunnel_switch(request):
        dev = device_of(request)
        b = await body_of(request)
        cfg = copy.deepcopy(dev.get("config") or {})
        cfg["Tunnel"] = {"EnabledState": "Enabled" if b.get("enabled", True) else "Disabled"}
        cfg = svc.set_config(dev, cfg, raw=True)
        svc.save()
        return json_response({"config": cfg})

    async def revoke(request):
        dev = device_of(request)
        b = await body_of(request)
        st = int(b.get("status", 401))
        if st not in (401, 410):
            return bad("status must be 401 or 410")
        dev["revoked"] = True
        dev["revoked_status"] = st
        svc.save()
        return json_response(svc.device_record(dev, full=False))

    async def unrevoke(request):
        dev = device_of(request)
        dev["revoked"] = False
        svc.save()
        return json_response(svc.device_record(dev, full=False))

    # -- feeds
    async def put_feed(request):
        fid = request.match_info["fid"]
        b = await body_of(request)
        feed = {"id": fid, "FeedState": b.get("FeedState", "Capture"), "raw_feed": b.get("feed"),
                "no_requests": bool(b.get("no_requests")), "offline": b.get("offline"),
                "offline_disabled": bool(b.get("offline_disabled"))}
        if "requests" in b:
            if not isinstance(b["requests"], list):
                return bad("requests must be a list")
            feed["requests"] = b["requests"]
        else:
            r = b.get("request", {"Accept_Interval": "PT1M", "IsActive": True})
            if not isinstance(r, dict):
                return bad("request must be an object")
            feed["requests"] = [r]
        if feed["offline"] is not None and not isinstance(feed["offline"], dict):
            return bad("offline must be an object")
        svc.feeds[fid] = feed
        svc.save()
        out = dict(feed)
        out["offline_etag"] = svc.offline_etag(feed)
        return json_response({"feed": out})

    async def list_feeds(request):
        out = []
        for f in svc.feeds.values():
            x = dict(f)
            x["offline_etag"] = svc.offline_etag(f)
            out.append(x)
        return json_response({"feeds": out})

    async def get_feed(request):
        f = svc.feeds.get(request.match_info["fid"])
        if f is None:
            return notfound("no such feed")
        x = dict(f)
        x["offline_etag"] = svc.offline_etag(f)
        return json_response(x)

    async def delete_feed(request):
        if svc.feeds.pop(request.match_info["fid"], None) is None:
            return notfound("no such feed")
        svc.save()
        return json_response({})

    # -- faults, reachability
    async def add_fault(request):
        b = await body_of(request)
        ep = endpoint_name(str(b.get("endpoint", "")))
        if ep is None:
            return bad("unknown endpoint %r" % b.get("endpoint"))
        if not any(b.get(k) for k in ("status", "delay", "drop", "reject_reason")) and \
                b.get("truncate_after") is None:
            return bad("a fault needs status, delay, drop, reject_reason or truncate_after")
        svc.fault_seq += 1
        f = {"id": svc.fault_seq, "endpoint": ep, "remaining": int(b.get("count", 1)), "applied": 0,
             "status": int(b["status"]) if b.get("status") else None,
             "retry_after": b.get("retry_after"), "body": b.get("body"),
             "delay": float(b["delay"]) if b.get("delay") else None, "drop": bool(b.get("drop")),
             "reject_reason": b.get("reject_reason"),
             "truncate_after": int(b["truncate_after"]) if b.get("truncate_after") is not None else None}
        if f["remaining"] < 1:
            return bad("count must be at least 1")
        svc.faults.append(f)
        return json_response(f)

    async def list_faults(request):
        return json_response({"faults": svc.faults})

    async def clear_faults(request):
        svc.faults.clear()
        return json_response({})

    def sites_of(b):
        which = b.get("which", "all")
        if which == "all":
            return ["api", "streams"]
        if which not in ("api", "streams"):
            raise ValueError("which must be api, streams or all")
        return [which]

    async def unreachable(request):
        b = await body_of(request)
        mode = b.get("mode", "refuse")
        if mode not in ("refuse", "hang"):
            return bad("mode must be refuse or hang")
        for site in sites_of(b):
            await svc_make_unreachable(svc, site, mode)
        return json_response({"reachable": dict(svc.reachable)})

    async def reachable(request):
        b = await body_of(request)
        for site in sites_of(b):
            await svc_make_reachable(svc, site)
        return json_response({"reachable": dict(svc.reachable)})

    # -- request log, frames
    def filter_requests(request):
        ep = request.query.get("endpoint")
        if ep:
            ep = endpoint_name(ep) or ep
        since = qint(request, "since", 0)
        dev = request.query.get("device")
        out = []
        for e in svc.requests:
            if e["seq"] <= since:
                continue
            if ep and ep != "*" and e["endpoint"] != ep:
                continue
            if dev and e.get("device_id") != dev:
                continue
            out.append(e)
        return out

    async def get_requests(request):
        wait = qfloat(request, "wait", 0)
        need = qint(request, "min", 1)
        if wait > 0:
            await wait_until(svc.req_changed,
                             lambda: True if len(filter_requests(request)) >= need else None, wait)
        out = filter_requests(request)
        if request.query.get("bodies") == "0":
            out = [{k: v for k, v in e.items() if k != "body"} for e in out]
        return json_response({"requests": out, "last_seq": svc.req_seq})

    async def clear_requests(request):
        svc.requests.clear()
        return json_response({"last_seq": svc.req_seq})

    def filter_frames(request):
        q = request.query
        since = qint(request, "since", 0)
        out = []
        for m in svc.frames:
            if m["seq"] <= since:
                continue
            if q.get("kind") and m["kind"] != q["kind"]:
                continue
            if q.get("device") and m["device_id"] != q["device"]:
                continue
            if q.get("channel") is not None and q.get("channel") != "" and m["channel"] != q["channel"]:
                continue
            if q.get("feed") and m.get("feed_id") != q["feed"]:
                continue
            out.append(m)
        return out

    async def get_frames(request):
        wait = qfloat(request, "wait", 0)
        need = qint(request, "min", 1)
        if wait > 0:
            await wait_until(svc.frames_changed,
                             lambda: True if len(filter_frames(request)) >= need else None, wait)
        return json_response({"frames": filter_frames(request)})

    def frame_of(request):
        seq = int(request.match_info["seq"])
        for m in svc.frames:
            if m["seq"] == seq:
                return m
        return None

    async def get_frame(request):
        m = frame_of(request)
        return json_response(m) if m else notfound("no such frame")

    async def get_frame_image(request):
        m = frame_of(request)
        if m is None:
            return notfound("no such frame")
        with open(m["path"], "rb") as f:
            return web.Response(body=f.read(), content_type="image/jpeg")

    # -- firmware
    async def put_firmware(request):
        b = await body_of(request)
        offer = {"Version": b.get("Version"), "ForceVersion": b.get("ForceVersion"),
                 "match": b.get("match") or {}, "throttle_bps": b.get("throttle_bps"),
                 "archive_size": 0, "archive_sha256": None}
        data = None
        if b.get("archive_path"):
            with open(b["archive_path"], "rb") as f:
                data = f.read()
        elif b.get("archive_b64") is not None:
            data = base64.b64decode(b["archive_b64"])
        path = os.path.join(svc.data, "firmware", "offer.zip")
        if data is not None:
            atomic_write(path, data)
            offer["archive_size"] = len(data)
            offer["archive_sha256"] = hashlib.sha256(data).hexdigest()
        elif os.path.exists(path):
            os.remove(path)
        svc.firmware = offer
        svc.firmware_downloads = 0
        svc.save()
        return json_response({"offer": offer})

    async def get_firmware(request):
        return json_response({"offer": svc.firmware, "downloads": svc.firmware_downloads})

    async def delete_firmware(request):
        svc.firmware = None
        path = os.path.join(svc.data, "firmware", "offer.zip")
        if os.path.exists(path):
            os.remove(path)
        svc.save()
        return json_response({})

    # -- tunnel
    async def tunnel_state(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        wait = qfloat(request, "wait", 0)
        if wait > 0:
            await wait_until(t.changed, lambda: True if t.summary()["connected"] else None, wait)
        return json_response(t.summary())

    def live_ws(t):
        if t.ws is None or t.ws.closed:
            raise ValueError("no tunnel connection")
        return t.ws

    async def tunnel_send_raw(t, data, text=False):
        ws = live_ws(t)
        async with t.send_lock:
            if text:
                await ws.send_str(data.decode("utf-8", "replace"))
            else:
                await ws.send_bytes(data)

    async def tunnel_add_client(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        b = await body_of(request)
        if not b.get("target"):
            return bad("target is required")
        cid = b.get("client")
        if not cid:
            t.client_counter += 1
            cid = "c%d" % t.client_counter
        t.clients[cid] = TunnelClient(cid, b["target"])
        return json_response({"client": cid, "target": b["target"]})

    def client_of(t, request):
        cid = request.match_info["cid"]
        c = t.clients.get(cid)
        if c is None:
            raise KeyError("no such tunnel client %r" % cid)
        return c

    async def tunnel_client_send(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        c = client_of(t, request)
        b = await body_of(request)
        if "data_b64" in b:
            payload = base64.b64decode(b["data_b64"])
        else:
            payload = str(b.get("text", "")).encode("utf-8")
        target = b.get("target") or c.target
        msg = b"\x01\x00" + pad(target, 20) + pad(c.id, 10) + payload
        repeat = max(1, int(b.get("repeat", 1)))
        for _ in range(repeat):
            await tunnel_send_raw(t, msg)
        return json_response({"sent": len(payload) * repeat})

    async def tunnel_client_recv(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        c = client_of(t, request)
        wait = qfloat(request, "wait", 0)
        need = qint(request, "min", 1)
        if wait > 0:
            await wait_until(t.changed, lambda: True if (len(c.buf) >= need or c.closed) else None, wait)
        data = bytes(c.buf)
        c.buf.clear()
        return json_response({"data_b64": base64.b64encode(data).decode(),
                              "text": data.decode("utf-8", "replace"), "closed": c.closed,
                              "target": c.target})

    async def tunnel_client_close(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        c = client_of(t, request)
        await tunnel_send_raw(t, b"\x01\x02" + pad(c.target, 20) + pad(c.id, 10))
        t.clients.pop(c.id, None)
        return json_response({})

    async def tunnel_raw(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        b = await body_of(request)
        data = base64.b64decode(b.get("data_b64", ""))
        await tunnel_send_raw(t, data, bool(b.get("text_frame")))
        return json_response({"sent": len(data)})

    async def tunnel_ping(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        b = await body_of(request)
        ws = live_ws(t)
        t.ping_counter += 1
        payload = b"zs-ping-%d" % t.ping_counter
        waiter = asyncio.get_running_loop().create_future()
        t.pings[payload] = waiter
        async with t.send_lock:
            sent = time.monotonic()
            await ws.ping(payload)
        try:
            answered = await asyncio.wait_for(waiter, float(b.get("wait", 5)))
        except asyncio.TimeoutError:
            t.pings.pop(payload, None)
            return json_response({"pong": False, "delay": None})
        return json_response({"pong": True, "delay": answered - sent})

    async def tunnel_messages(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        since = qint(request, "since", 0)
        typ = request.query.get("type")

        def sel():
            return [m for m in t.messages if m["seq"] > since
                    and (typ in (None, "") or m["type"] == int(typ))]
        wait = qfloat(request, "wait", 0)
        need = qint(request, "min", 1)
        if wait > 0:
            await wait_until(t.changed, lambda: True if len(sel()) >= need else None, wait)
        return json_response({"messages": sel()})

    async def tunnel_disconnect(request):
        dev = device_of(request)
        t = svc.tunnel(dev["device_id"])
        b = await body_of(request)
        ws = live_ws(t)
        await ws.close(code=int(b.get("code", 1000)))
        return json_response({})

    # -- web page
    async def index(request):
        rows = []
        for d in svc.devices.values():
            frames = [m for m in svc.frames if m["device_id"] == d["device_id"]][-6:]
            imgs = "".join('<figure><a href="/admin/frames/%d/image"><img src="/admin/frames/%d/image" width="240">'
                           '</a><figcaption>%s %s %s</figcaption></figure>' % (
                               m["seq"], m["seq"], html.escape(m["kind"]), html.escape(str(m.get("channel"))),
                               html.escape(str(m.get("frame_time"))))
                           for m in reversed(frames))
            cams = ", ".join(html.escape(str(c.get("Channel"))) for c in
                             (d.get("config") or {}).get("Cameras") or [] if isinstance(c, dict))
            tun = ((d.get("config") or {}).get("Tunnel") or {}).get("EnabledState")
            t = svc.tunnels.get(d["device_id"])
            rows.append("<section><h2>%s</h2><p>name: %s, revoked: %s, pings: %d, last ping: %s, "
                        "cameras: %s, tunnel: %s (%s)</p><div class=f>%s</div></section>" % (
                            html.escape(d["device_id"]), html.escape(str(d.get("name"))),
                            d["revoked"], d["pings"], html.escape(str(d["last_ping_at"])),
                            cams or "none", html.escape(str(tun)),
                            "connected" if t and t.ws is not None and not t.ws.closed else "not connected",
                            imgs or "no frames yet"))
        def pairing_item(p):
            button = ""
            if p["state"] == "pending":
                button = ('<form method=post action="/approve" style="display:inline">'
                          '<input type=hidden name=pair_key value="%s"><button>Approve</button></form>'
                          % html.escape(p["pair_key"], quote=True))
            return "<li>%s (%s) %s %s</li>" % (html.escape(p["pair_key"]),
                                               html.escape(str((p.get("evidence") or {}).get("Id"))),
                                               html.escape(p["state"]), button)
        pend = "".join(pairing_item(p) for p in svc.pairings.values())
        page = ("<!doctype html><html><head><meta charset=utf-8><meta http-equiv=refresh content=15>"
                "<title>Zindor devservice</title><style>body{font-family:sans-serif}"
                ".f{display:flex;flex-wrap:wrap}figure{margin:4px}</style></head><body>"
                "<h1>Zindor devservice</h1><p>API %s, streams %s</p><h2>Pairings</h2><ul>%s</ul>%s"
                "</body></html>") % (html.escape(svc.url("api")), html.escape(svc.url("streams")),
                                     pend or "<li>none</li>", "".join(rows) or "<p>No devices yet.</p>")
        return web.Response(text=page, content_type="text/html")

    # The page's Approve button: approves that pending pairing and shows the page again.
    async def approve_form(request):
        form = await request.post()
        p = svc.pairings.get(str(form.get("pair_key", "")))
        if p is None or p["state"] != "pending":
            return web.Response(status=404, text="no pending pairing with that key")
        svc.approve(p)
        svc.save()
        raise web.HTTPSeeOther("/")

    app = web.Application(client_max_size=256 * 1024 * 1024)
    r = app.router
    r.add_get("/", index)
    r.add_post("/approve", approve_form)
    r.add_get("/admin/state", handler(state))
    r.add_get("/admin/pairings", handler(pairings))
    r.add_post("/admin/approve", handler(approve))
    r.add_post("/admin/devices", handler(create_device))
    r.add_get("/admin/devices", handler(list_devices))
    r.add_get("/admin/devices/{dev}", handler(get_device))
    r.add_put("/admin/devices/{dev}/config", handler(put_config))
    r.add_patch("/admin/devices/{dev}/config", handler(patch_config))
    r.add_post("/admin/devices/{dev}/reboot", handler(reboot))
    r.add_post("/admin/devices/{dev}/restart", handler(restart))
    r.add_post("/admin/devices/{dev}/tunnel", handler(tunnel_switch))
    r.add_post("/admin/devices/{dev}/revoke", handler(revoke))
    r.add_post("/admin/devices/{dev}/unrevoke", handler(unrevoke))
    r.add_get("/admin/devices/{dev}/tunnel", handler(tunnel_state))
    r.add_post("/admin/devices/{dev}/tunnel/clients", handler(tunnel_add_client))
    r.add_post("/admin/devices/{dev}/tunnel/clients/{cid}/send", handler(tunnel_client_send))
    r.add_get("/admin/devices/{dev}/tunnel/clients/{cid}/recv", handler(tunnel_client_recv))
    r.add_post("/admin/devices/{dev}/tunnel/clients/{cid}/close", handler(tunnel_client_close))
    r.add_post("/admin/devices/{dev}/tunnel/raw", handler(tunnel_raw))
    r.add_post("/admin/devices/{dev}/tunnel/ping", handler(tunnel_ping))
    r.add_get("/admin/devices/{dev}/tunnel/messages", handler(tunnel_messages))
    r.add_post("/admin/devices/{dev}/tunnel/disconnect", handler(tunnel_disconnect))
    r.add_get("/admin/feeds", handler(list_feeds))
    r.add_put("/admin/feeds/{fid}", handler(put_feed))
    r.add_get("/admin/feeds/{fid}", handler(get_feed))
    r.add_delete("/admin/feeds/{fid}", handler(delete_feed))
    r.add_post("/admin/faults", handler(add_fault))
    r.add_get("/admin/faults", handler(list_faults))
    r.add_delete("/admin/faults", handler(clear_faults))
    r.add_post("/admin/unreachable", handler(unreachable))
    r.add_post("/admin/reachable", handler(reachable))
    r.add_get("/admin/requests", handler(get_requests))
    r.add_delete("/admin/requests", handler(clear_requests))
    r.add_get("/admin/frames", handler(get_frames))
    r.add_get("/admin/frames/{seq:\\d+}", handler(get_frame))
    r.add_get("/admin/frames/{seq:\\d+}/image", handler(get_frame_image))
    r.add_put("/admin/firmware", handler(put_firmware))
    r.add_get("/admin/firmware", handler(get_firmware))
    r.add_delete("/admin/firmware", handler(delete_firmware))
    return app


# ---------------------------------------------------------------------------------------------
# Listeners


async def svc_listen(svc, site, port):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(svc.runner.server, svc.args.host, port, ssl=svc.ssl_ctx,
                                      reuse_address=True, backlog=128)
    svc.servers[site] = server
    svc.ports[site] = server.sockets[0].getsockname()[1]


async def svc_make_unreachable(svc, site, mode):
    svc.reachable[site] = False
    svc.unreach_mode[site] = mode
    svc.reachable_event[site].clear()
    if mode != "refuse":
        return
    server = svc.servers.pop(site, None)
    if server is not None:
        server.close()
    port = svc.ports[site]
    # A bound socket that does not listen keeps the port: connections are still refused, and no
    # other program on the machine (a test running beside this one) takes the port meanwhile, so
    # that the site can listen on it again.
    holder = socket.socket(socket.AF_INET6 if ":" in svc.args.host else socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((svc.args.host, port))
    svc.port_holders[site] = holder
    srv = svc.runner.server
    for h in srv.connections:
        tr = srv._connections.get(h)
        sock = tr.get_extra_info("sockname") if tr else None
        if sock and sock[1] == port:
            tr.abort()
    for t in svc.tunnels.values():
        tr = getattr(t, "transport", None)
        sock = tr.get_extra_info("sockname") if tr is not None else None
        if t.ws is not None and not t.ws.closed and sock and sock[1] == port:
            tr.abort()
    log("%s unreachable (%s)" % (site, mode))


async def svc_make_reachable(svc, site):
    if svc.unreach_mode[site] == "refuse" and site not in svc.servers:
        holder = svc.port_holders.pop(site, None)
        if holder is not None:
            holder.close()
        await svc_listen(svc, site, svc.ports[site])
    svc.reachable[site] = True
    svc.unreach_mode[site] = None
    svc.reachable_event[site].set()
    log("%s reachable" % site)


async def amain(args):
    svc = Service(args)
    svc.ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    svc.ssl_ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    svc.ssl_ctx.load_cert_chain(svc.cert, svc.key)

    app = make_service_app(svc)
    svc.runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await svc.runner.setup()
    await svc_listen(svc, "api", args.port)
    await svc_listen(svc, "streams", args.streams_port)

    admin_runner = web.AppRunner(make_admin_app(svc), access_log=None, handle_signals=False)
    await admin_runner.setup()
    admin_site = web.TCPSite(admin_runner, "127.0.0.1", args.admin_port)
    await admin_site.start()
    svc.ports["admin"] = admin_site._server.sockets[0].getsockname()[1]

    print(json.dumps({"api": svc.url("api"), "streams": svc.url("streams"), "admin": svc.url("admin"),
                      "ca": svc.ca, "data": svc.data, "pid": os.getpid()}), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    await stop.wait()
    for server in list(svc.servers.values()):
        server.close()
    for t in svc.tunnels.values():
        if t.ws is not None and not t.ws.closed:
            try:
                await asyncio.wait_for(t.ws.close(code=1001), 1.0)
            except (asyncio.TimeoutError, ConnectionError):
                pass
    await admin_runner.cleanup()
    await svc.runner.shutdown()
    await svc.runner.cleanup()


def main(argv=None):
    p = argparse.ArgumentParser(description="Local cloud service for the Zindor station worker.")
    p.add_argument("--data", required=True, help="data folder (certificates, state, uploads)")
    p.add_argument("--port", type=int, default=0, help="API port (HTTPS); 0 lets the system choose")
    p.add_argument("--streams-port", type=int, default=0, help="streams port (HTTPS); 0: system")
    p.add_argument("--admin-port", type=int, default=0, help="admin port (HTTP); 0: system")
    p.add_argument("--host", default="127.0.0.1", help="address of the API and streams listeners")
    p.add_argument("--auto-approve", action="store_true", help="approve every pairing at once")
    p.add_argument("--demo", action="store_true", help="auto-approve and give new devices a demo camera")
    args = p.parse_args(argv)
    os.makedirs(args.data, exist_ok=True)
    try:
        asyncio.run(amain(args))
    except OSError as e:
        print("devservice: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
