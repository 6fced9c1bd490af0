"""Version listing: get_versions over the configured indexes, one index through
its JSON API, and the finder road over PEP 503 pages."""

from __future__ import annotations

import asyncio
import sys
import threading
import types

import aiohttp
import pytest
from packaging.version import InvalidVersion, Version

from conftest import call, call_cancelled, cancel_on_arrival, run, walk_settings
from quorvel_master.business_layer.packages.pip_settings import SettingsManager


def doc(*versions):
    """A project document shaped like an index's, one wheel entry per release."""

    def files(v):
        name = f"demo-{v}-py3-none-any.whl"
        return [{"filename": name, "url": f"http://127.0.0.1/files/{name}", "digests": {"sha256": "0" * 64},
                 "packagetype": "bdist_wheel", "requires_python": None, "yanked": v.endswith("1")}]

    return {"info": {"name": "demo", "version": versions[-1] if versions else ""},
            "releases": {v: files(v) for v in versions}, "urls": [], "last_serial": 1}


def valid(text):
    try:
        Version(text)
    except InvalidVersion:
        return False
    return True


def with_api(m, fixed, srv, pattern=None, index=None):
    index = index or srv.simple_url
    fixed.api_list = [{"index_url": index, "api_pattern": pattern or srv.json_api_pattern}]
    return m.PackageIndexClient(None), index


# --- one index through its JSON API -------------------------------------------

MANY = [f"{a}.{b}.{c}" for a in range(3) for b in range(10) for c in range(10)]
MANY += ["2.9.10rc1", "2.9.10a2", "1.0.0.post1", "1.0.0.dev3", "3.0b1", "1!0.1", "latest", "", "1.0-final-x"]


@pytest.mark.parametrize(
    "document, expected",
    [
        pytest.param(doc(*MANY), sorted(filter(valid, MANY), key=Version, reverse=True), id="hundreds"),
        pytest.param(doc("1.9", "2.0", "2.0rc1", "2.0.post1"), ["2.0.post1", "2.0", "2.0rc1", "1.9"], id="pre-post"),
        pytest.param(doc("1.0.0", "0.9", "1.0"), ["1.0.0", "1.0", "0.9"], id="equal-in-document-order"),
        pytest.param(doc("1.0", "0.9", "1.0.0"), ["1.0", "1.0.0", "0.9"], id="equal-in-document-order-2"),
        pytest.param(doc("9.0", "10.0", "latest"), ["10.0", "9.0"], id="invalid-dropped"),
        pytest.param({"info": {}}, [], id="no-releases"),
        pytest.param(doc(), [], id="empty-releases"),
    ],
)
def test_api_versions_newest_first(m, log, fixed_settings, srv, document, expected):
    srv.set_response("/pypi/demo/json", document)
    client, index = with_api(m, fixed_settings, srv)
    versions = call(client, "_get_versions_from_index", "demo", index)
    assert versions == expected and type(versions) is list
    assert log.records == [("debug", f"Found {len(expected)} versions via API for demo")]
    assert srv.hits("/pypi/demo/json") == 1


def test_api_versions_without_packaging_keep_every_key_in_text_order(m, log, fixed_settings, srv, monkeypatch):
    monkeypatch.setattr(m, "PACKAGING_AVAILABLE", False)
    monkeypatch.setattr(m, "Version", None)
    srv.set_response("/pypi/demo/json", doc("9.0", "10.0", "latest", "1.0"))
    client, index = with_api(m, fixed_settings, srv)
    assert call(client, "_get_versions_from_index", "demo", index) == ["latest", "9.0", "10.0", "1.0"]


@pytest.mark.parametrize(
    "pattern, path, query",
    [
        ("{base}/pypi/{package_name}/{version}/json", "/pypi/demo/json", ""),
        ("{base}/pypi/{package_name}/json?v={version}", "/pypi/demo/json", "v={version}"),
        ("{base}/pypi/fixed/json", "/pypi/fixed/json", ""),
        ("{base}/x/{version}/{package_name}/{version}/json", "/x/demo/json", ""),
    ],
)
def test_api_url_building(m, log, fixed_settings, srv, pattern, path, query):
    srv.set_response(path, doc("1.0"))
    client, index = with_api(m, fixed_settings, srv, pattern.replace("{base}", srv.url))
    assert call(client, "_get_versions_from_index", "demo", index) == ["1.0"]
    [request] = srv.requests
    assert (request.method, request.path, request.query) == ("GET", path, query)


BAD = "http://127.0.0.1:99999/{package_name}/json"


@pytest.mark.parametrize(
    "setup, pattern, level, message",
    [
        (lambda s: s.set_status("/pypi/demo/json", 404), None, "debug", "Package demo not found at {index}"),
        (lambda s: s.set_status("/pypi/demo/json", 500), None, "error", "API returned status 500 for {url}/pypi/demo/json"),
        (lambda s: s.set_status("/pypi/demo/json", 302), None, "error", "API returned status 302 for {url}/pypi/demo/json"),
        (
            lambda s: s.set_response("/pypi/demo/json", [1, 2]),
            None,
            "error",
            "Failed to query {index} for demo: 'list' object has no attribute 'get'",
        ),
        (
            lambda s: s.set_response("/pypi/demo/json", {"releases": None}),
            None,
            "error",
            "Failed to query {index} for demo: 'NoneType' object has no attribute 'keys'",
        ),
        (
            lambda s: s.set_response("/pypi/demo/json", "<html>"),
            None,
            "error",
            "Failed to query {index} for demo: {json_error}",
        ),
        (lambda s: None, BAD, "error", "Failed to query {index} for demo: http://127.0.0.1:99999/demo/json"),
    ],
    ids=["404", "500", "302", "array", "releases-null", "not-json", "invalid-url"],
)
def test_api_failures_give_empty_list_and_one_line(
    m, log, fixed_settings, srv, monkeypatch, setup, pattern, level, message
):
    srv.add_project("demo", ["1.0"])  # the finder would find it: a pattern commits to the API
    setup(srv)
    client, index = with_api(m, fixed_settings, srv, pattern)
    assert call(client, "_get_versions_from_index", "demo", index) == []
    json_error = aiohttp_json_error(srv.url + "/pypi/demo/json") if "{json_error}" in message else None
    assert log.records == [(level, message.format(index=index, url=srv.url, json_error=json_error))]
    assert srv.hits("/simple/demo/") == 0


def aiohttp_json_error(url):
    """The text of what the installed aiohttp raises on reading `url` as JSON
    (its wording differs between releases)."""

    async def ask():
        async with aiohttp.ClientSession() as session, session.get(url) as response:
            try:
                await response.json()
            except aiohttp.ContentTypeError as e:
                return str(e)
        raise AssertionError("the body was read as JSON")

    return asyncio.run(ask())


def test_api_without_aiohttp(m, log, fixed_settings, srv, monkeypatch):
    monkeypatch.setattr(m, "aiohttp", None)
    client, index = with_api(m, fixed_settings, srv)
    assert call(client, "_get_versions_from_index", "demo", index) == []
    assert log.records == [
        ("error", f"Failed to query {index} for demo: aiohttp not installed, cannot query package indexes")
    ]


def test_api_timeout(m, log, fixed_settings, srv, short_timeout):
    srv.hang("/pypi/demo/json")
    client, index = with_api(m, fixed_settings, srv)
    assert call(client, "_get_versions_from_index", "demo", index) == []
    assert short_timeout == [{"total": 10}]
    assert log.records == [("error", f"Timeout querying {index} for demo")]


def test_timeout_handler_looks_up_asyncio_when_tested(m, log, fixed_settings, srv, short_timeout, monkeypatch):
    class Elsewhere(Exception):
        pass

    # with the module's asyncio.TimeoutError swapped out, a time-out is an ordinary failure
    monkeypatch.setattr(m, "asyncio", types.SimpleNamespace(TimeoutError=Elsewhere, get_event_loop=asyncio.get_event_loop))
    srv.hang("/pypi/demo/json")
    client, index = with_api(m, fixed_settings, srv)
    assert call(client, "_get_versions_from_index", "demo", index) == []
    assert log.records == [("error", f"Failed to query {index} for demo: ")]


def test_api_cancellation_passes_through(m, log, fixed_settings, srv):
    srv.hang("/pypi/demo/json")
    client, index = with_api(m, fixed_settings, srv)
    call_cancelled(client, srv, "/pypi/demo/json", "_get_versions_from_index", "demo", index)
    assert log.records == []


def test_pattern_lookup_failure_reaches_caller(m, log, fixed_settings, srv):
    fixed_settings.api_list = None
    client = m.PackageIndexClient(None)
    with pytest.raises(TypeError):
        call(client, "_get_versions_from_index", "demo", srv.simple_url)
    assert log.records == []


# --- finder road ------------------------------------------------------------------


@pytest.fixture
def finder_client(m, fixed_settings, srv):
    fixed_settings.api_list = []
    return m.PackageIndexClient(None)


def test_finder_lists_distinct_versions_newest_first(m, log, finder_client, srv):
    srv.add_project(
        "Demo.Pkg",
        {
            "0.9": None,
            "1.0": {"files": ["wheel", "sdist"]},
            "1.0.0": None,
            "2.0rc1": {"files": ["sdist"]},
            "2.0": {"files": ["wheel", "sdist"]},
            "1.10": None,
        },
    )
    expected = ["2.0", "2.0rc1", "1.10", "1.0", "1.0.0", "0.9"]
    direct = finder_client._get_versions_via_unearth("Demo.Pkg", srv.simple_url)
    # set order decides between 1.0 and 1.0.0; they stay next to each other
    assert direct in (expected, expected[:3] + ["1.0.0", "1.0", "0.9"])
    via_index = call(finder_client, "_get_versions_from_index", "Demo.Pkg", srv.simple_url)
    assert sorted(via_index) == sorted(expected) and via_index[:3] == expected[:3]
    assert log.records == []


def test_finder_road_runs_in_the_default_executor(m, log, finder_client, srv, monkeypatch):
    srv.add_project("demo", ["1.0", "2.0"])
    threads = []

    class Recording(m.PackageFinder):
        def find_all_packages(self, *args, **kwargs):
            threads.append(threading.get_ident())
            return super().find_all_packages(*args, **kwargs)

    monkeypatch.setattr(m, "PackageFinder", Recording)
    assert call(finder_client, "get_versions", "demo", srv.simple_url) == ["2.0", "1.0"]
    assert threads and threads[0] != threading.get_ident()


class FakeFinder:
    """Stands in for unearth where a test needs versions it cannot publish."""

    made = []
    versions = ()

    def __init__(self, **kwargs):
        FakeFinder.made.append(kwargs)

    def find_all_packages(self, name):
        return iter(types.SimpleNamespace(version=v) for v in self.versions)


@pytest.mark.parametrize(
    "versions, packaging, expected",
    [
        (["1.0", "latest", "2.0rc1", "2.0", "1.0", "1.9"], True, ["2.0", "2.0rc1", "1.9", "1.0"]),
        (["9.0", "10.0", "latest", "9.0"], False, ["latest", "9.0", "10.0"]),
        ([None, "1.0"], True, ["1.0"]),
        ([], True, []),
    ],
    ids=["pep440", "no-packaging", "version-none", "nothing"],
)
def test_finder_ordering(m, log, monkeypatch, versions, packaging, expected):
    monkeypatch.setattr(FakeFinder, "versions", versions)
    monkeypatch.setattr(FakeFinder, "made", [])
    monkeypatch.setattr(m, "PackageFinder", FakeFinder)
    if not packaging:
        monkeypatch.setitem(sys.modules, "packaging.version", None)
    client = m.PackageIndexClient(None)
    assert client._get_versions_via_unearth("demo", "http://127.0.0.1:1/simple") == expected
    assert FakeFinder.made == [{"index_urls": ["http://127.0.0.1:1/simple"]}]
    assert log.records == []


def test_finder_listing_ignores_module_version_global(m, log, monkeypatch):
    # the listing imports packaging itself; the module globals do not matter
    monkeypatch.setattr(FakeFinder, "versions", ["1.0", "latest", "2.0"])
    monkeypatch.setattr(m, "PackageFinder", FakeFinder)
    monkeypatch.setattr(m, "Version", None)
    monkeypatch.setattr(m, "PACKAGING_AVAILABLE", False)
    assert m.PackageIndexClient(None)._get_versions_via_unearth("demo", "x") == ["2.0", "1.0"]


def test_finder_failures(m, log, finder_client, srv, monkeypatch):
    # nothing published: empty, silent
    assert finder_client._get_versions_via_unearth("absent", srv.simple_url) == []
    assert log.records == []
    # no finder class: the listing logs and gives an empty list
    monkeypatch.setattr(m, "PackageFinder", None)
    assert finder_client._get_versions_via_unearth("demo", srv.simple_url) == []
    assert log.records == [("error", "Unearth _get_versions failed: 'NoneType' object is not callable")]


@pytest.mark.parametrize(
    "returned, result, lines",
    [
        (("1.0",), [], [("error", "Unearth failed for demo at {index}: Expected list, got tuple")]),
        (None, None, []),
        (RuntimeError("boom"), [], [("error", "Unearth failed for demo at {index}: boom")]),
        (["3.0", "1.0", "2.0"], ["3.0", "1.0", "2.0"], []),
    ],
    ids=["tuple", "none", "raises", "not-resorted"],
)
def test_finder_road_result_rules(m, log, finder_client, srv, returned, result, lines):
    def override(name, index_url):
        if isinstance(returned, Exception):
            raise returned
        return returned

    finder_client._get_versions_via_unearth = override
    assert call(finder_client, "_get_versions_from_index", "demo", srv.simple_url) == result
    assert log.records == [(lv, msg.format(index=srv.simple_url)) for lv, msg in lines]


def test_no_pattern_and_no_unearth(m, log, finder_client, srv, monkeypatch):
    monkeypatch.setattr(m, "UNEARTH_AVAILABLE", False)
    assert call(finder_client, "_get_versions_from_index", "demo", srv.simple_url) == []
    assert log.records == [("debug", f"No API pattern and unearth not available for {srv.simple_url}")]


def test_empty_pattern_takes_the_finder_road(m, log, fixed_settings, srv):
    srv.add_project("demo", ["1.0"])
    fixed_settings.api_list = [{"index_url": srv.simple_url, "api_pattern": ""}]
    client = m.PackageIndexClient(None)
    assert call(client, "_get_versions_from_index", "demo", srv.simple_url) == ["1.0"]
    assert srv.hits("/pypi/demo/json") == 0 and srv.hits("/simple/demo/") == 1


def test_finder_road_cancellation_passes_through(m, log, finder_client, srv):
    srv.add_project("demo", ["1.0"])
    srv.delay("/simple/demo/", 0.5)

    run(cancel_on_arrival(srv, "/simple/demo/", finder_client._get_versions_from_index("demo", srv.simple_url)))
    assert log.records == []


# --- get_versions: the walk ----------------------------------------------------------

# (entries as (name, primary)), index name -> versions published (absent: 404),
# use_secondary_urls, indexes asked in order, result, log lines ({X} is X's URL)
WALK = {
    "primary-answers": (
        [("A", False), ("B", True), ("C", False)], {"A": ["5.0"], "B": ["1.0", "2.0"]}, True,
        ["B"], ["2.0", "1.0"],
        [("info", "Querying primary index for demo versions"),
         ("debug", "Found 2 versions via API for demo"),
         ("info", "Found 2 versions in primary index")],
    ),
    "A-B*-C-order": (
        [("A", False), ("B", True), ("C", False)], {"C": ["3.0"]}, True,
        ["B", "A", "C"], ["3.0"],
        [("info", "Querying primary index for demo versions"),
         ("debug", "Package demo not found at {B}"),
         ("info", "No results in primary, trying 2 secondary indexes"),
         ("info", "Querying secondary index: {A}"),
         ("debug", "Package demo not found at {A}"),
         ("info", "Querying secondary index: {C}"),
         ("debug", "Found 1 versions via API for demo"),
         ("info", "Found 1 versions in secondary index")],
    ),
    "two-primaries-last-wins": (
        [("A", True), ("B", True), ("C", False)], {"A": ["9.0"], "C": ["1.0"]}, True,
        ["B", "C"], ["1.0"],
        [("info", "Querying primary index for demo versions"),
         ("debug", "Package demo not found at {B}"),
         ("info", "No results in primary, trying 1 secondary indexes"),
         ("info", "Querying secondary index: {C}"),
         ("debug", "Found 1 versions via API for demo"),
         ("info", "Found 1 versions in secondary index")],
    ),
    "no-primary": (
        [("A", False), ("B", False)], {"B": ["1.0"]}, True,
        ["A", "B"], ["1.0"],
        [("info", "No results in primary, trying 2 secondary indexes"),
         ("info", "Querying secondary index: {A}"),
         ("debug", "Package demo not found at {A}"),
         ("info", "Querying secondary index: {B}"),
         ("debug", "Found 1 versions via API for demo"),
         ("info", "Found 1 versions in secondary index")],
    ),
    "secondaries-disabled": (
        [("A", False), ("B", True)], {"A": ["1.0"]}, False,
        ["B"], [],
        [("info", "Querying primary index for demo versions"),
         ("debug", "Package demo not found at {B}"),
         ("warning", "No versions found for demo in any index")],
    ),
    "no-secondaries-configured": (
        [("B", True)], {}, True,
        ["B"], [],
        [("info", "Querying primary index for demo versions"),
         ("debug", "Package demo not found at {B}"),
         ("warning", "No versions found for demo in any index")],
    ),
    "empty-index-list": (
        [], {}, True,
        [], [],
        [("warning", "No versions found for demo in any index")],
    ),
    "first-secondary-empty-second-answers": (
        [("P", True), ("A", False), ("B", False), ("C", False)], {"A": [], "B": ["1.0", "latest"], "C": ["2.0"]}, True,
        ["P", "A", "B"], ["1.0"],
        [("info", "Querying primary index for demo versions"),
         ("debug", "Package demo not found at {P}"),
         ("info", "No results in primary, trying 3 secondary indexes"),
         ("info", "Querying secondary index: {A}"),
         ("debug", "Found 0 versions via API for demo"),
         ("info", "Querying secondary index: {B}"),
         ("debug", "Found 1 versions via API for demo"),
         ("info", "Found 1 versions in secondary index")],
    ),
}


def walk_setup(m, fixed, srv, entries, published, use_secondary, base=None):
    urls = walk_settings(fixed, base or srv.url, entries, use_secondary)
    for name, versions in published.items():
        srv.set_response(f"/{name}/pypi/demo/json", doc(*versions))
    return m.PackageIndexClient(None), urls


def asked(srv):
    return [r.path.split("/")[1] for r in srv.requests]


@pytest.mark.parametrize("case", WALK.values(), ids=WALK.keys())
def test_walk(m, log, fixed_settings, srv, case):
    entries, published, use_secondary, order, result, lines = case
    client, urls = walk_setup(m, fixed_settings, srv, entries, published, use_secondary)
    assert call(client, "get_versions", "demo") == result
    assert asked(srv) == order
    assert log.records == [(lv, msg.format(**urls)) for lv, msg in lines]
    assert fixed_settings.settings_calls == 1


@pytest.mark.parametrize("index_arg", [None, ""])
def test_absent_or_empty_index_argument_walks(m, log, fixed_settings, srv, index_arg):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True)], {"A": ["1.0"]}, True)
    assert call(client, "get_versions", "demo", index_arg) == ["1.0"]
    assert log.messages("info")[0] == "Querying primary index for demo versions"


def test_named_index_is_asked_alone(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True), ("B", False)], {"A": ["1.0"]}, True)
    assert call(client, "get_versions", "demo", index_url=urls["B"]) == []
    assert asked(srv) == ["B"] and fixed_settings.settings_calls == 0
    assert log.records == [("debug", f"Package demo not found at {urls['B']}")]


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"index_urls": [{"url": "http://127.0.0.1:1/A/simple"}]}, KeyError),  # use_secondary_urls needed
        ({"index_urls": [{}], "use_secondary_urls": True}, KeyError),
        ({"index_urls": [{"url": None}], "use_secondary_urls": True}, TypeError),
        ({"use_secondary_urls": True}, KeyError),
    ],
    ids=["no-use-secondary", "entry-without-url", "secondary-url-none", "no-index-urls"],
)
def test_configuration_errors_reach_the_caller(m, log, fixed_settings, settings, error):
    fixed_settings.settings = settings
    with pytest.raises(error):
        call(m.PackageIndexClient(None), "get_versions", "demo")


def test_primary_answer_does_not_need_use_secondary_urls(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True)], {"A": ["1.0"]}, True)
    del fixed_settings.settings["use_secondary_urls"]
    assert call(client, "get_versions", "demo") == ["1.0"]


def test_accepted_list_is_returned_as_is_and_checked(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True)], {}, True)
    answer = ["b", "a"]

    async def same(name, url):
        return answer

    client._get_versions_from_index = same
    assert call(client, "get_versions", "demo") is answer

    async def wrong_type(name, url):
        return ("1.0",)

    client._get_versions_from_index = wrong_type
    log.clear()
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        call(client, "get_versions", "demo")
    assert log.records[-1] == ("info", "Found 1 versions in primary index")


# --- credentials never reach the log ---------------------------------------------------


def test_log_lines_mask_credentials(m, log, fixed_settings, srv, short_timeout):
    base = srv.url.replace("http://", "http://user:secret@")
    client, urls = walk_setup(m, fixed_settings, srv, [("P", True), ("A", False), ("B", False), ("C", False)], {}, True, base)
    srv.set_status("/A/pypi/demo/json", 500)
    srv.hang("/B/pypi/demo/json")
    fixed_settings.api_list[2]["api_pattern"] = "http://user:secret@127.0.0.1:99999/{package_name}/json"  # C
    assert call(client, "get_versions", "demo") == []
    masked = {k: v.replace("user:secret@", "user:****@") for k, v in urls.items()}
    assert log.records == [
        ("info", "Querying primary index for demo versions"),
        ("debug", "Package demo not found at {P}".format(**masked)),
        ("info", "No results in primary, trying 3 secondary indexes"),
        ("info", "Querying secondary index: {A}".format(**masked)),
        ("error", "API returned status 500 for {}/A/pypi/demo/json".format(masked["A"][: -len("/A/simple")])),
        ("info", "Querying secondary index: {B}".format(**masked)),
        ("error", "Timeout querying {B} for demo".format(**masked)),
        ("info", "Querying secondary index: {C}".format(**masked)),
        ("error", "Failed to query {C} for demo: http://user:****@127.0.0.1:99999/demo/json".format(**masked)),
        ("warning", "No versions found for demo in any index"),
    ]
    assert not any("secret" in message for _, message in log.records)
    # the credentials were still sent
    assert srv.requests[0].headers.get("Authorization")


def test_with_the_hosts_settings_manager(m, log, srv, monkeypatch):
    srv.add_project("demo", ["1.0", "1.1rc1", "0.5"])
    manager = SettingsManager(
        {
            "index_urls": [{"url": srv.url + "/empty/simple", "primary": True}, {"url": srv.simple_url}],
            "pip_api": [{"index_url": srv.url + "/empty/simple", "api_pattern": srv.url + "/none/{package_name}/json"}],
        }
    )
    client = m.PackageIndexClient(manager)
    assert call(client, "get_versions", "demo") == ["1.1rc1", "1.0", "0.5"]
    manager.use_secondary_urls = False
    assert call(client, "get_versions", "demo") == []
