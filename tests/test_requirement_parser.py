"""_parse_requirement: the shallow requirement parser."""

from __future__ import annotations

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvel_master.business_layer.packages.package_index_client as pic
from requirements_support import REAL_WORLD, record

PATTERN = r"^([a-zA-Z0-9._-]+)(\[[^\]]+\])?(.*)"


@pytest.fixture
def client(m):
    return m.PackageIndexClient(object())


@pytest.mark.parametrize(
    "req, expected",
    [
        ("requests[security,socks] >=2.0 ; python_version >= '3.8'",
         record("requests", ">=2.0", ["security", "socks"], "python_version >= '3.8'")),
        ("requests", record("requests")),
        ("foo (>=1.0)", record("foo", "(>=1.0)")),
        ("foo [bar]", record("foo", "[bar]")),
        ("foo[]", record("foo", "[]")),
        ("foo[a,]", record("foo", "", ["a", ""])),
        ("foo[,]", record("foo", "", ["", ""])),
        ("foo[ a , b ]>=1", record("foo", ">=1", ["a", "b"])),
        ("foo[[a]]", record("foo", "]", ["a"])),
        ("foo; a == '1'; b == '2'", record("foo", "", [], "a == '1'; b == '2'")),
        ("foo;", record("foo")),
        ("Foo_Bar.baz", record("Foo_Bar.baz")),
        ("  spaced  >= 1  ;  os_name == 'nt'  ", record("spaced", ">= 1", [], "os_name == 'nt'")),
        ("\u00a0nbsp\u2003", record("nbsp")),
        ("foo>=1\nbar", record("foo", ">=1")),
        ("caf\u00e9>=1", record("caf", "\u00e9>=1")),
        ("a==1 ; extra == 'x' or extra == 'y'", record("a", "==1", [], "extra == 'x' or extra == 'y'")),
        ("name @ file:///tmp/wheels/name-1.0-py3-none-any.whl",
         record("name", "@ file:///tmp/wheels/name-1.0-py3-none-any.whl")),
        ("pkg @ https://user:token@host.example.invalid/p.whl ; python_version >= '3'",
         record("pkg", "@ https://user:token@host.example.invalid/p.whl", [], "python_version >= '3'")),
    ] + [(req, record(*fields)) for req, fields in REAL_WORLD],
)
def test_parses(client, log, req, expected):
    result = client._parse_requirement(req)
    assert result == expected
    assert list(result) == ["name", "version_spec", "extras", "markers"]
    assert log.records == []


@pytest.mark.parametrize(
    "req",
    ["", "   ", "\n", "@foo", " @ https://example.invalid/x.whl", "; python_version > '3'", "[extra]foo",
     "(foo)", "'foo'", "\u00e9clair", "\x00foo", "\ud800"],
)
def test_unreadable_name_gives_none_and_a_warning(client, log, req):
    assert client._parse_requirement(req) is None
    assert log.records == [("warning", f"Could not parse requirement: {req}")]


def test_records_are_new_objects(client):
    first, second = client._parse_requirement("x[a]"), client._parse_requirement("x[a]")
    assert first == second and first is not second and first["extras"] is not second["extras"]


def test_match_goes_through_the_module_re(client, log, m, monkeypatch):
    calls = []

    class SpyRe:
        def match(self, pattern, text):
            calls.append((pattern, text))
            return re.match(pattern, text)

    monkeypatch.setattr(m, "re", SpyRe())
    assert client._parse_requirement(" foo[x] ; os_name == 'nt'") == record("foo", "", ["x"], "os_name == 'nt'")
    assert calls == [(PATTERN, "foo[x]")]


texts = st.text(
    alphabet=st.one_of(
        st.characters(),
        st.characters(categories=["Cs"]),  # lone surrogates
        st.sampled_from(list("[];,()@ \t\n\r\x00=<>!~'\".-_aZ9")),
    ),
    max_size=60,
)


@settings(max_examples=400, deadline=None)
@given(texts)
def test_never_raises_and_gives_a_record_or_none(req):
    calls = []

    class Log:
        def warning(self, message):
            calls.append(message)

    saved = pic.logger
    pic.logger = Log()
    try:
        result = pic.PackageIndexClient(object())._parse_requirement(req)
    finally:
        pic.logger = saved

    head, sep, tail = req.partition(";")
    if result is None:
        assert calls == [f"Could not parse requirement: {req}"]
        assert not re.match(r"[a-zA-Z0-9._-]", head.strip())
        return
    assert calls == []
    assert type(result) is dict and list(result) == ["name", "version_spec", "extras", "markers"]
    assert type(result["name"]) is str and type(result["version_spec"]) is str
    assert type(result["markers"]) is str and type(result["extras"]) is list
    assert all(type(e) is str for e in result["extras"])
    assert re.fullmatch(r"[a-zA-Z0-9._-]+", result["name"])
    assert head.strip().startswith(result["name"])
    assert result["markers"] == (tail.strip() if sep else "")
    assert result["version_spec"] == result["version_spec"].strip()
