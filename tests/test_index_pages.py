"""The project page parser, fed pages the tests write: the HTML form (its
data-* attributes, <meta> tags, <base>, entities) and the JSON form (upload
times, sizes, versions, statuses, both core-metadata spellings), the same
record from both, and pages no index should send."""

from __future__ import annotations

import datetime as dt
import html
import json
import pickle
from urllib.parse import urljoin

import pytest
from hypothesis import given
from hypothesis import strategies as st
from packaging.version import InvalidVersion, Version

from quorvel_master.indexdata import page_format, parse_project_page, project_page_url

PAGE = "https://index.test/simple/demo/"
UTC = dt.timezone.utc


def html_page(body: str, head: str = "") -> bytes:
    return f"<!DOCTYPE html><html><head>{head}</head><body>\n{body}\n</body></html>".encode()


def json_page(files=(), **members) -> bytes:
    return json.dumps({"meta": {"api-version": "1.1"}, "name": "demo", "files": list(files), **members}).encode()


def parse(body: bytes, kind: str, project: str = "demo", url: str = PAGE):
    return parse_project_page(body, url, project, format=kind)


def only_file(body: bytes, kind: str):
    (file,) = parse(body, kind).files
    return file


def fields(record, expected: dict) -> dict:
    return {name: getattr(record, name) for name in expected}


@pytest.mark.parametrize("anchor, expected", [
    ('<a href="../../files/demo-1.0.tar.gz#sha256=ab12">demo-1.0.tar.gz</a>',
     dict(filename="demo-1.0.tar.gz", url="https://index.test/files/demo-1.0.tar.gz", version="1.0",
          hashes={"sha256": "ab12"}, requires_python=None, core_metadata=False, yanked=False, yanked_reason=None,
          size=None, upload_time=None, provenance=None, gpg_sig=None)),
    # Entities in attribute values, two hashes in the fragment.
    ('<a href="demo-1.0.tar.gz#sha256=ab&amp;md5=cd" data-requires-python="&gt;=3.8,&lt;4&#44;!=3.9.*">x</a>',
     dict(hashes={"sha256": "ab", "md5": "cd"}, requires_python=">=3.8,<4,!=3.9.*")),
    ('<a href="demo-1.0.tar.gz#egg=demo">x</a>', dict(hashes={})),
    ('<a href="demo-1.0.tar.gz" data-requires-python="">x</a>', dict(requires_python=None)),
    ('<a href="demo-1.0.tar.gz" data-yanked="bad &quot;build&quot; &amp; worse">x</a>',
     dict(yanked=True, yanked_reason='bad "build" & worse')),
    ('<a href="demo-1.0.tar.gz" data-yanked="">x</a>', dict(yanked=True, yanked_reason=None)),
    ('<a href="demo-1.0.tar.gz" data-yanked>x</a>', dict(yanked=True, yanked_reason=None)),
    # Core metadata: both spellings, the new one first wherever it is given.
    ('<a href="demo-1.0.tar.gz" data-core-metadata="sha256=aa">x</a>', dict(core_metadata={"sha256": "aa"})),
    ('<a href="demo-1.0.tar.gz" data-dist-info-metadata="true">x</a>', dict(core_metadata=True)),
    ('<a href="demo-1.0.tar.gz" data-dist-info-metadata="sha256=old" data-core-metadata="sha256=new">x</a>',
     dict(core_metadata={"sha256": "new"})),
    ('<a href="demo-1.0.tar.gz" data-core-metadata="false" data-dist-info-metadata="true">x</a>',
     dict(core_metadata=False)),
    ('<a href="demo-1.0.tar.gz" data-provenance="demo-1.0.tar.gz.provenance" data-gpg-sig="true">x</a>',
     dict(provenance="https://index.test/simple/demo/demo-1.0.tar.gz.provenance", gpg_sig=True)),
    ('<a href="demo-1.0.tar.gz" data-gpg-sig="false">x</a>', dict(gpg_sig=False)),
    # The filename is the URL's last segment, percent-decoded.
    ('<a href="/f/demo-1.0%2Blocal.tar.gz">shown</a>',
     dict(filename="demo-1.0+local.tar.gz", url="https://index.test/f/demo-1.0%2Blocal.tar.gz", version="1.0+local")),
    ("<A HREF='https://files.test/p/demo-2.0.zip' DATA-REQUIRES-PYTHON=3.9>x</A>",
     dict(url="https://files.test/p/demo-2.0.zip", requires_python="3.9", version="2.0")),
    ('<a href=" demo-1.0.tar.gz?sig=1#sha256=ab ">x</a>',
     dict(url="https://index.test/simple/demo/demo-1.0.tar.gz?sig=1", filename="demo-1.0.tar.gz")),
], ids=lambda v: v if isinstance(v, str) and len(v) < 30 else None)
def test_html_file_attributes(anchor, expected):
    assert fields(only_file(html_page(anchor), "html"), expected) == expected


@pytest.mark.parametrize("body", [
    '<!-- <a href="demo-9.0.tar.gz">old</a> --><a href="demo-1.0.tar.gz">x</a>',
    '<script>var s = "<a href=\'demo-9.0.tar.gz\'>";</script><a href="demo-1.0.tar.gz">x</a>',
    '<a name="anchor-without-href">x</a><a href="demo-1.0.tar.gz">x</a>',
    '<abbr href="demo-9.0.tar.gz">x</abbr><a href="demo-1.0.tar.gz">x</a>',
    '<a href="demo-1.0.tar.gz">x</a><a href="demo-9.0.tar.gz" data-x="never closed>',
])
def test_html_only_real_links_count(body):
    assert [f.filename for f in parse(html_page(body), "html").files] == ["demo-1.0.tar.gz"]


@pytest.mark.parametrize("head, body_end, href, url", [
    ("", "", "../../files/x-1.0.tar.gz", "https://index.test/files/x-1.0.tar.gz"),
    ('<base href="https://cdn.test/pkgs/">', "", "x-1.0.tar.gz", "https://cdn.test/pkgs/x-1.0.tar.gz"),
    ('<base href="/mirror/">', "", "x-1.0.tar.gz", "https://index.test/mirror/x-1.0.tar.gz"),
    ('<base href="https://cdn.test/a/b/">', "", "../c/./x.whl", "https://cdn.test/a/c/x.whl"),
    ('<base href="https://cdn.test/a/">', "", "https://other.test/x.whl", "https://other.test/x.whl"),
    ('<base href="https://one.test/"><base href="https://two.test/">', "", "x.whl", "https://one.test/x.whl"),
    # A <base> after the links still counts for all of them.
    ("", '<base href="https://late.test/d/">', "x.whl", "https://late.test/d/x.whl"),
    ("", "", "//cdn.test/x.whl", "https://cdn.test/x.whl"),
    ("", "", "?page=2", "https://index.test/simple/demo/?page=2"),
])
def test_links_resolve_against_page_and_base(head, body_end, href, url):
    page = parse(html_page(f'<a href="{href}">x</a><a href="y.whl">y</a>{body_end}', head), "html")
    assert page.files[0].url == url
    assert len(page.files) == 2


@pytest.mark.parametrize("head, expected", [
    ("", dict(api_version=None, status="active", status_reason=None, active=True, tracks=(),
              alternate_locations=())),
    ('<meta name="pypi:repository-version" content="1.1">'
     '<meta name="pypi:project-status" content="quarantined">'
     '<meta name="pypi:project-status-reason" content="malware &amp; worse">',
     dict(api_version="1.1", status="quarantined", status_reason="malware & worse", active=False)),
    ('<meta name="pypi:tracks" content="https://upstream.test/simple/demo/">'
     '<meta name="pypi:alternate-locations" content="https://a.test/simple/demo/">'
     '<meta name="pypi:alternate-locations" content="../other/">',
     dict(tracks=("https://upstream.test/simple/demo/",),
          alternate_locations=("https://a.test/simple/demo/", "https://index.test/simple/other/"))),
])
def test_html_meta_tags(head, expected):
    assert fields(parse(html_page("", head), "html"), expected) == expected


def json_file(**members):
    return {"filename": "demo-1.0.tar.gz", "url": "../../files/demo-1.0.tar.gz", "hashes": {"sha256": "ab"},
            **members}


@pytest.mark.parametrize("members, expected", [
    ({}, dict(filename="demo-1.0.tar.gz", url="https://index.test/files/demo-1.0.tar.gz", version="1.0",
              hashes={"sha256": "ab"}, requires_python=None, core_metadata=False, yanked=False,
              yanked_reason=None, size=None, upload_time=None, provenance=None, gpg_sig=None)),
    ({"upload-time": "2024-06-01T12:30:45.123456Z"},
     dict(upload_time=dt.datetime(2024, 6, 1, 12, 30, 45, 123456, tzinfo=UTC))),
    ({"upload-time": "2024-06-01T12:30:45Z"}, dict(upload_time=dt.datetime(2024, 6, 1, 12, 30, 45, tzinfo=UTC))),
    ({"upload-time": "2024-06-01 12:30:45.1234567+02:00"},
     dict(upload_time=dt.datetime(2024, 6, 1, 12, 30, 45, 123456, tzinfo=dt.timezone(dt.timedelta(hours=2))))),
    ({"upload-time": "2024-02-29t00:00:00-05:30"},
     dict(upload_time=dt.datetime(2024, 2, 29, tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30))))),
    ({"upload-time": "2023-02-29T00:00:00Z"}, dict(upload_time=None)),
    ({"upload-time": "2024-06-01T12:30:45"}, dict(upload_time=None)),
    ({"upload-time": "2024-06-01T23:59:60Z"}, dict(upload_time=None)),
    ({"upload-time": None}, dict(upload_time=None)),
    ({"yanked": True}, dict(yanked=True, yanked_reason=None)),
    ({"yanked": "broken \u00e9 build"}, dict(yanked=True, yanked_reason="broken \u00e9 build")),
    # An escaped lone surrogate has no UTF-8 form: the replacement character.
    ({"yanked": "\ud800x\U0001F600"}, dict(yanked=True, yanked_reason="\ufffdx\U0001F600")),
    ({"yanked": ""}, dict(yanked=True, yanked_reason=None)),
    ({"yanked": False}, dict(yanked=False, yanked_reason=None)),
    ({"yanked": 1}, dict(yanked=False, yanked_reason=None)),
    ({"core-metadata": {"sha256": "new"}, "dist-info-metadata": {"sha256": "old"}},
     dict(core_metadata={"sha256": "new"})),
    ({"dist-info-metadata": True}, dict(core_metadata=True)),
    ({"core-metadata": None, "dist-info-metadata": {"sha256": "old"}}, dict(core_metadata={"sha256": "old"})),
    ({"core-metadata": False, "dist-info-metadata": True}, dict(core_metadata=False)),
    ({"size": 123456789012}, dict(size=123456789012)),
    ({"size": -1}, dict(size=None)),
    ({"size": 1.5}, dict(size=None)),
    ({"size": "12"}, dict(size=None)),
    ({"hashes": {"sha256": "ab", "md5": 7}}, dict(hashes={"sha256": "ab"})),
    ({"requires-python": ">=3.9", "gpg-sig": False, "provenance": "p/demo.provenance"},
     dict(requires_python=">=3.9", gpg_sig=False, provenance="https://index.test/simple/demo/p/demo.provenance")),
    ({"filename": None, "url": "https://files.test/demo-2.0-py3-none-any.whl"},
     dict(filename="demo-2.0-py3-none-any.whl", version="2.0")),
])
def test_json_file_members(members, expected):
    assert fields(only_file(json_page([json_file(**members)]), "json"), expected) == expected


def test_json_file_without_url_is_left_out():
    page = parse(json_page([json_file(url=None), {"filename": "demo-1.0.zip"}, json_file()]), "json")
    assert [f.filename for f in page.files] == ["demo-1.0.tar.gz"]


@pytest.mark.parametrize("members, versions", [
    ({}, ("1.0", "2.0rc1")),
    # PEP 700: the page's own list wins, files or not.
    ({"versions": ["3.0", "1.0"]}, ("3.0", "1.0")),
    ({"versions": []}, ()),
])
def test_json_version_list(members, versions):
    files = [json_file(), json_file(filename="demo-2.0rc1-py3-none-any.whl"), json_file()]
    assert parse(json_page(files, **members), "json").versions == versions


@pytest.mark.parametrize("filename, version", [
    ("foo_bar-1.0-py3-none-any.whl", "1.0"),
    ("Foo.Bar-2.0.tar.gz", "2.0"),
    ("foo-bar-3.0rc1.zip", "3.0rc1"),
    ("foo_bar-1.0-1build-py3-none-any.whl", "1.0"),
    ("FOO_BAR-1.0.post1.dev2+local.7-cp311-cp311-manylinux_2_17_x86_64.whl", "1.0.post1.dev2+local.7"),
    ("foo-bar-4.0.tar.bz2", "4.0"),
    # Other projects' files, and files that are no distribution this reads.
    ("foo_bar_baz-1.0-py3-none-any.whl", None),
    ("foo-bar-baz-1.0.tar.gz", None),
    ("foo_bar-1.0-py3-none.whl", None),
    ("foo_bar-1.0-py3.11.egg", None),
    ("foo-bar-1.0.win32.exe", None),
    ("foo-bar-latest.tar.gz", None),
])
def test_versions_from_filenames(filename, version):
    page = parse(html_page(f'<a href="{filename}">x</a><a href="foo-bar-0.1.tar.gz">x</a>'), "html", "Foo.Bar")
    assert page.files[0].version == version
    assert page.versions == ((version,) if version else ()) + ("0.1",)


STATUS_PAGES = [  # (status member or None, reason, expected status, active)
    (None, None, "active", True),
    ("active", None, "active", True),
    ("archived", "moved to demo2", "archived", False),
    ("quarantined", "malware report", "quarantined", False),
    ("deprecated", None, "deprecated", False),
    ("frozen-solid", None, "frozen-solid", False),
]


@pytest.mark.parametrize("kind", ["json", "html"])
@pytest.mark.parametrize("status, reason, shown, active", STATUS_PAGES)
def test_project_status(kind, status, reason, shown, active):
    if kind == "json":
        members = {} if status is None else {"project-status": {"status": status, **({"reason": reason} if reason else {})}}
        body = json_page([], **members)
    else:
        head = "" if status is None else f'<meta name="pypi:project-status" content="{status}">'
        if reason:
            head += f'<meta name="pypi:project-status-reason" content="{reason}">'
        body = html_page("", head)
    page = parse(body, kind)
    assert (page.status, page.status_reason, page.active) == (shown, reason, active)


def test_both_forms_give_the_same_record():
    members = dict(filename="demo-1.0-py3-none-any.whl", url="/f/demo-1.0-py3-none-any.whl",
                   hashes={"sha256": "aa"}, **{"requires-python": ">=3.8", "core-metadata": {"sha256": "bb"},
                                               "yanked": "why", "provenance": "/p/1", "gpg-sig": True})
    as_json = parse(json_page([members], tracks=["https://up.test/simple/demo/"]), "json")
    as_html = parse(html_page(
        '<a href="/f/demo-1.0-py3-none-any.whl#sha256=aa" data-requires-python="&gt;=3.8" '
        'data-core-metadata="sha256=bb" data-yanked="why" data-provenance="/p/1" data-gpg-sig="true">x</a>',
        '<meta name="pypi:repository-version" content="1.1">'
        '<meta name="pypi:tracks" content="https://up.test/simple/demo/">'), "html")
    assert as_json[:3] == as_html[:3]
    assert as_json.files == as_html.files
    assert (as_json.api_version, as_json.versions, as_json.tracks) == (as_html.api_version, as_html.versions,
                                                                        as_html.tracks)


@pytest.mark.parametrize("kind, body, accepted", [
    ("json", json_page([], meta={"api-version": "1.1"}), True),
    ("json", json_page([], meta={"api-version": "1.999"}), True),
    ("json", json_page([], meta={"api-version": "1.0", "_last-serial": 3}), True),
    ("json", b'{"files": []}', True),
    ("json", json_page([], meta={"api-version": "2.0"}), False),
    ("json", json_page([], meta={"api-version": "10.1"}), False),
    ("json", json_page([], meta={"api-version": "one"}), False),
    ("html", html_page("", '<meta name="pypi:repository-version" content="1.4">'), True),
    ("html", html_page("", '<meta name="pypi:repository-version" content="2.0">'), False),
])
def test_api_version(kind, body, accepted):
    if accepted:
        parse(body, kind)
    else:
        with pytest.raises(ValueError, match="API version"):
            parse(body, kind)


@pytest.mark.parametrize("body", [
    b"", b"[]", b'{"files": {}}', b'{"files": [1]}', b'{"files": [], }', b'{"files": []} x',
    b'{"versions": [1]}', b'{"meta": []}', b'{"project-status": "archived"}', b'{"name": "\xff"}',
    b'{"name": "a\x01"}', b'{"name": "\\x"}', b'{"size": 01}', b"[" * 100 + b"]" * 100,
    b'{"other": ' + b"[" * 100 + b"]" * 100 + b"}",
])
def test_broken_json_is_unusable(body):
    with pytest.raises(ValueError):
        parse(body, "json")


def test_json_members_nest_up_to_a_bound():
    deep = b'{"other": ' + b"[" * 60 + b"]" * 60 + b', "files": []}'
    assert parse(deep, "json").files == ()


def test_repr_masks_credentials():
    page = parse(html_page('<a href="demo-1.0.tar.gz">x</a>'), "html", url="https://user:s3cret@index.test/simple/demo/")
    assert page.files[0].url == "https://user:s3cret@index.test/simple/demo/demo-1.0.tar.gz"
    assert "s3cret" not in repr(page) and "s3cret" not in repr(page.files[0])
    assert "user:****@index.test" in repr(page.files[0])


def test_json_repeated_files_member_counts_last():
    body = (b'{"files": [{"url": "demo-1.0.tar.gz"}, {"url": "demo-1.1.tar.gz"}], "name": "demo",'
            b' "files": [{"url": "demo-2.0.tar.gz"}]}')
    page = parse(body, "json")
    assert ([f.filename for f in page.files], page.versions) == (["demo-2.0.tar.gz"], ("2.0",))


@pytest.mark.parametrize("kind, body, name", [
    ("json", json_page([], name="Demo_Project"), "Demo_Project"),
    ("json", b'{"files": []}', "demo-project"),
    ("html", html_page(""), "demo-project"),
])
def test_page_name(kind, body, name):
    assert parse(body, kind, project="Demo.Project").name == name


def test_records_pickle_and_compare():
    page = parse(SAMPLE_PAGES["json"], "json")
    again = pickle.loads(pickle.dumps(page))
    assert again == page and type(again) is type(page) and type(again.files[0]) is type(page.files[0])


@pytest.mark.parametrize("index_url, name, page_url", [
    ("https://i.test/simple", "Foo_Bar", "https://i.test/simple/foo-bar/"),
    ("https://i.test/simple///", "foo..bar", "https://i.test/simple/foo-bar/"),
    ("https://u:p@i.test/private/simple/", "Zope.Interface", "https://u:p@i.test/private/simple/zope-interface/"),
    ("https://i.test/simple", "caf\u00e9 x/y", "https://i.test/simple/caf%C3%A9%20x%2Fy/"),
])
def test_project_page_url(index_url, name, page_url):
    assert project_page_url(index_url, name) == page_url


@pytest.mark.parametrize("content_type, form", [
    ("text/html", "html"), ("Text/HTML; charset=utf-8", "html"), ("application/vnd.pypi.simple.v1+html", "html"),
    ("application/vnd.pypi.simple.v1+json", "json"), ("application/vnd.pypi.simple.latest+json", "json"),
    ("application/vnd.pypi.simple.v2+json", None), ("application/json", None), ("", None),
    ("application/vnd.pypi.simple.v1+xml", None),
])
def test_page_format(content_type, form):
    if form is None:
        with pytest.raises(ValueError):
            page_format(content_type)
    else:
        assert page_format(content_type) == form


@pytest.mark.parametrize("arguments, error", [
    ((b"{}", PAGE, "demo", "yaml"), ValueError),
    (("{}", PAGE, "demo", "json"), TypeError),
    ((bytearray(b"{}"), PAGE, "demo", "json"), TypeError),
    ((b"{}", None, "demo", "json"), TypeError),
    ((b"{}", PAGE, 3, "json"), TypeError),
])
def test_parser_arguments(arguments, error):
    body, url, project, kind = arguments
    with pytest.raises(error):
        parse_project_page(body, url, project, format=kind)


# -- properties ---------------------------------------------------------------------

@given(st.binary(max_size=2000), st.sampled_from(["json", "html"]))
def test_any_bytes_parse_or_are_refused(body, kind):
    try:
        page = parse(body, kind)
    except ValueError:
        return
    assert all(isinstance(f.url, str) for f in page.files)


def joined(tokens: list[str], max_size: int | None = None) -> st.SearchStrategy[str]:
    return st.lists(st.sampled_from(tokens), max_size=max_size).map("".join)


SAMPLE_PAGES = {
    "json": json_page([json_file(**{"upload-time": "2024-06-01T12:30:45.5Z", "size": 3, "yanked": "why \\u00e9",
                                    "core-metadata": {"sha256": "aa"}})], versions=["1.0"],
                      **{"project-status": {"status": "archived"}, "tracks": ["https://up.test/"]}),
    "html": html_page('<a href="../x/demo-1.0.tar.gz#sha256=ab" data-yanked="a &amp; b" data-core-metadata="true">'
                      "demo-1.0.tar.gz</a>", '<base href="/b/"><meta name="pypi:project-status" content="archived">'),
}


@given(st.sampled_from(sorted(SAMPLE_PAGES)), st.lists(st.tuples(st.integers(0, 400), st.integers(0, 3),
                                                                 st.binary(max_size=3)), max_size=4))
def test_damaged_pages_parse_or_are_refused(kind, damage):
    body = bytearray(SAMPLE_PAGES[kind])
    for at, cut, insert in damage:
        at %= len(body) + 1
        body[at:at + cut] = insert
    try:
        parse(bytes(body), kind)
    except ValueError:
        pass


HTMLISH = joined(list('<>/="\' abdehfr-&;#x0123!') + ["<a ", "href=", "<base ", "<!--", "-->", "&amp;",
                                                     "data-yanked", "</a>", "<script>", "</script"])


@given(HTMLISH)
def test_html_fragments_never_crash(text):
    parse(text.encode(), "html")


ENTITY_TEXT = joined(list("&#;xX0123456789abcdefAEgtlmpquo; \t") + [
    "&amp", "&lt;", "&notin;", "&not", "&#x1F600;", "&#128;", "&#0;", "&#xD800;", "&#99999999999;",
    "&CounterClockwiseContourIntegral;", "\u00e9", "\U0001F600"], max_size=40)


@given(ENTITY_TEXT)
def test_entities_decode_as_the_html_module_does(text):
    attribute = text.replace('"', "")
    file = only_file(html_page(f'<a href="demo-1.0.tar.gz" data-yanked="x{attribute}">x</a>'), "html")
    assert file.yanked_reason == html.unescape("x" + attribute)


# Empty segments and an empty query are left out: urljoin drops them, RFC 3986 keeps them.
SEGMENT = st.sampled_from(["a", "b", ".", "..", "c.whl", "%41"])


@given(st.lists(SEGMENT, max_size=6), st.booleans(), st.lists(SEGMENT, max_size=5),
       st.sampled_from(["", "?q=1"]))
def test_relative_links_resolve_as_urljoin_does(base_segments, rooted, segments, query):
    base = "https://index.test/" + "/".join(base_segments)
    reference = ("/" if rooted else "") + "/".join(segments) + query
    page = parse(html_page(f'<a href="{reference}#sha256=ab">x</a>'), "html", url=base)
    assert page.files[0].url == urljoin(base, reference)


VERSIONISH = joined(list("0123456789.-_+!vV") + ["a", "b", "rc", "c", "alpha", "beta", "pre", "preview", "post",
                                                  "rev", "r", "dev", "local", "x"], max_size=14).filter(bool)


def valid(text: str) -> bool:
    try:
        Version(text)
    except InvalidVersion:
        return False
    return True


@given(VERSIONISH)
def test_filename_versions_are_what_packaging_accepts(version):
    page = parse(html_page(f'<a href="demo-{version}.tar.gz">x</a>'), "html")
    assert page.files[0].version == (version if valid(version) else None)


JSON_TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
JSON_FILES = st.lists(st.fixed_dictionaries({
    "filename": JSON_TEXT.filter(bool), "url": JSON_TEXT.map(lambda t: "https://f.test/" + t.replace("#", "")),
    "hashes": st.dictionaries(JSON_TEXT, JSON_TEXT, max_size=3),
    "yanked": st.one_of(st.booleans(), JSON_TEXT), "requires-python": st.one_of(st.none(), JSON_TEXT),
}), max_size=5)


@given(JSON_FILES, st.booleans())
def test_json_texts_read_as_the_json_module_writes_them(files, ascii_only):
    body = json.dumps({"meta": {"api-version": "1.0"}, "files": files}, ensure_ascii=ascii_only).encode()
    expected = [(f["filename"], f["hashes"], f["yanked"] is True or isinstance(f["yanked"], str),
                 f["yanked"] if isinstance(f["yanked"], str) and f["yanked"] else None,
                 f["requires-python"] or None) for f in files]
    got = [(f.filename, f.hashes, f.yanked, f.yanked_reason, f.requires_python) for f in parse(body, "json").files]
    assert got == expected
