"""Which configured index holds a package, or one version of it."""

from __future__ import annotations

import threading

import pytest

from conftest import call, call_cancelled, run, walk_settings


def configure(m, fixed, srv, entries, use_secondary=True, base=None, api=True):
    """entries: (name, primary); index X lives under /X/ and answers JSON at /X/pypi/..."""
    # trailing slash kept in results
    urls = walk_settings(fixed, base or srv.url, entries, use_secondary, slash="/",
                         pattern="/pypi/{package_name}/{version}/json")
    if not api:
        fixed.api_list = []
    return m.PackageIndexClient(None), urls


def publish(srv, index, versions):
    srv.set_response(f"/{index}/pypi/demo/json", {"releases": {v: [] for v in versions}})
    for v in versions:
        srv.set_response(f"/{index}/pypi/demo/{v}/json", {"info": {"version": v}})


def asked(srv):
    return [r.path.split("/")[1] for r in srv.requests]


# (entries, index -> versions, use_secondary, asked for the package, result index)
WALK = {
    "primary-holds-it": ([("A", False), ("B", True), ("C", False)], {"A": ["1.0"], "B": ["1.0"]}, True, ["B"], "B"),
    "second-secondary": ([("P", True), ("A", False), ("B", False), ("C", False)], {"B": ["1.0"], "C": ["1.0"]}, True,
                         ["P", "A", "B"], "B"),
    "no-primary": ([("A", False), ("B", False)], {"B": ["1.0"]}, True, ["A", "B"], "B"),
    "two-primaries": ([("A", True), ("B", True), ("C", False)], {"A": ["1.0"], "C": ["1.0"]}, True, ["B", "C"], "C"),
    "secondaries-disabled": ([("A", False), ("B", True)], {"A": ["1.0"]}, False, ["B"], None),
    "no-indexes": ([], {}, True, [], None),
    "nowhere": ([("A", True), ("B", False)], {}, True, ["A", "B"], None),
}


@pytest.mark.parametrize("case", WALK.values(), ids=WALK.keys())
def test_find_repo_for_package(m, log, fixed_settings, srv, case):
    entries, published, use_secondary, order, where = case
    client, urls = configure(m, fixed_settings, srv, entries, use_secondary)
    for index, versions in published.items():
        publish(srv, index, versions)
    found = call(client, "find_repo_for_package", "demo")
    assert found == (urls[where] if where else None)
    assert asked(srv) == order
    assert [r.path for r in srv.requests] == [f"/{i}/pypi/demo/json" for i in order]
    assert log.records == []


@pytest.mark.parametrize("case", WALK.values(), ids=WALK.keys())
def test_find_repo_for_package_version(m, log, fixed_settings, srv, case):
    entries, published, use_secondary, order, where = case
    client, urls = configure(m, fixed_settings, srv, entries, use_secondary)
    for index, versions in published.items():
        publish(srv, index, versions + ["0.1"])
    found = call(client, "find_repo_for_package_version", "demo", "1.0")
    assert found == (urls[where] if where else None)
    assert [r.path for r in srv.requests] == [f"/{i}/pypi/demo/1.0/json" for i in order]
    assert log.records == []


def test_version_walk_moves_past_an_index_without_that_version(m, log, fixed_settings, srv):
    client, urls = configure(m, fixed_settings, srv, [("P", True), ("A", False)])
    publish(srv, "P", ["0.9"])
    publish(srv, "A", ["1.0"])
    assert call(client, "find_repo_for_package_version", "demo", "1.0") == urls["A"]
    assert call(client, "find_repo_for_package", "demo") == urls["P"]


def test_result_is_the_configured_object(m, log, fixed_settings, srv):
    client, urls = configure(m, fixed_settings, srv, [("A", False), ("B", False)])
    seen = []

    async def truthy_on_second(name, url):
        seen.append(url)
        return len(seen) - 1  # 0, then 1

    client._package_exists_in_index = truthy_on_second
    assert call(client, "find_repo_for_package", "demo") is seen[1]
    assert seen == [urls["A"], urls["B"]]


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"index_urls": [{"url": "http://127.0.0.1:1/A"}]}, KeyError),
        ({"index_urls": [{"url": None}], "use_secondary_urls": True}, TypeError),
        (None, TypeError),
    ],
    ids=["no-use-secondary", "url-none", "settings-none"],
)
def test_configuration_errors_reach_the_caller(m, log, fixed_settings, srv, settings, error):
    fixed_settings.settings = settings
    for method, args in (("find_repo_for_package", ("demo",)), ("find_repo_for_package_version", ("demo", "1.0"))):
        with pytest.raises(error):
            call(m.PackageIndexClient(None), method, *args)


def test_primary_yes_does_not_need_use_secondary_urls(m, log, fixed_settings, srv):
    client, urls = configure(m, fixed_settings, srv, [("A", True)])
    publish(srv, "A", ["1.0"])
    del fixed_settings.settings["use_secondary_urls"]
    assert call(client, "find_repo_for_package", "demo") == urls["A"]


# --- one index through its JSON API -----------------------------------------------------


@pytest.mark.parametrize("status, answer", [(200, True), (404, False), (500, False), (301, False)])
def test_status_alone_decides(m, log, fixed_settings, srv, status, answer):
    client, urls = configure(m, fixed_settings, srv, [])
    srv.set_status("/A/pypi/demo/json", status, b"not json at all")
    srv.set_status("/A/pypi/demo/2.0/json", status, b"not json at all")
    assert call(client, "_package_exists_in_index", "demo", urls["A"]) is answer
    assert call(client, "_package_version_exists_in_index", "demo", "2.0", urls["A"]) is answer
    assert log.records == []


@pytest.mark.parametrize(
    "pattern, package_path, version_path",
    [
        ("{base}/p/{package_name}/{version}/json", "/p/demo/json", "/p/demo/2.0/json"),
        ("{base}/p/{package_name}/json", "/p/demo/json", "/p/demo/json"),
        ("{base}/p/{package_name}/v{version}", "/p/demo/v{version}", "/p/demo/v2.0"),
    ],
    ids=["segment", "no-version", "glued-version"],
)
def test_url_building(m, log, fixed_settings, srv, pattern, package_path, version_path):
    index = srv.url + "/A/simple"
    fixed_settings.api_list = [{"index_url": index, "api_pattern": pattern.replace("{base}", srv.url)}]
    srv.set_status(package_path, 200)
    srv.set_status(version_path, 200)
    client = m.PackageIndexClient(None)
    assert call(client, "_package_exists_in_index", "demo", index) is True
    assert call(client, "_package_version_exists_in_index", "demo", "2.0", index) is True
    assert [r.path for r in srv.requests] == [package_path, version_path]


def test_pattern_without_version_reports_every_version(m, log, fixed_settings, srv):
    index = srv.url + "/A/simple"
    fixed_settings.api_list = [{"index_url": index, "api_pattern": srv.url + "/p/{package_name}/json"}]
    srv.set_status("/p/demo/json", 200)
    client = m.PackageIndexClient(None)
    assert call(client, "_package_version_exists_in_index", "demo", "99.0", index) is True


BAD = "http://127.0.0.1:99999/{package_name}/{version}"


@pytest.mark.parametrize(
    "fault, package_line, version_line",
    [
        ("timeout", "API check failed for demo at {index}: ", "API check failed for demo==1.0 at {index}: "),
        (
            "invalid-url",
            "API check failed for demo at {index}: http://127.0.0.1:99999/demo",
            "API check failed for demo==1.0 at {index}: http://127.0.0.1:99999/demo/1.0",
        ),
        (
            "no-aiohttp",
            "API check failed for demo at {index}: aiohttp not installed, cannot query package indexes",
            "API check failed for demo==1.0 at {index}: aiohttp not installed, cannot query package indexes",
        ),
    ],
)
def test_api_failures_are_false_with_one_debug_line(
    m, log, fixed_settings, srv, monkeypatch, request, fault, package_line, version_line
):
    index = srv.url + "/A/simple"
    pattern = srv.url + "/p/{package_name}/{version}"
    if fault == "timeout":
        request.getfixturevalue("short_timeout")
        srv.hang("/p/*")
    elif fault == "invalid-url":
        pattern = BAD
    else:
        monkeypatch.setattr(m, "aiohttp", None)
    srv.add_project("demo", ["1.0"])  # published on the PEP 503 pages: no fallback to the finder
    fixed_settings.api_list = [{"index_url": index, "api_pattern": pattern}]
    client = m.PackageIndexClient(None)
    assert call(client, "_package_exists_in_index", "demo", index) is False
    assert call(client, "_package_version_exists_in_index", "demo", "1.0", index) is False
    assert log.records == [("debug", package_line.format(index=index)), ("debug", version_line.format(index=index))]
    assert srv.hits("/simple/demo/") == 0


def test_cancellation_passes_through(m, log, fixed_settings, srv):
    client, urls = configure(m, fixed_settings, srv, [("A", True), ("B", False)])
    srv.hang("/A/pypi/demo/json")
    call_cancelled(client, srv, "/A/pypi/demo/json", "find_repo_for_package", "demo")
    assert asked(srv) == ["A"] and log.records == []


# --- finder road ---------------------------------------------------------------------------


@pytest.fixture
def recording_finder(m, monkeypatch):
    calls = []

    class Recording(m.PackageFinder):
        def find_all_packages(self, *args, **kwargs):
            calls.append(("find_all_packages", args, threading.get_ident()))
            return super().find_all_packages(*args, **kwargs)

        def find_best_match(self, *args, **kwargs):
            calls.append(("find_best_match", args, threading.get_ident()))
            return super().find_best_match(*args, **kwargs)

    monkeypatch.setattr(m, "PackageFinder", Recording)
    return calls


def test_finder_road(m, log, fixed_settings, srv, recording_finder):
    srv.add_project("demo", {"1.0": None, "1.2": {"files": ["sdist"]}, "2.0b1": None})
    client, urls = configure(m, fixed_settings, srv, [("A", True), ("B", False)], api=False)
    index = srv.simple_url
    fixed_settings.settings["index_urls"][1]["url"] = index

    loop_thread = []

    async def go():
        loop_thread.append(threading.get_ident())
        try:
            return (
                await client.find_repo_for_package("demo"),
                await client.find_repo_for_package("absent"),
                await client.find_repo_for_package_version("demo", "1.2"),
                await client.find_repo_for_package_version("demo", "2.0b1"),
                await client.find_repo_for_package_version("demo", "3.0"),
            )
        finally:
            await client.close()

    assert run(go()) == (index, None, index, index, None)
    # the package check runs on the loop's thread, the version check in the executor
    kinds = {(name, tid == loop_thread[0]) for name, _, tid in recording_finder}
    assert kinds == {("find_all_packages", True), ("find_best_match", False)}
    assert ("find_best_match", ("demo==1.2",)) in [(n, a) for n, a, _ in recording_finder]
    assert log.records == []


@pytest.mark.parametrize(
    "unearth, finder, package_log",
    [
        (False, "real", "No API pattern and unearth not available for {index}"),
        (True, None, "Unearth check failed for demo at {index}: 'NoneType' object is not callable"),
    ],
    ids=["unearth-missing", "finder-raises"],
)
def test_finder_road_failures(m, log, fixed_settings, srv, monkeypatch, unearth, finder, package_log):
    srv.add_project("demo", ["1.0"])
    monkeypatch.setattr(m, "UNEARTH_AVAILABLE", unearth)
    if finder is None:
        monkeypatch.setattr(m, "PackageFinder", None)
    fixed_settings.api_list = []
    client = m.PackageIndexClient(None)
    index = srv.simple_url
    assert call(client, "_package_exists_in_index", "demo", index) is False
    assert call(client, "_package_version_exists_in_index", "demo", "1.0", index) is False
    assert log.records == [("debug", package_log.format(index=index))]
    # the blocking check alone swallows its failures silently too
    assert client._package_version_exists_via_unearth("demo", "1.0", index) is (finder is not None)


def test_version_check_hands_back_the_blocking_answer(m, log, fixed_settings, srv):
    fixed_settings.api_list = []
    client = m.PackageIndexClient(None)
    client._package_version_exists_via_unearth = lambda *args: "yes" if args == ("demo", "1.0", "X") else None
    assert call(client, "_package_version_exists_in_index", "demo", "1.0", "X") == "yes"
    client._package_version_exists_via_unearth = lambda *args: 1 / 0
    assert call(client, "_package_version_exists_in_index", "demo", "1.0", "X") is False
    assert log.records == []


class Text(str):
    pass


@pytest.mark.parametrize(
    "method, args",
    [
        ("find_repo_for_package", (None,)),
        ("find_repo_for_package_version", ("demo", None)),
        ("_package_exists_in_index", ("demo", Text("x"))),
        ("_package_version_exists_in_index", (None, "1.0", "x")),
        ("_package_version_exists_via_unearth", ("demo", "1.0", None)),
        ("get_versions", (Text("demo"),)),
        ("get_versions", ("demo", 1)),
        ("_get_versions_from_index", ("demo", None)),
        ("_get_versions_via_unearth", (None, "x")),
        ("get_package_info", (None,)),
        ("_get_package_info_from_index", ("demo", None)),
    ],
)
def test_arguments_are_checked_at_the_call(m, log, method, args):
    # before any coroutine exists: nothing to await, nothing never-awaited
    with pytest.raises(TypeError, match="incorrect type"):
        getattr(m.PackageIndexClient(None), method)(*args)
    assert log.records == []


# --- credentials ---------------------------------------------------------------------------


def test_credentials_stay_in_the_result_and_out_of_the_log(m, log, fixed_settings, srv):
    base = srv.url.replace("http://", "http://user:secret@")
    client, urls = configure(m, fixed_settings, srv, [("P", True), ("A", False), ("B", False)], base=base)
    fixed_settings.api_list[3]["api_pattern"] = "http://user:secret@127.0.0.1:99999/{package_name}"  # P
    publish(srv, "B", ["1.0"])
    assert call(client, "find_repo_for_package", "demo") == urls["B"]
    assert "user:secret@" in urls["B"]
    assert log.records == [
        ("debug", "API check failed for demo at {}: http://user:****@127.0.0.1:99999/demo".format(
            urls["P"].replace("secret", "****")))
    ]
    assert srv.requests[-1].headers["Authorization"].startswith("Basic ")
