"""Short package descriptions: one index (JSON API or finder) and the walk."""

from __future__ import annotations


import pytest

from conftest import call, call_cancelled, walk_settings


def info_of(m, fixed, srv, pattern=None):
    index = srv.url + "/A/simple"
    pattern = pattern or srv.url + "/A/pypi/{package_name}/{version}/json"
    fixed.api_list = [{"index_url": index, "api_pattern": pattern}]
    return call(m.PackageIndexClient(None), "_get_package_info_from_index", "demo", index), index


@pytest.mark.parametrize(
    "document, expected",
    [
        (
            {"info": {"name": "Demo", "version": "2.0", "summary": "A demo", "requires_dist": None}, "releases": {}},
            {"name": "Demo", "latest_version": "2.0", "summary": "A demo"},
        ),
        ({"info": {"name": "Demo", "version": "2.0"}}, {"name": "Demo", "latest_version": "2.0", "summary": ""}),
        ({"info": {"name": "Demo", "version": None, "summary": None}}, {"name": "Demo", "latest_version": None, "summary": None}),
        ({"releases": {"1.0": []}}, {"name": "demo", "latest_version": "", "summary": ""}),
        ({"info": {"version": 3, "summary": ["x"]}}, {"name": "demo", "latest_version": 3, "summary": ["x"]}),
    ],
    ids=["full", "no-summary", "nulls", "no-info", "odd-types"],
)
def test_api_description(m, log, fixed_settings, srv, document, expected):
    srv.set_response("/A/pypi/demo/json", document)
    record, index = info_of(m, fixed_settings, srv)
    assert record == expected and list(record) == ["name", "latest_version", "summary"]
    assert log.records == []
    assert [r.path for r in srv.requests] == ["/A/pypi/demo/json"]


@pytest.mark.parametrize(
    "fault, record, line",
    [
        ("404", "Package 'demo' not found at {index}", ("debug", "Package demo not found at {index}")),
        ("500", "API returned status 500", ("error", "API returned status 500 for {base}/A/pypi/demo/json")),
        ("timeout", "Request timed out", ("error", "Timeout querying {index} for demo")),
        (
            "info-null",
            "'NoneType' object has no attribute 'get'",
            ("error", "Failed to query {index} for demo: 'NoneType' object has no attribute 'get'"),
        ),
        (
            "no-aiohttp",
            "aiohttp not installed, cannot query package indexes",
            ("error", "Failed to query {index} for demo: aiohttp not installed, cannot query package indexes"),
        ),
    ],
)
def test_api_error_records(m, log, fixed_settings, srv, monkeypatch, request, fault, record, line):
    srv.add_project("demo", ["1.0"])  # on the PEP 503 pages, yet a pattern commits to the API
    if fault == "404":
        srv.set_status("/A/pypi/demo/json", 404)
    elif fault == "500":
        srv.set_status("/A/pypi/demo/json", 500)
    elif fault == "timeout":
        request.getfixturevalue("short_timeout")
        srv.hang("/A/pypi/demo/json")
    elif fault == "info-null":
        srv.set_response("/A/pypi/demo/json", {"info": None})
    else:
        monkeypatch.setattr(m, "aiohttp", None)
    result, index = info_of(m, fixed_settings, srv)
    assert result == {"error": record.format(index=index)}
    assert log.records == [(line[0], line[1].format(index=index, base=srv.url))]
    assert srv.hits("/simple/demo/") == 0


def test_finder_road_latest_is_the_newest(m, log, fixed_settings, srv):
    srv.add_project("demo", {"1.0": None, "10.0": {"files": ["sdist"]}, "9.0": None, "11.0rc1": None})
    fixed_settings.api_list = []
    client = m.PackageIndexClient(None)
    assert call(client, "_get_package_info_from_index", "demo", srv.simple_url) == {
        "name": "demo",
        "latest_version": "11.0rc1",
        "summary": "",
    }
    assert call(client, "_get_package_info_from_index", "absent", srv.simple_url) == {
        "error": f"Package 'absent' not found at {srv.simple_url}"
    }
    assert log.records == []


@pytest.mark.parametrize(
    "change, record, lines",
    [
        (
            lambda m, c: setattr(m, "UNEARTH_AVAILABLE", False),
            "No API pattern configured for {index}",
            [("debug", "No API pattern and unearth not available for {index}")],
        ),
        (
            lambda m, c: setattr(m, "PackageFinder", None),
            "Package 'demo' not found at {index}",
            [("error", "Unearth _get_versions failed: 'NoneType' object is not callable")],
        ),
        (
            lambda m, c: setattr(c, "_get_versions_via_unearth", lambda *a: 1 / 0),
            "division by zero",
            [("error", "Unearth failed for demo at {index}: division by zero")],
        ),
    ],
    ids=["unearth-missing", "finder-raises", "executor-run-raises"],
)
def test_finder_road_failures(m, log, fixed_settings, srv, monkeypatch, change, record, lines):
    srv.add_project("demo", ["1.0"])
    fixed_settings.api_list = []
    client = m.PackageIndexClient(None)
    monkeypatch.setattr(m, "UNEARTH_AVAILABLE", m.UNEARTH_AVAILABLE)
    monkeypatch.setattr(m, "PackageFinder", m.PackageFinder)
    change(m, client)
    index = srv.simple_url
    assert call(client, "_get_package_info_from_index", "demo", index) == {"error": record.format(index=index)}
    assert log.records == [(lv, msg.format(index=index)) for lv, msg in lines]


# --- get_package_info: the walk ---------------------------------------------------------

DESCRIPTION = {"info": {"name": "demo", "version": "1.0", "summary": "s"}}

WALK = {
    "primary-answers": (
        [("A", False), ("B", True)], {"A": DESCRIPTION, "B": DESCRIPTION}, True, ["B"],
        [("info", "Querying primary index for package info: demo")],
    ),
    "second-secondary-answers": (
        [("P", True), ("A", False), ("B", False), ("C", False)], {"P": 500, "B": DESCRIPTION, "C": DESCRIPTION}, True,
        ["P", "A", "B"],
        [("info", "Querying primary index for package info: demo"),
         ("error", "API returned status 500 for {base}/P/pypi/demo/json"),
         ("info", "No info from primary, trying 3 secondary indexes"),
         ("info", "Querying secondary index: {A}"),
         ("debug", "Package demo not found at {A}"),
         ("info", "Querying secondary index: {B}")],
    ),
    "no-primary": (
        [("A", False), ("B", False)], {"B": DESCRIPTION}, True, ["A", "B"],
        [("info", "No info from primary, trying 2 secondary indexes"),
         ("info", "Querying secondary index: {A}"),
         ("debug", "Package demo not found at {A}"),
         ("info", "Querying secondary index: {B}")],
    ),
    "two-primaries": (
        [("A", True), ("B", True)], {"A": DESCRIPTION}, True, ["B"],
        [("info", "Querying primary index for package info: demo"),
         ("debug", "Package demo not found at {B}"),
         ("warning", "Could not retrieve package info for demo from any index")],
    ),
    "secondaries-disabled": (
        [("A", False), ("B", True)], {"A": DESCRIPTION}, False, ["B"],
        [("info", "Querying primary index for package info: demo"),
         ("debug", "Package demo not found at {B}"),
         ("warning", "Could not retrieve package info for demo from any index")],
    ),
    "every-index-times-out": (
        [("A", True), ("B", False)], {"A": "hang", "B": "hang"}, True, ["A", "B"],
        [("info", "Querying primary index for package info: demo"),
         ("error", "Timeout querying {A} for demo"),
         ("info", "No info from primary, trying 1 secondary indexes"),
         ("info", "Querying secondary index: {B}"),
         ("error", "Timeout querying {B} for demo"),
         ("warning", "Could not retrieve package info for demo from any index")],
    ),
}


def walk_setup(m, fixed, srv, entries, published, use_secondary, base=None):
    urls = walk_settings(fixed, base or srv.url, entries, use_secondary)
    for name, answer in published.items():
        path = f"/{name}/pypi/demo/json"
        if answer == "hang":
            srv.hang(path)
        elif isinstance(answer, int):
            srv.set_status(path, answer)
        else:
            srv.set_response(path, answer)
    return m.PackageIndexClient(None), urls


@pytest.mark.parametrize("case", WALK.values(), ids=WALK.keys())
def test_walk(m, log, fixed_settings, srv, short_timeout, case):
    entries, published, use_secondary, order, lines = case
    client, urls = walk_setup(m, fixed_settings, srv, entries, published, use_secondary)
    result = call(client, "get_package_info", "demo")
    if lines[-1][0] == "warning":
        assert result == {"error": "Package 'demo' not found in any configured index"}
    else:
        assert result == {"name": "demo", "latest_version": "1.0", "summary": "s"}
    assert [r.path.split("/")[1] for r in srv.requests] == order
    assert log.records == [(lv, msg.format(base=srv.url, **urls)) for lv, msg in lines]


def test_walk_hands_on_the_index_record_itself(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True), ("B", False)], {}, True)
    answers = iter([{"error": "x", "name": "n"}, {"name": "n", "error2": 1}])
    given = []

    async def per_index(name, url):
        given.append(next(answers))
        return given[-1]

    client._get_package_info_from_index = per_index
    assert call(client, "get_package_info", "demo") is given[1]


def test_use_secondary_urls_read_only_when_reached(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True)], {"A": DESCRIPTION}, True)
    del fixed_settings.settings["use_secondary_urls"]
    assert call(client, "get_package_info", "demo")["latest_version"] == "1.0"
    srv.clear_hooks()
    with pytest.raises(KeyError):
        call(client, "get_package_info", "demo")


def test_return_rule_applies_to_index_records(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True)], {}, True)

    async def wrong(name, url):
        return [("name", "demo")]

    client._get_package_info_from_index = wrong
    with pytest.raises(TypeError, match="Expected dict, got list"):
        call(client, "get_package_info", "demo")


def test_credentials_are_masked_in_log_lines_only(m, log, fixed_settings, srv):
    base = srv.url.replace("http://", "http://user:secret@")
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True), ("B", False)], {}, True, base)
    fixed_settings.api_list[1]["api_pattern"] = "http://user:secret@127.0.0.1:99999/{package_name}/json"
    direct = call(m.PackageIndexClient(None), "_get_package_info_from_index", "demo", urls["A"])
    assert direct == {"error": f"Package 'demo' not found at {urls['A']}"}  # the caller's value is unchanged
    log.clear()
    assert call(client, "get_package_info", "demo") == {"error": "Package 'demo' not found in any configured index"}
    masked = {k: v.replace("secret", "****") for k, v in urls.items()}
    assert log.records == [
        ("info", "Querying primary index for package info: demo"),
        ("debug", f"Package demo not found at {masked['A']}"),
        ("info", "No info from primary, trying 1 secondary indexes"),
        ("info", f"Querying secondary index: {masked['B']}"),
        ("error", f"Failed to query {masked['B']} for demo: http://user:****@127.0.0.1:99999/demo/json"),
        ("warning", "Could not retrieve package info for demo from any index"),
    ]


def test_cancellation_passes_through(m, log, fixed_settings, srv):
    client, urls = walk_setup(m, fixed_settings, srv, [("A", True), ("B", False)], {"A": "hang"}, True)
    call_cancelled(client, srv, "/A/pypi/demo/json", "get_package_info", "demo")
    assert log.records == [("info", "Querying primary index for package info: demo")]
