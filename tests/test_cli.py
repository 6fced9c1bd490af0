"""The pkgindex command line, run as a real process against local indexes:
answers, input checks, secrets, settings files, the demo."""

from __future__ import annotations

import asyncio
import importlib.metadata
import json
import sys
from pathlib import Path

import pytest

from cli_support import assert_usage_error, free_port, isolated_env, run_cli
from quorvel_master.sampleindex import IndexServer

ALPHA_REQUIRES = [
    "idna>=3.0",
    "PySocks!=1.5.7,>=1.5.6; extra == 'socks'",
    "tomli; python_version < '3.11'",
]
ALPHA = {
    "1.0": {"summary": "Alpha things", "requires_dist": ["idna (>=2.0)"]},
    "1.1": {"summary": "Alpha things", "requires_dist": ALPHA_REQUIRES, "extras": ["socks", "cli"]},
    "1.2": {"summary": "Alpha things", "requires_dist": []},
    "2.0rc1": {"summary": "Alpha things"},
    "not-a-version": {},
}
ALPHA_VERSIONS = ["1.2", "1.1", "1.0"]
BETA = {
    "0.4": {"summary": "Only on the secondary"},
    "0.5": {
        "summary": "Only on the secondary",
        "requires_dist": ["alpha[socks]>=1.1", "rich; extra == 'pretty'"],
        "extras": ["pretty"],
    },
}


@pytest.fixture(scope="module")
def primary():
    with IndexServer() as srv:
        srv.add_project("alpha", ALPHA)
        srv.add_project("gamma", {"3.0b1": {}, "3.0a2": {}})
        # No requirements given: its JSON document says null, its wheel declares none.
        srv.add_project("silent", {"1.0": {}})
        yield srv


@pytest.fixture(scope="module")
def secondary():
    with IndexServer() as srv:
        srv.add_project("beta", BETA)
        yield srv


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    # Outside the source tree: its quorvel_master has no built module.
    return tmp_path_factory.mktemp("cli")


@pytest.fixture(scope="module")
def cli(workdir):
    def run(*args: str, env: dict[str, str] | None = None, **kwargs):
        return run_cli(*args, env=env if env is not None else isolated_env(workdir), cwd=workdir, **kwargs)

    return run


@pytest.fixture(scope="module")
def index_args(primary, secondary):
    """Primary with its JSON API, secondary through the finder."""
    return [
        "--index-url", primary.simple_url,
        "--api-pattern", f"{primary.simple_url}={primary.json_api_pattern}",
        "--extra-index-url", secondary.simple_url,
    ]


# -- answers ------------------------------------------------------------------

ALPHA_11_DEPS = [
    {"name": "idna", "version_spec": ">=3.0", "extras": [], "markers": ""},
    {"name": "PySocks", "version_spec": "!=1.5.7,>=1.5.6", "extras": [], "markers": "extra == 'socks'"},
    {"name": "tomli", "version_spec": "", "extras": [], "markers": "python_version < '3.11'"},
]


@pytest.mark.parametrize(
    "args, expected",
    [
        (["versions", "alpha"], ALPHA_VERSIONS),
        (["versions", "alpha", "--pre"], ["2.0rc1"] + ALPHA_VERSIONS),
        (["find", "alpha", "1.1"], "primary"),
        (["find", "beta"], "secondary"),
        # Extras come from the requirement markers; "cli" requires nothing.
        (["extras", "alpha", "1.1"], ["socks"]),
        (["extras", "beta", "0.5"], ["pretty"]),
        (["deps", "alpha", "1.1"], ALPHA_11_DEPS),
        # The raw answer keeps the parentheses of the old form.
        (["deps", "alpha", "1.0"], [{"name": "idna", "version_spec": "(>=2.0)", "extras": [], "markers": ""}]),
        # The project page adds its status; it has no upload times or requires-python.
        (["info", "alpha"], {"name": "alpha", "latest_version": "1.2", "summary": "Alpha things",
                             "status": "active", "status_reason": None, "upload_time": None,
                             "requires_python": None}),
    ],
)
def test_json_answers(cli, index_args, primary, secondary, args, expected):
    result = cli(*args, *index_args, "--json")
    assert (result.rc, result.err) == (0, ""), result
    urls = {"primary": primary.simple_url, "secondary": secondary.simple_url}
    assert result.json() == (urls[expected] if isinstance(expected, str) else expected)


@pytest.mark.parametrize(
    "args, shown, hidden",
    [
        (["versions", "alpha"], ["alpha: 3 version(s)", "1.2", "1.0"], ["2.0rc1"]),
        (["find", "beta", "0.5"], ["PACKAGE", "beta", "0.5", "{secondary}"], []),
        (["deps", "beta", "0.5"], ["NAME", "MARKERS", "alpha", "socks", "extra == 'pretty'"], []),
        (["deps", "alpha", "1.0"], ["idna  >=2.0"], ["(>=2.0)"]),
        (["info", "alpha"], ["latest_version", "1.2", "Alpha things"], []),
    ],
)
def test_tables(cli, index_args, secondary, args, shown, hidden):
    result = cli(*args, *index_args)
    assert result.rc == 0, result
    for text in shown:
        assert text.format(secondary=secondary.simple_url) in result.out
    for text in hidden:
        assert text not in result.out
    assert not result.out.lstrip().startswith(("[", "{"))


@pytest.mark.parametrize(
    "args, first, row",
    [
        # The primary answered: no index named.
        (["versions", "alpha"], "alpha: 3 version(s), newest first", None),
        (["deps", "alpha", "1.1"], "alpha 1.1: 3 requirement(s)", None),
        (["info", "alpha"], "FIELD           VALUE", None),
        # A secondary answered: it is named, the first line or a row of the table.
        (["versions", "beta"], "beta: 2 version(s), newest first, from {secondary}", None),
        (["extras", "beta", "0.5"], "beta 0.5: 1 extra(s), from {secondary}", None),
        (["deps", "beta", "0.5"], "beta 0.5: 2 requirement(s), from {secondary}", None),
        (["info", "beta"], "FIELD           VALUE", "index           {secondary}"),
    ],
)
def test_an_answer_names_an_index_other_than_the_first(cli, index_args, secondary, args, first, row):
    result = cli(*args, *index_args)
    assert (result.rc, result.err) == (0, ""), result
    lines = result.out.splitlines()
    assert lines[0] == first.format(secondary=secondary.simple_url)
    named = [line for line in lines if line.startswith("index ")]
    assert named == ([row.format(secondary=secondary.simple_url)] if row else [])
    # --json: the same shapes as ever, no index added.
    raw = cli(*args, *index_args, "--json").json()
    assert isinstance(raw, list if args[0] != "info" else dict)
    assert args[0] != "info" or set(raw) == {"name", "latest_version", "summary", "status", "status_reason",
                                             "upload_time", "requires_python"}


@pytest.mark.parametrize(
    "args, said",
    [
        (["versions", "missing"], "missing: not found on any configured index"),
        # Only pre-releases: nothing without --pre, and the table says why.
        (["versions", "gamma"], "gamma: no final releases, only 2 pre-release(s) (--pre shows them)"),
        (["find", "missing"], "missing: not found on any configured index"),
        (["find", "alpha", "9.9"], "alpha 9.9: not found on any configured index"),
        (["extras", "alpha", "9.9"], "alpha 9.9: version not found on any configured index"),
        (["deps", "missing", "1.0"], "missing 1.0: version not found on any configured index"),
        (["info", "missing"], "missing: not found on any configured index"),
    ],
)
def test_nothing_found_exits_1(cli, index_args, args, said):
    result = cli(*args, *index_args)
    assert (result.rc, result.err, result.out.strip()) == (1, "", said)


def test_nothing_found_as_json(cli, index_args):
    result = cli("info", "missing", *index_args, "--json")
    assert (result.rc, result.err) == (1, "")
    assert result.json() == {"error": "Package 'missing' not found in any configured index"}


@pytest.mark.parametrize(
    "args, said",
    [
        # A version without requirements or extras is an answer.
        (["deps", "alpha", "1.2"], "alpha 1.2: declares no requirements ({primary})"),
        (["extras", "alpha", "1.0"], "alpha 1.0: declares no extras ({primary})"),
        (["extras", "beta", "0.4"], "beta 0.4: declares no extras ({secondary})"),
    ],
)
def test_declares_nothing_is_an_answer(cli, index_args, primary, secondary, args, said):
    result = cli(*args, *index_args)
    assert result.rc == 0, result
    assert result.out.strip() == said.format(primary=primary.simple_url, secondary=secondary.simple_url)


@pytest.mark.parametrize("command, what", [("deps", "requirements"), ("extras", "extras")])
@pytest.mark.parametrize("road, rc, said", [
    # null on the JSON road: the index does not know (extras come from the requirements).
    ("api", 1, "silent 1.0: the index does not say which {what} it declares ({index})"),
    # The wheel's metadata says: there are none.
    ("finder", 0, "silent 1.0: declares no {what} ({index})"),
])
def test_requirements_the_index_does_not_know(cli, primary, road, rc, said, command, what):
    args = [command, "silent", "1.0", "--index-url", primary.simple_url]
    if road == "api":
        args += ["--api-pattern", f"{primary.simple_url}={primary.json_api_pattern}"]
    result = cli(*args)
    assert (result.rc, result.err, result.out.strip()) == (rc, "", said.format(index=primary.simple_url, what=what)), result
    # The client's answer is the empty list either way; stderr says why when it is no answer.
    raw = cli(*args, "--json")
    assert (raw.rc, raw.json()) == (rc, [])
    assert raw.err == ("" if road == "finder" else
                       f"pkgindex: silent 1.0: {primary.simple_url} does not say which {what} it declares\n")


def test_secondaries_are_not_asked_when_only_the_primary_is_given(cli, primary):
    result = cli("find", "beta", "--index-url", primary.simple_url, "--json")
    assert result.rc == 1 and result.json() is None


def test_options_before_and_after_the_command(cli, index_args):
    before = cli("--json", *index_args, "versions", "alpha")
    after = cli("versions", "alpha", *index_args, "--json")
    assert before.rc == after.rc == 0
    assert before.json() == after.json() == ALPHA_VERSIONS


def test_an_index_given_twice_is_asked_once(cli, primary, secondary):
    primary.reset_hits()
    args = ["--index-url", primary.simple_url, "--extra-index-url", primary.simple_url + "/",
            "--extra-index-url", secondary.simple_url]
    result = cli("versions", "beta", *args, "--json")
    assert result.rc == 0 and result.json() == ["0.5", "0.4"]
    assert primary.hits("/simple/beta/") == 1
    shown = cli("indexes", *args, "--json").json()["indexes"]
    assert [e["url"] for e in shown] == [primary.simple_url, secondary.simple_url]


# -- installed ------------------------------------------------------------------

PACKAGING_VERSION = importlib.metadata.version("packaging")


@pytest.mark.parametrize(
    "requirement, rc, shown",
    [
        ("packaging>=1", 0, PACKAGING_VERSION),
        ("Packaging", 0, PACKAGING_VERSION),
        ("packaging>=9999", 1, f"no ({PACKAGING_VERSION} installed, does not satisfy it)"),
        ("packaging[no-such-extra]", 1, "does not satisfy"),
        ("surely-not-installed-dist>=1", 1, "no (not installed)"),
    ],
)
def test_installed(cli, requirement, rc, shown):
    result = cli("installed", requirement)
    assert result.rc == rc, result
    assert shown in result.out


@pytest.mark.parametrize("requirement, expected", [("packaging>=1", PACKAGING_VERSION), ("packaging>=9999", None)])
def test_installed_as_json(cli, requirement, expected):
    assert cli("installed", requirement, "--json").json() == expected


def test_installed_asks_no_index(cli, workdir):
    # pip configured with no index at all is an error for the index questions only.
    result = cli("installed", "packaging", env=isolated_env(workdir, PIP_NO_INDEX="1"))
    assert result.rc == 0 and PACKAGING_VERSION in result.out


@pytest.fixture(scope="module")
def prereleases():
    """A project whose newest release is a pre-release, which the JSON API
    names as the latest, and which publishes no summary."""
    with IndexServer() as srv:
        srv.add_project("delta", {"1.0": {}, "1.1": {}, "2.0rc1": {}}, latest="2.0rc1")
        srv.add_project("omega", {"1.0a1": {"summary": "Only a preview"}})
        yield srv


@pytest.mark.parametrize("road", ["finder", "api"])
@pytest.mark.parametrize("name, pre, latest, shown", [
    ("delta", [], "1.1", "1.1"),
    ("delta", ["--pre"], "2.0rc1", "2.0rc1"),
    ("omega", [], None, "none final, only 1 pre-release(s) (--pre shows them)"),
    ("omega", ["--pre"], "1.0a1", "1.0a1"),
])
def test_info_names_the_version_that_versions_lists_first(cli, prereleases, road, name, pre, latest, shown):
    args = [*pre, "--index-url", prereleases.simple_url]
    if road == "api":
        args += ["--api-pattern", f"{prereleases.simple_url}={prereleases.json_api_pattern}"]
    listed = cli("versions", name, *args, "--json").json()
    info = cli("info", name, *args, "--json")
    assert info.rc == 0, info
    assert info.json()["latest_version"] == latest == (listed[0] if listed else None)
    rows = dict(line.split(None, 1) for line in cli("info", name, *args).out.splitlines()[2:])
    assert rows["latest_version"] == shown
    # The finder road's record has no summary: the latest release's core metadata gives it.
    assert rows["summary"] == ("Only a preview" if name == "omega" and (road == "api" or latest)
                               else "(the index publishes none)")


# -- bad input ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def bad_configs(workdir):
    files = {
        "broken.toml": "index_urls = [\n",
        "broken.json": "{not json",
        "unknown.toml": 'colour = "blue"\n',
        "badurl.toml": '[[index_urls]]\nurl = "not a url"\n',
        "settings.ini": "[global]\n",
        "empty.toml": "use_secondary_urls = true\n",
    }
    for name, text in files.items():
        (workdir / name).write_text(text)
    return workdir


URL = "http://127.0.0.1:9/simple"


@pytest.mark.parametrize(
    "args",
    [
        # names and versions that are not, before they reach a URL
        ["versions", ""],
        ["versions", "foo/bar"],
        ["info", "../etc"],
        ["info", "six/../requests"],
        ["find", "-dash-first"],
        ["find", "name.", "1.0"],
        ["deps", "alpha", ""],
        ["deps", "alpha", "1.0/../2.0"],
        ["extras", "alpha", "1.0 "],
        ["find", "alpha", "1 0"],
        # matched as a whole, not up to a trailing line break
        ["versions", "alpha\n"],
        ["deps", "alpha\n", "1.0"],
        # versions that would leave their place in the request URL
        ["deps", "alpha", ".."],
        ["deps", "alpha", "."],
        ["extras", "alpha", "1.0?x=1"],
        ["find", "alpha", "1.0#frag"],
        ["deps", "alpha", "%2F.."],
        ["deps", "alpha", "1.0%20"],
        ["find", "alpha", "1.0\x1b"],
        ["find", "alpha", "1.0\u200b"],
        ["extras", "alpha", "1.0\u00a0"],
        # requirements the packaging library refuses
        ["installed", "aiohttp>="],
        ["installed", "aiohttp["],
        ["installed", "aiohttp 3.9"],
        ["installed", "@not-a-requirement"],
        # options
        ["versions", "x", "--index-url", "not a url"],
        ["versions", "x", "--index-url", "ftp://127.0.0.1/simple"],
        ["versions", "x", "--extra-index-url", "127.0.0.1/simple"],
        ["versions", "x", "--api-pattern", "no-equals-sign"],
        ["versions", "x", "--api-pattern", f"{URL}="],
        ["versions", "x", "--api-pattern", f"{URL}=http://127.0.0.1:9/pypi/json"],
        ["versions", "x", "--api-pattern", f"{URL}=http://127.0.0.1:9/{{name}}/json"],
        ["versions", "x", "--api-pattern", f"{URL}=http://127.0.0.1:9/{{package_name"],
        ["versions", "x", "--timeout", "0"],
        ["versions", "x", "--timeout", "soon"],
        ["versions", "x", "--config", "does-not-exist.toml"],
        ["versions", "x", "--config", "broken.toml"],
        ["versions", "x", "--config", "broken.json"],
        ["versions", "x", "--config", "unknown.toml"],
        ["versions", "x", "--config", "badurl.toml"],
        ["versions", "x", "--config", "settings.ini"],
        ["versions", "x", "--config", "empty.toml"],
        # the command line itself
        ["frobnicate"],
        ["extras", "x"],
        ["deps", "x", "1.0", "extra-argument"],
        [],
    ],
)
def test_usage_errors_are_one_line_and_ask_nothing(cli, bad_configs, primary, args):
    primary.reset_hits()
    # The index goes first, so that an index option of the case comes later
    # and wins; a settings file names its own.
    if args[1:] and "--config" not in args:
        args = [args[0], "--index-url", primary.simple_url, *args[1:]]
    result = cli(*args)
    assert_usage_error(result)
    assert primary.hits() == 0


@pytest.mark.parametrize(
    "args",
    [["deps", "alpha", "1.1"], ["extras", "alpha", "1.1"], ["find", "alpha", "1.1"]],
)
def test_a_pattern_without_version_is_refused_for_one_version(cli, primary, args):
    primary.reset_hits()
    pattern = primary.url + "/pypi/{package_name}/json"
    result = cli(*args, "--index-url", primary.simple_url, "--api-pattern", f"{primary.simple_url}={pattern}")
    assert_usage_error(result)
    assert "{version}" in result.err
    assert primary.hits() == 0


@pytest.mark.parametrize("args", [["versions", "alpha"], ["find", "alpha"], ["info", "alpha"], ["indexes"]])
def test_a_pattern_without_version_warns_once_elsewhere(cli, primary, args):
    pattern = primary.url + "/pypi/{package_name}/json"
    result = cli(*args, "--index-url", primary.simple_url, "--api-pattern", f"{primary.simple_url}={pattern}")
    assert result.rc == 0, result
    assert result.err.count("\n") == 1 and "warning" in result.err and "{version}" in result.err
    if args[0] == "versions":
        quiet = cli(*args, "-q", "--index-url", primary.simple_url,
                    "--api-pattern", f"{primary.simple_url}={pattern}")
        assert quiet.rc == 0 and quiet.err == ""


def test_api_pattern_for_an_unknown_index_warns(cli, primary):
    other = "http://127.0.0.1:9/other"
    result = cli(
        "versions", "alpha", "--index-url", primary.simple_url,
        "--api-pattern", f"{other}=http://127.0.0.1:9/pypi/{{package_name}}/{{version}}/json", "--json",
    )
    assert result.rc == 0 and result.json() == ALPHA_VERSIONS
    assert result.err.count("\n") == 1 and "warning" in result.err


def test_help_and_version(cli):
    result = cli("--help")
    assert result.rc == 0
    for command in ("versions", "find", "extras", "deps", "info", "installed", "indexes", "demo", "serve"):
        assert command in result.out
    version = cli("--version")
    assert version.rc == 0 and version.err == ""
    number = importlib.metadata.version("quorvel-master-package-index-client")
    assert version.out.startswith(f"pkgindex {number} ")


# -- secrets ----------------------------------------------------------------------------

SECRETS = ("s3cret", "t0ken")
COMMANDS = [
    ["versions", "beta"], ["find", "beta"], ["find", "beta", "0.5"], ["extras", "beta", "0.5"],
    ["deps", "beta", "0.5"], ["info", "beta"], ["indexes"],
]


@pytest.mark.parametrize("mode", [["-v"], ["--json", "-v"]], ids=["table", "json"])
@pytest.mark.parametrize("args", COMMANDS, ids=" ".join)
def test_no_output_shows_a_secret(cli, secondary, args, mode):
    # Both forms: a password on the primary, which cannot be read (so its
    # failure is said), and a token on the secondary and its JSON API.
    refused = f"http://user:s3cret@127.0.0.1:{free_port()}/simple"
    with_token = secondary.simple_url.replace("http://", "http://t0ken@")
    pattern = secondary.json_api_pattern.replace("http://", "http://t0ken@")
    result = cli(*args, *mode, "--index-url", refused, "--extra-index-url", with_token,
                 "--api-pattern", f"{with_token}={pattern}")
    assert result.rc == 0, result
    everything = result.out + result.err
    assert not any(secret in everything for secret in SECRETS), everything
    assert "user:****@" in everything and "//****@" in everything
    if args[0] in ("find", "indexes"):
        assert "//****@127.0.0.1" in result.out


def test_masking_is_the_clients(m, monkeypatch):
    """The command line's rule for what it prints is the client's rule for
    its log lines."""
    from quorvel_master._native import mask_url as mask

    lines = []
    monkeypatch.setattr(m, "UNEARTH_AVAILABLE", False)
    monkeypatch.setattr(m, "logger", type("Log", (), {"debug": lambda self, msg: lines.append(msg)})())
    monkeypatch.setattr(m, "get_pip_api_list", lambda manager: [])
    urls = [
        "https://user:pw@host/simple",
        "https://token@host/simple",
        "https://user:p@ss@host:8080/simple/",
        "https://user:@host/simple",
        "https://@host/simple",
        "http://u:p@h/a?next=http://v:q@g/b",
        "file:///no/credentials/here",
        "https://host/simple?user=a@b",
    ]
    client = m.PackageIndexClient(object())
    for url in urls:
        assert asyncio.run(client._package_exists_in_index("x", url)) is False
        assert lines.pop() == "No API pattern and unearth not available for " + mask(url)


# -- settings file -------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_config_file(cli, workdir, primary, secondary, suffix):
    data = {
        "index_urls": [{"url": secondary.simple_url}, {"url": primary.simple_url, "primary": True}],
        "use_secondary_urls": True,
        "pip_api": [{"index_url": primary.simple_url, "api_pattern": primary.json_api_pattern}],
    }
    path = workdir / f"settings{suffix}"
    if suffix == ".json":
        path.write_text(json.dumps(data))
    else:
        path.write_text(
            "use_secondary_urls = true\n"
            f'[[index_urls]]\nurl = "{secondary.simple_url}"\n'
            f'[[index_urls]]\nurl = "{primary.simple_url}"\nprimary = true\n'
            f'[[pip_api]]\nindex_url = "{primary.simple_url}"\n'
            f'api_pattern = "{primary.json_api_pattern}"\n'
        )
    assert cli("find", "beta", "--config", str(path), "--json").json() == secondary.simple_url
    assert cli("find", "alpha", "--config", str(path), "--json").json() == primary.simple_url
    shown = cli("indexes", "--config", str(path), "--json").json()
    assert [(e["role"], e["url"], e["api_pattern"]) for e in shown["indexes"]] == [
        ("primary", primary.simple_url, primary.json_api_pattern),
        ("secondary", secondary.simple_url, None),
    ]
    assert {e["from"] for e in shown["indexes"]} == {f"config file {path}"}


def test_config_file_with_secondaries_off(cli, workdir, primary, secondary):
    path = workdir / "nosecondary.toml"
    path.write_text(
        "use_secondary_urls = false\n"
        f'[[index_urls]]\nurl = "{primary.simple_url}"\nprimary = true\n'
        f'[[index_urls]]\nurl = "{secondary.simple_url}"\n'
    )
    result = cli("find", "beta", "--config", str(path), "--json")
    assert result.rc == 1 and result.json() is None
    assert "secondary (off)" in cli("indexes", "--config", str(path)).out


# -- demo and entry points ------------------------------------------------------------------


def test_demo(cli):
    result = cli("demo")
    assert result.rc == 0, result
    lines = result.out.splitlines()
    asked = [ln.split("   (")[0].split()[2:] for ln in lines if ln.startswith("[")]
    kinds = {(words[0], len([w for w in words[1:] if not w.startswith("-")])) for words in asked}
    assert kinds == {
        ("versions", 1), ("find", 1), ("find", 2), ("extras", 2), ("deps", 2), ("info", 1), ("installed", 1)
    }
    secondary = next(ln.split()[1] for ln in lines if ln.strip().startswith("secondary"))
    assert any(secondary in ln and "nebula-tools" in ln for ln in lines), "find should name the secondary"
    assert "ms)" in result.out


def test_demo_json(cli):
    result = cli("demo", "--json")
    assert result.rc == 0, result
    answers = {(a["command"], tuple(a["args"])): a["result"] for a in result.json()}
    assert answers[("versions", ("Aurora", "--pre"))] == ["2.0.0b1", "1.1.0", "1.1.0rc1", "1.0.0", "0.9.0"]
    assert answers[("versions", ("nebula-tools",))] == ["0.2.0", "0.1.0"]
    assert answers[("extras", ("nebula-tools", "0.2.0"))] == ["docs", "plot"]
    assert answers[("find", ("nebula-tools",))] != answers[("find", ("Aurora", "1.1.0rc1"))]
    assert answers[("installed", ("packaging>=20",))] == PACKAGING_VERSION


def test_console_script(cli, index_args):
    script = Path(sys.executable).with_name("pkgindex")
    if not script.exists():
        pytest.skip("pkgindex is not installed next to this interpreter")
    result = cli("versions", "alpha", *index_args, "--json", command=[str(script)])
    assert result.rc == 0 and result.json() == ALPHA_VERSIONS
