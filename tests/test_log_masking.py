"""Credentials never reach the log, whatever form the URL takes.

A URL inserted as a value is masked where urllib.parse.urlsplit finds its
netloc; inside an exception text every netloc after a "//" is masked.
"""

from __future__ import annotations

import asyncio
from urllib.parse import urlsplit

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from conftest import run
from quorvel_master import _native

C0_OR_SPACE = "".join(map(chr, range(0x21)))


def reference(url: str) -> str | None:
    """`url` with the user-info of urlsplit's netloc masked; None where
    urlsplit rejects it. Only for text without leading C0 controls or spaces
    and without tabs or line breaks, which urlsplit removes."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return None
    userinfo, at, host = parts.netloc.rpartition("@")
    if not at:
        return url
    user, colon, _ = userinfo.partition(":")
    start = (len(parts.scheme) + 1 if parts.scheme else 0) + 2
    end = start + len(parts.netloc)
    assert url[start:end] == parts.netloc
    return url[:start] + (user + ":****" if colon else "****") + "@" + host + url[end:]


USERINFO = st.text(st.sampled_from(list("aZ09:@'\"<> %.-_~!$&()*+,;=[]\\^`{|}") + ["é", "\u2100", "\ud800"]),
                   max_size=10)


@st.composite
def urls(draw):
    scheme = draw(st.sampled_from(["", "http:", "HTTPS:", "git+ssh:", "a.b-c:", "1x:", "x_y:", ":", "é:", "h tp:"]))
    slashes = draw(st.sampled_from(["//", "//", "", "/", "///"]))
    userinfo = draw(USERINFO)
    at = draw(st.sampled_from(["@", "@", ""]))
    host = draw(st.sampled_from(["host", "127.0.0.1:8080", "[::1]", "", "h:99999", "é.x", "[v1.x]"]))
    rest = draw(st.text(st.sampled_from(list("/?#@:a' ")), max_size=8))
    return scheme + slashes + userinfo + at + host + rest


@st.composite
def untidy_urls(draw):
    """URLs with what urlsplit strips or deletes before splitting."""
    url = draw(urls())
    for _ in range(draw(st.integers(0, 3))):
        i = draw(st.integers(0, len(url)))
        url = url[:i] + draw(st.sampled_from("\t\r\n")) + url[i:]
    return draw(st.text(st.sampled_from(" \t\n\x00\x1f"), max_size=2)) + url


def only_its_own_slashes(url: str) -> bool:
    """Whether the only "//" in `url` is where urlsplit puts the netloc. Any
    other "//" starts a netloc of free text, masked beyond what the split
    alone would (a URL in the query, say)."""
    scheme = urlsplit(url).scheme
    start = len(scheme) + 1 if scheme else 0
    return "//" not in url or (url.find("//") == start and url.count("//") == 1)


def tidy(url: str) -> str:
    """What urlsplit splits: leading C0 controls and spaces stripped, tabs and
    line breaks deleted."""
    return url.lstrip(C0_OR_SPACE).replace("\t", "").replace("\r", "").replace("\n", "")


VALUE_LINE = "No API pattern and unearth not available for "
TEXT_LINE = "Unearth _get_versions failed: "


@pytest.fixture
def masked_value(m, log, fixed_settings, monkeypatch):
    """The module's log line for an index URL value, as written."""
    monkeypatch.setattr(m, "UNEARTH_AVAILABLE", False)
    client = m.PackageIndexClient(None)

    def masked(url):
        log.clear()
        with pytest.raises(StopIteration):
            client._get_versions_from_index("demo", url).send(None)
        [(_, message)] = log.records
        assert message.startswith(VALUE_LINE)
        return message[len(VALUE_LINE):]

    return masked


@pytest.fixture
def masked_text(m, log, monkeypatch):
    """The module's log line for an exception whose text is given, as written."""

    def finder(index_urls):
        raise ValueError(index_urls[0])

    monkeypatch.setattr(m, "PackageFinder", finder)
    client = m.PackageIndexClient(None)

    def masked(text):
        log.clear()
        assert client._get_versions_via_unearth("demo", text) == []
        [(_, message)] = log.records
        assert message.startswith(TEXT_LINE)
        return message[len(TEXT_LINE):]

    return masked


FIXTURE_REUSE = settings(suppress_health_check=[HealthCheck.function_scoped_fixture])


@FIXTURE_REUSE
@given(urls())
def test_a_url_value_is_masked_where_urlsplit_finds_the_user_info(masked_value, url):
    assume(url[:1] not in C0_OR_SPACE)
    expected = reference(url)
    assume(expected is not None and only_its_own_slashes(url))
    assert masked_value(url) == expected


@FIXTURE_REUSE
@given(untidy_urls())
def test_what_urlsplit_strips_or_deletes_does_not_hide_the_user_info(masked_value, url):
    expected = reference(tidy(url))
    assume(expected is not None and only_its_own_slashes(tidy(url)))
    assert tidy(masked_value(url)) == expected


@pytest.mark.parametrize("url, expected", [
    ("//user:secret@host/simple", "//user:****@host/simple"),
    ("//secret@host/simple", "//****@host/simple"),
    ("http://u:'secret'@host/simple", "http://u:****@host/simple"),
    ("http://u:<secret>@host/simple", "http://u:****@host/simple"),
    ("http://us er:pa secret@host/simple", "http://us er:****@host/simple"),
    ("http://user:se@cret@host", "http://user:****@host"),
    ("HTTPS://secret@host?q#f", "HTTPS://****@host?q#f"),
    ("http://u:@host/", "http://u:****@host/"),
    ("http://@host/", "http://****@host/"),
    (" \thttp://u:sec\tret@host/", " \thttp://u:****@host/"),
    # urlsplit rejects these; the user-info is masked all the same
    ("http://u:p[secret@host/", "http://u:****@host/"),
    ("http://secret@[::1/", "http://****@[::1/"),
    # beyond the split, searched as exception texts are
    ("http://u:p@h/a?next=http://v:secret@g/b", "http://u:****@h/a?next=http://v:****@g/b"),
    ("1http://u:secret@host", "1http://u:****@host"),
    # no netloc, no "//": nothing to mask
    ("user:secret@host/simple", "user:secret@host/simple"),
    ("http://host/a@b", "http://host/a@b"),
])
def test_url_value_examples(masked_value, url, expected):
    assert masked_value(url) == expected


@FIXTURE_REUSE
@given(urls(), st.sampled_from(["cannot read {}", "{} - Port out of range", "url='{}'", "{}"]))
def test_a_url_inside_an_exception_text_is_masked_alike(masked_text, url, frame):
    assume(url[:1] not in C0_OR_SPACE)
    expected = reference(url)
    assume(expected is not None and only_its_own_slashes(url))
    assert masked_text(frame.format(url)) == frame.format(expected)


@pytest.mark.parametrize("text, expected", [
    ("http://u:'secret'@127.0.0.1:99999/pypi/demo/json", "http://u:****@127.0.0.1:99999/pypi/demo/json"),
    ("http://us er:pa secret@h:99999 - Port out of range", "http://us er:****@h:99999 - Port out of range"),
    ("Invalid find link or non-existing path: //user:secret@h/simple/demo/",
     "Invalid find link or non-existing path: //user:****@h/simple/demo/"),
    ("from http://a:secret@h/x to //secret@i?y", "from http://a:****@h/x to //****@i?y"),
    ("0, message='', url=URL('http://u:<secret>@h/x')", "0, message='', url=URL('http://u:****@h/x')"),
    ("user@example.com: no such user", "user@example.com: no such user"),
    ("file:///tmp/a@b", "file:///tmp/a@b"),
])
def test_exception_text_examples(masked_text, text, expected):
    assert masked_text(text) == expected


# --- every log line that carries a URL, each form, both roads ---------------------------

FORMS = [
    ("scheme-relative", "//user:secret@", "//user:****@"),
    ("scheme-relative token", "//secret@", "//****@"),
    ("quotes", "http://u:'secret'@", "http://u:****@"),
    ("angle brackets", "http://u:<secret>@", "http://u:****@"),
    ("spaces", "http://us er:pa secret@", "http://us er:****@"),
    ("at sign in the password", "http://user:secret@x@", "http://user:****@"),
    ("token", "http://secret@", "http://****@"),
]


class Index:
    """One index configured with a URL of the form under test, reached at
    the local server; its "bad" twin has a port no URL parser accepts."""

    def __init__(self, srv, fixed_settings, prefix, masked):
        host = srv.url.split("//", 1)[1]
        self.url = f"{prefix}{host}/simple"
        self.good, self.bad = f"{prefix}{host}", f"{prefix}127.0.0.1:99999"
        self.masked = {"U": f"{masked}{host}", "B": f"{masked}127.0.0.1:99999"}
        self.fixed = fixed_settings
        fixed_settings.settings = {"index_urls": [{"url": self.url}], "use_secondary_urls": True}

    def api(self, base):
        self.fixed.api_list = [{"index_url": self.url, "api_pattern": base + "/pypi/{package_name}/{version}/json"}]


def broken_finder(index_urls):
    raise ValueError(f"Invalid find link or non-existing path: {index_urls[0]}/demo/")


def api_walk_not_found(ix, client, **_):
    ix.api(ix.good)
    return [client.get_versions("nothere")], [
        ("info", "Querying secondary index: {U}/simple"), ("debug", "Package nothere not found at {U}/simple")]


def api_status(ix, client, srv, **_):
    ix.api(ix.good)
    srv.set_status("/pypi/demo/1.0/json", 500)
    return [client.get_extras("demo", "1.0", ix.url)], [("error", "API returned status 500 for {U}/pypi/demo/1.0/json")]


def api_timeout(ix, client, srv, request, **_):
    request.getfixturevalue("short_timeout")
    ix.api(ix.good)
    srv.hang("/pypi/demo/1.0/json")
    return [client.get_dependencies("demo", "1.0", ix.url)], [("error", "Timeout querying {U}/simple for demo")]


def api_failed(ix, client, **_):
    ix.api(ix.bad)
    return [client.get_package_info("demo"), client.find_repo_for_package("demo"),
            client.find_repo_for_package_version("demo", "1.0")], [
        ("info", "Querying secondary index: {U}/simple"),
        ("error", "Failed to query {U}/simple for demo: {B}/pypi/demo/json"),
        ("debug", "API check failed for demo at {U}/simple: {B}/pypi/demo/json"),
        ("debug", "API check failed for demo==1.0 at {U}/simple: {B}/pypi/demo/1.0/json")]


def finder_walk(ix, client, **_):
    return [client.get_versions("demo")], [("info", "Querying secondary index: {U}/simple")]


def finder_unavailable(ix, client, m, monkeypatch, **_):
    monkeypatch.setattr(m, "UNEARTH_AVAILABLE", False)
    return [client._package_exists_in_index("demo", ix.url), client._get_versions_from_index("demo", ix.url),
            client._get_package_info_from_index("demo", ix.url), client._get_extras_from_index("demo", "1.0", ix.url),
            client._get_dependencies_from_index("demo", "1.0", ix.url)], [
        ("debug", "No API pattern and unearth not available for {U}/simple")] * 5


def finder_fails(ix, client, m, monkeypatch, **_):
    monkeypatch.setattr(m, "PackageFinder", broken_finder)
    e = "Invalid find link or non-existing path: {U}/simple/demo/"
    return [client._package_exists_in_index("demo", ix.url), client.get_versions("demo", ix.url),
            client.get_extras("demo", "1.0", ix.url), client.get_dependencies("demo", "1.0", ix.url)], [
        ("debug", "Unearth check failed for demo at {U}/simple: " + e), ("error", "Unearth _get_versions failed: " + e),
        ("debug", "Unearth get_extras failed: " + e), ("debug", "Unearth get_dependencies failed: " + e)]


def executor_fails(ix, client, **_):
    def fail(*args):
        raise ValueError(f"cannot read {args[-1]}")

    for name in ("_get_versions_via_unearth", "_get_extras_via_unearth", "_get_dependencies_via_unearth"):
        setattr(client, name, fail)
    return [client._get_versions_from_index("demo", ix.url), client._get_package_info_from_index("demo", ix.url),
            client._get_extras_from_index("demo", "1.0", ix.url),
            client._get_dependencies_from_index("demo", "1.0", ix.url)], [
        ("error", "Unearth failed for demo at {U}/simple: cannot read {U}/simple"),
        ("error", "Unearth failed for demo at {U}/simple: cannot read {U}/simple"),
        ("error", "Unearth failed for extras demo==1.0: cannot read {U}/simple"),
        ("error", "Unearth failed for dependencies demo==1.0: cannot read {U}/simple")]


SCENARIOS = [api_walk_not_found, api_status, api_timeout, api_failed,
             finder_walk, finder_unavailable, finder_fails, executor_fails]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.__name__ for s in SCENARIOS])
@pytest.mark.parametrize("form, prefix, masked", FORMS, ids=[f[0] for f in FORMS])
def test_every_url_line_is_masked(m, log, srv, fixed_settings, monkeypatch, request, scenario, form, prefix, masked):
    srv.add_project("demo", ["1.0"])
    ix = Index(srv, fixed_settings, prefix, masked)
    client = m.PackageIndexClient(None)
    calls, expected = scenario(ix, client, m=m, srv=srv, monkeypatch=monkeypatch, request=request)

    async def go():
        try:
            for c in calls:
                await c
        finally:
            await client.close()

    run(go())
    lines = [(level, text.format(**ix.masked)) for level, text in expected]
    assert [r for r in log.records if r in lines] == lines
    assert not [message for message in log.messages() if "secret" in message]


# --- the same compiled rules, exposed to Python for the command line ----------------------


@FIXTURE_REUSE
@given(st.one_of(urls(), untidy_urls()))
def test_mask_url_is_the_log_lines_masking_of_a_url(masked_value, url):
    assert _native.mask_url(url) == masked_value(url)


@FIXTURE_REUSE
@given(urls(), st.sampled_from(["cannot read {}", "{} - Port out of range", "url='{}'", "{}", "{} and {}"]))
def test_mask_text_is_the_log_lines_masking_of_an_exception_text(masked_text, url, frame):
    text = frame.format(url, url)
    assert _native.mask_text(text) == masked_text(text)


@st.composite
def urls_with_user_info(draw):
    scheme = draw(st.sampled_from(["", "http:", "HTTPS:", "git+ssh:", "a.b-c:", "1x:", "é:"]))
    host = draw(st.sampled_from(["host", "127.0.0.1:8080", "[::1]", "", "h:99999", "é.x"]))
    rest = draw(st.text(st.sampled_from(list("/?#@:a' ")), max_size=8))
    return f"{scheme}//{draw(USERINFO)}@{host}{rest}"


@FIXTURE_REUSE
@given(urls_with_user_info())
def test_a_given_url_with_user_info_in_its_netloc_is_masked_as_the_log_lines_mask_it(masked_value, url):
    try:
        netloc = urlsplit(url).netloc
    except ValueError:
        netloc = ""
    assume("@" in netloc)
    assert _native.mask_given_url(url) == masked_value(url)


@pytest.mark.parametrize("url, expected", [
    # what urlsplit does not read as a netloc, a person still wrote as one
    ("https:/alice:p(w)d@host/simple", "https:/alice:****@host/simple"),
    ("https:///alice:secret@host/simple", "https:///alice:****@host/simple"),
    ("https:\\\\alice:secret@host/simple", "https:\\\\alice:****@host/simple"),
    ("alice:secret@host/simple", "alice:****@host/simple"),
    ("alice:sec:ret@host/simple", "alice:****@host/simple"),
    ("secret@host/simple", "****@host/simple"),
    ("https:alice:secret@host", "https:****@host"),
    ("/alice:secret@host/simple", "/alice:****@host/simple"),
    ("htps:/alice:se@cret@host/simple?next=//v:secret@g", "htps:/alice:****@host/simple?next=//v:****@g"),
    # the rest of the value is free text; nothing before an '@' of the authority: unchanged
    ("https://host/simple?next=//v:secret@g", "https://host/simple?next=//v:****@g"),
    ("file:///tmp/a@b", "file:///tmp/a@b"),
    ("https://host/a@b", "https://host/a@b"),
    ("not a url", "not a url"),
])
def test_given_url_examples(url, expected):
    assert _native.mask_given_url(url) == expected


@pytest.mark.parametrize("function", ["mask_url", "mask_text", "mask_given_url"])
@pytest.mark.parametrize("value", [None, b"http://u:p@h", 3])
def test_the_masking_functions_take_only_str(function, value):
    with pytest.raises(TypeError):
        getattr(_native, function)(value)
