"""Credentials in the network layer: one rule for URLs (the client's
compiled one), no secret in any record a host logs, and each identity's
cache entries apart, online, offline and stale, on both roads."""

from __future__ import annotations

import asyncio
import base64
from urllib.parse import urlsplit, urlunsplit

import pytest
from hypothesis import given, strategies as st

from network_support import Origin, settings_for
from quorvel_master import _native
from quorvel_master.network import Network, NetworkOptions, Outcome, Request, Retry
from quorvel_master.network.outcomes import classify

ROADS = ["json", "finder"]


@pytest.fixture(autouse=True)
def restore_finder(m, monkeypatch):
    monkeypatch.setattr(m, "PackageFinder", m.PackageFinder)


# -- URLs and records ------------------------------------------------------------------------

URL_FORMS = [
    # url, its user-info, without credentials, as shown
    ("http://alice:s3cret@Index.Example:8080/simple", "alice:s3cret", "http://index.example:8080/simple",
     "http://alice:****@Index.Example:8080/simple"),
    ("https://t0ken@index.example/simple/", "t0ken", "https://index.example/simple/", "https://****@index.example/simple/"),
    ("https://us%40er:p%3As@index.example/simple#f", "us%40er:p%3As", "https://index.example/simple",
     "https://us%40er:****@index.example/simple#f"),
    ("http://bob:pw9@[::1]:8080/simple", "bob:pw9", "http://[::1]:8080/simple", "http://bob:****@[::1]:8080/simple"),
    ("http://x:a@b@index.example/simple", "x:a@b", "http://index.example/simple", "http://x:****@index.example/simple"),
    ("https://index.example/simple", None, "https://index.example/simple", "https://index.example/simple"),
]


@pytest.mark.parametrize("url, user_info, bare, shown", URL_FORMS)
def test_records_never_show_a_secret(url, user_info, bare, shown):
    assert (_native.user_info(url), _native.without_credentials(url)) == (user_info, bare)
    secret = user_info.partition(":")[2] or user_info if user_info else None
    kind, detail = classify(OSError(f"Cannot connect to host {url}"))
    outcome = Outcome(url, bare, "json", kind, None, detail)
    records = [outcome, Request(url, bare, "finder"), Retry(url, bare, "json", 1, 0.5, "refused"),
               NetworkOptions(proxy=url)]
    for text in [outcome.where, outcome.reason] + [f(r) for r in records for f in (repr, str)]:
        assert secret is None or secret not in text, text
    assert outcome.where == shown and shown in repr(outcome) and shown in outcome.reason


_host = st.from_regex(r"[a-zA-Z0-9]([a-zA-Z0-9.-]{0,12}[a-zA-Z0-9])?", fullmatch=True)
_info = st.from_regex(r"[a-zA-Z0-9%._~!$&'()*+,;=:@-]{0,12}", fullmatch=True)
_path = st.from_regex(r"(/[a-zA-Z0-9%._~@:+-]{0,8}){0,3}", fullmatch=True)
_query = st.from_regex(r"[a-zA-Z0-9%=&.@:/-]{1,10}", fullmatch=True)


@given(scheme=st.sampled_from(["http", "HTTPS", "file", "Git+Https"]), info=st.none() | _info, host=_host,
       port=st.none() | st.integers(1, 65535), path=_path, query=st.none() | _query, fragment=st.none() | _query)
def test_without_credentials_is_urlsplits_reading(scheme, info, host, port, path, query, fragment):
    netloc = ("" if info is None else info + "@") + host + ("" if port is None else f":{port}")
    url = f"{scheme}://{netloc}{path}" + ("" if query is None else "?" + query) + (
        "" if fragment is None else "#" + fragment)
    parts = urlsplit(url)
    expected = urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2].lower(), parts.path, parts.query, ""))
    assert _native.without_credentials(url) == expected
    assert _native.user_info(url) == (parts.netloc.rpartition("@")[0] if "@" in parts.netloc else None)
    assert _native.normalize_index_url(url + "/\\/") == (url + "/\\/").rstrip("/\\")


# -- each identity apart ---------------------------------------------------------------------


def credentials_settings(origin, road, userinfo):
    base = origin.url.replace("://", f"://{userinfo}@") if userinfo else origin.url
    return settings_for(base + "/simple", base + "/pypi/{package_name}/{version}/json" if road == "json" else None)


async def versions(network, settings):
    client = network.client(settings)
    try:
        return await client.get_versions("demo")
    finally:
        await client.close()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("how", ["url", "netrc"])
def test_an_answer_for_one_identity_serves_no_other(road, how, tmp_path):
    """The first layer reads a private index with its credentials; layers
    sharing its cache folder get that answer only with the same credentials:
    offline, and served stale when the index is gone."""
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login alice password s3cret\n")
    netrc.chmod(0o600)
    no_netrc = tmp_path / "none"
    cache = tmp_path / "cache"
    given = {  # identity -> (user-info in the URL, netrc file)
        "right": ("alice:s3cret", no_netrc) if how == "url" else ("", netrc),
        "wrong": ("alice:wrong", no_netrc),
        "none": ("", no_netrc),
    }

    def layer(who, **options):
        return Network(cache_dir=cache, retries=0, netrc_file=given[who][1], **options)

    with Origin() as origin:
        origin.project("demo", ["1.0"], ETag='"v"')
        origin.routes[f"/pypi/demo/json" if road == "json" else "/simple/demo/"].credentials = ("alice", "s3cret")
        settings = {who: credentials_settings(origin, road, info) for who, (info, _) in given.items()}
        assert asyncio.run(versions(layer("right"), settings["right"])) == ["1.0"]
        assert asyncio.run(versions(layer("none"), settings["none"])) == []  # online: the index says 401
        offline = {who: asyncio.run(versions(layer(who, mode="offline"), settings[who])) for who in given}
    stale = {who: asyncio.run(versions(layer(who, stale_on_error=True), settings[who])) for who in given}
    assert offline == stale == {"right": ["1.0"], "wrong": [], "none": []}
    kept = [path for path in cache.rglob("*") if path.is_file()]
    assert kept
    secrets = (b"s3cret", base64.b64encode(b"alice:s3cret"))
    assert not [p for p in kept for s in secrets if s in p.read_bytes() or s.decode() in str(p)]
