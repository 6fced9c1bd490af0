"""The graph's outputs, each read back: the text tree, JSON loaded, dot by
its grammar, Mermaid line by line; the depth cut and the reverse paths."""

from __future__ import annotations

import json
import re

import pytest
from graph_support import LINUX, WINDOWS, MemoryIndex, draw, rel

from quorvel_master.graph import render

INDEX = {
    "web-app": [rel("1.0", "Jinja2>=3", "werkzeug", 'colorama; os_name == "nt"', "tool")],
    "jinja2": [rel("3.1", "markupsafe>=2")],
    "werkzeug": [rel("3.0", "MarkupSafe>=2.1", "web-app")],
    "markupsafe": ["2.1"], "colorama": ["0.4"],
    "tool": [rel("1.0", "absent>=2", "werkzeug<3")],
    "absent": ["1.0"],
}


@pytest.fixture(scope="module")
def graph():
    return draw(MemoryIndex(INDEX), ["Web.App"], targets=(LINUX, WINDOWS))


TEXT = """\
web-app==1.0  (Web.App)
  colorama==0.4  (colorama; os_name == "nt")  [on 3.11,win_amd64]
  jinja2==3.1  (Jinja2>=3)
    markupsafe==2.1  (markupsafe>=2)
  tool==1.0  (tool)
    absent  (absent>=2)  (conflict, see below)
    werkzeug  (werkzeug<3)  (conflict, see below)
      markupsafe==2.1  (MarkupSafe>=2.1)
      web-app==1.0  (web-app)  (cycle)
  werkzeug  (werkzeug)  (conflict, see below)  (see above)

conflicts:
  absent: no release satisfies every specifier
    tool==1.0: absent>=2
  werkzeug: no release satisfies every specifier
    tool==1.0: werkzeug<3
    web-app==1.0: werkzeug
"""


def test_text(graph):
    assert render(graph) == TEXT


def test_text_depth_and_seen_subtrees():
    index = MemoryIndex({"a": [rel("1", "b", "c")], "b": [rel("1", "d")], "c": [rel("1", "d")],
                         "d": [rel("1", "e")], "e": ["1"]})
    graph = draw(index, ["a"])
    assert render(graph) == ("a==1  (a)\n  b==1  (b)\n    d==1  (d)\n      e==1  (e)\n"
                             "  c==1  (c)\n    d==1  (d)  (see above)\n")
    assert render(graph, depth=1) == "a==1  (a)\n  b==1  (b)\n  c==1  (c)\n"
    assert render(graph, depth=0) == "a==1  (a)\n"
    assert [n["id"] for n in json.loads(render(graph, "json", depth=1))["nodes"]] == ["a==1", "b==1", "c==1"]
    assert render(graph, reverse="E") == ("e==1\n  d==1  (e)\n    b==1  (d)\n      a==1  (b)  <- requested: a\n"
                                          "    c==1  (d)\n      a==1  (c)  <- requested: a\n")
    reverse = json.loads(render(graph, "json", reverse="b"))
    assert [n["id"] for n in reverse["nodes"]] == ["a==1", "b==1"]
    assert render(graph, reverse="nothing") == "nothing is not in the graph\n"


def test_json(graph):
    data = json.loads(render(graph, "json"))
    assert list(data) == ["roots", "targets", "nodes", "edges", "conflicts", "skipped", "settled", "rounds"]
    assert [t["label"] for t in data["targets"]] == [LINUX, WINDOWS]
    assert data["targets"][1]["environment"]["sys_platform"] == "win32"
    ids = [n["id"] for n in data["nodes"]]
    assert ids == ["absent", "colorama==0.4", "jinja2==3.1", "markupsafe==2.1", "tool==1.0", "web-app==1.0",
                   "werkzeug"]
    assert data["roots"] == [{"to": "web-app==1.0", "requirement": "Web.App", "extras": [], "marker": None,
                              "specifier": "", "targets": [LINUX, WINDOWS]}]
    for node in data["nodes"]:
        assert node["name"] == re.sub(r"[-_.]+", "-", node["name"]).lower()
        assert node["index"] == "https://user:****@index.example/simple"
    assert {(e["from"], e["to"]) for e in data["edges"]} <= {(a, b) for a in ids for b in ids}
    colorama = next(e for e in data["edges"] if e["to"] == "colorama==0.4")
    assert colorama == {"from": "web-app==1.0", "to": "colorama==0.4", "requirement": 'colorama; os_name == "nt"',
                        "extras": [], "marker": 'os_name == "nt"', "specifier": "", "targets": [WINDOWS],
                        "cycle": False}
    assert [(c["node"], [e["from"] for e in c["edges"]]) for c in data["conflicts"]] == [
        ("absent", ["tool==1.0"]), ("werkzeug", ["tool==1.0", "web-app==1.0"])]
    assert data["settled"] is True


def test_json_cycle_and_skipped():
    index = MemoryIndex({"a": [rel("1", "b", "c @ https://files.example/c.whl")], "b": [rel("1", "a")]})
    data = json.loads(render(draw(index, ["a"]), "json"))
    assert [(e["from"], e["to"], e["cycle"]) for e in data["edges"]] == [("a==1", "b==1", False),
                                                                          ("b==1", "a==1", True)]
    assert data["skipped"] == [{"from": "a==1", "requirement": "c @ https://files.example/c.whl",
                                "reason": "a direct URL reference, not looked up", "targets": [LINUX]}]


_DOT_TOKEN = re.compile(r'\s*(?:(->|[{}\[\];,=])|"((?:[^"\\]|\\.)*)"|([A-Za-z_][A-Za-z_0-9.]*|-?\d+(?:\.\d+)?))')


def _dot_tokens(text):
    pos, out = 0, []
    while text[pos:].strip():
        m = _DOT_TOKEN.match(text, pos)
        assert m, f"not dot at {text[pos:pos + 30]!r}"
        punct, quoted, bare = m.groups()
        out.append(("p", punct) if punct else ("id", re.sub(r'\\(.)', r'\1', quoted) if quoted is not None else bare))
        pos = m.end()
    return out


def parse_dot(text):
    """The subset of the dot grammar a digraph of statements uses: returns
    its nodes and edges, each with its attributes; fails on anything else."""
    toks = _dot_tokens(text)
    i = 0

    def take(kind, value=None):
        nonlocal i
        assert toks[i][0] == kind and (value is None or toks[i][1] == value), (toks[i], kind, value)
        i += 1
        return toks[i - 1][1]

    def attributes():
        nonlocal i
        out = {}
        if toks[i] == ("p", "["):
            take("p", "[")
            while toks[i] != ("p", "]"):
                key = take("id")
                take("p", "=")
                out[key] = take("id")
                if toks[i] in (("p", ","), ("p", ";")):
                    i += 1
            take("p", "]")
        return out

    assert take("id") == "digraph"
    if toks[i][0] == "id":
        i += 1
    take("p", "{")
    nodes, edges = {}, []
    while toks[i] != ("p", "}"):
        first = take("id")
        chain = [first]
        while toks[i] == ("p", "->"):
            take("p", "->")
            chain.append(take("id"))
        attrs = attributes()
        if len(chain) > 1:
            edges += [(a, b, attrs) for a, b in zip(chain, chain[1:])]
        elif first not in ("node", "edge", "graph"):
            nodes[first] = attrs
        take("p", ";")
    take("p", "}")
    assert i == len(toks)
    return nodes, edges


def test_dot(graph):
    nodes, edges = parse_dot(render(graph, "dot"))
    assert list(nodes) == [n.id for n in graph.nodes]
    assert nodes["web-app==1.0"] == {"penwidth": "2"}
    assert nodes["werkzeug"]["color"] == "red"
    assert [(a, b, attrs["label"]) for a, b, attrs in edges] == [
        (e.source, e.to, e.requirement + (" [on 3.11,win_amd64]" if e.targets == (WINDOWS,) else ""))
        for e in graph.edges if e.source is not None]


def test_dot_cycle_dashed():
    nodes, edges = parse_dot(render(draw(MemoryIndex({"a": [rel("1", "b")], "b": [rel("1", "a")]}), ["a"]), "dot"))
    assert [(a, b, attrs.get("style")) for a, b, attrs in edges] == [("a==1", "b==1", None), ("b==1", "a==1", "dashed")]


_MERMAID = [
    ("node", re.compile(r'  (n\d+)\["([^"]*)"\]')),
    ("edge", re.compile(r'  (n\d+) (-->|-\.->)\|"([^"]*)"\| (n\d+)')),
    ("class", re.compile(r"  class (n\d+(?:,n\d+)*) (root|trouble)")),
    ("classDef", re.compile(r"  classDef (root|trouble) [^\n]+")),
]


def _unescape(text):
    return re.sub(r"#(\d+);", lambda m: chr(int(m[1])), text)


def test_mermaid(graph):
    lines = render(graph, "mermaid").splitlines()
    assert lines[0] == "flowchart TD"
    names, edges, classes = {}, [], {}
    for line in lines[1:]:
        kind, m = next((k, m) for k, r in _MERMAID if (m := r.fullmatch(line)))
        if kind == "node":
            names[m[1]] = _unescape(m[2])
        elif kind == "edge":
            edges.append((names[m[1]], _unescape(m[3]), names[m[4]]))
        elif kind == "class":
            classes[m[2]] = [names[n] for n in m[1].split(",")]
    assert list(names.values()) == [n.id for n in graph.nodes]
    assert ("web-app==1.0", 'colorama; os_name == "nt" [on 3.11,win_amd64]', "colorama==0.4") in edges
    assert len(edges) == sum(e.source is not None for e in graph.edges)
    assert classes == {"root": ["web-app==1.0"], "trouble": ["absent", "werkzeug"]}


@pytest.mark.parametrize("format", ["text", "json", "dot", "mermaid"])
def test_same_graph_same_output(format):
    outputs = {render(draw(MemoryIndex(INDEX, seed=seed), ["Web.App"], targets=(LINUX, WINDOWS)), format)
               for seed in range(4)}
    assert len(outputs) == 1
