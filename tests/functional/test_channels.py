"""The real worker builds its camera channels from the local service's configuration, keeps each
feed's offline schedule, and runs the channels on the cached configuration when the service
fails."""

import json
import os
import time

import pytest

from zsfixtures import seed_identity


def channels_in(value):
    """Every camera "Channel" anywhere in a stored record."""
    if isinstance(value, dict):
        found = [value["Channel"]] if isinstance(value.get("Channel"), str) else []
        for v in value.values():
            found += channels_in(v)
        return found
    if isinstance(value, list):
        return [c for v in value for c in channels_in(v)]
    return []


def camera(channel, feed, folder):
    return {"Channel": channel, "State": "Enabled",
            "SourceConfig": {"SourceType": "FileSystem", "FileSystem_Path": folder},
            "CaptureConfig": {"FeedAttachments": [{"FeedId": feed}]}}


@pytest.mark.long_running
def test_two_channels_then_offline_on_the_cached_schedule(worker_factory, admin, tmp_path):
    empty = str(tmp_path / "no-images")
    os.makedirs(empty)
    offline = {"Instances": [{"Accept_Interval": "PT5M"}],
               "Intervals": [{"StartAt": "2024-01-01T00:00:00Z", "Instance": 0}],
               "State": "Enabled", "Etag": "sched-1"}
    admin.set_feed("feed-a", request={"Accept_Interval": "PT10M", "IsActive": True}, offline=offline)
    admin.set_feed("feed-b", request={"Accept_Interval": "PT1H", "IsActive": True}, offline=offline)
    dev = admin.create_device(config={"Cameras": [camera("1", "feed-a", empty), camera("2", "feed-b", empty)]})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])

    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"^Attached to Fid: feed-a, Ch: 1$", timeout=20)
    w.wait_for_line(r"^Attached to Fid: feed-b, Ch: 2$", timeout=10)
    w.wait_for_line(r"^Set, FI: 10m0s, Ch: 1$", timeout=10)
    w.wait_for_line(r"^Set, FI: 1h0m0s, Ch: 2$", timeout=10)
    w.wait_for_line(r"^Offline, changed, State: Enabled, ETag: sched-1, InsC: 1, IntC: 1, Fid: feed-b, Ch: 2$",
                    timeout=10)
    # The first feed queries asked for the schedule with "*".
    tags = [r["query"].get("offlineCaptureRequestIfNotMatchingETag") for r in admin.requests(endpoint="feed-get")]
    assert tags[:2] == ["*", "*"]

    # The cache reaches zs.config with the query loop's next write, a minute after the start-up
    # write: the cached ping answer with both cameras and the information of both feeds.
    path = os.path.join(pd, "config", "zs.config")
    deadline = time.monotonic() + 100
    cached = None
    while time.monotonic() < deadline:
        with open(path) as f:
            stored = json.load(f)
        cached = stored.get("offlineConfig") or {}
        feeds = cached.get("feedInfoResponses") or []
        if cached.get("devicePingResponse") and len(feeds) >= 2:
            break
        time.sleep(1)
    assert cached.get("devicePingResponse"), cached
    assert sorted(channels_in(cached["devicePingResponse"])) == ["1", "2"]
    assert len(cached.get("feedInfoResponses") or []) >= 2, cached
    assert "sched-1" in json.dumps(cached["feedInfoResponses"])

    # The service fails: the ping and the feed queries answer 404 (not retried by the client).
    start = len(w.lines)
    admin.fault("ping", count=100, status=404)
    admin.fault("feed-get", count=100, status=404)
    w.wait_for_line(r"^Offline, config used\.$", timeout=25, start=start)
    w.wait_for_line(r"^Offline, feed config\. Mode: FeedSchedule, State: Enabled, ETag: sched-1, InsC: 1, IntC: 1, "
                    r"Fid: feed-a, Ch: 1$", timeout=10, start=start)
    w.wait_for_line(r"^Set, FI: 5m0s, Ch: 1$", timeout=10, start=start)
    w.wait_for_line(r"^Set, FI: 5m0s, Ch: 2$", timeout=10, start=start)
    w.stop()
