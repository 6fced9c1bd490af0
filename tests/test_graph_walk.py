"""The walk: markers per target, extras, cycles, what is not followed, and the
reads behind it (once each, all at once, bounded per host, order-proof)."""

from __future__ import annotations

import asyncio

import pytest
from graph_support import INDEX, LINUX, MAC, WINDOWS, MemoryIndex, Rel, chosen, draw, rel

from quorvel_master.graph import GraphInputError, Options, SourceError, build_graph, parse_targets, render

MATRIX = {
    "app": [rel("1.0", "winonly; sys_platform == 'win32'", "tomli; python_version < '3.12'", "native",
                "appnope; platform_system == 'Darwin' and platform_machine == 'arm64'", "shared[fast]")],
    "winonly": ["1.0"], "tomli": ["2.0"], "appnope": ["0.1"],
    "native": [rel("1.0", "shared", wheels=(), sdist=True),
               rel("2.0", "shared<2; sys_platform == 'linux'", "shared",
                   wheels=("cp312-cp312-manylinux_2_17_x86_64", "cp311-cp311-win_amd64"))],
    "shared": [rel("1.0", "speedups; extra == 'fast'"), rel("2.0", "speedups; extra == 'fast'")],
    "speedups": ["1.0"],
}


@pytest.mark.parametrize("target, expected", [
    (LINUX, {"app": "1.0", "native": "2.0", "shared": "1.0", "speedups": "1.0"}),
    (WINDOWS, {"app": "1.0", "native": "2.0", "shared": "2.0", "speedups": "1.0", "winonly": "1.0", "tomli": "2.0"}),
    (MAC, {"app": "1.0", "native": "1.0", "shared": "2.0", "speedups": "1.0", "appnope": "0.1"}),
])
def test_markers_per_target(target, expected):
    index = MemoryIndex(MATRIX)
    graph = draw(index, ["app"], targets=(LINUX, WINDOWS, MAC))
    assert chosen(graph, target) == expected
    # one page per project, one read per file, for the three targets together
    assert max(index.page_calls.values()) == 1 and max(index.file_calls.values()) == 1


@pytest.mark.parametrize("source, to, requirement, targets", [
    ("app==1.0", "winonly==1.0", "winonly; sys_platform == 'win32'", (WINDOWS,)),
    ("app==1.0", "native==2.0", "native", (LINUX, WINDOWS)),
    ("app==1.0", "native==1.0", "native", (MAC,)),
    ("native==2.0", "shared==1.0", "shared<2; sys_platform == 'linux'", (LINUX,)),
    ("native==2.0", "shared==1.0", "shared", (LINUX,)),
    ("native==2.0", "shared==2.0", "shared", (WINDOWS,)),
    ("app==1.0", "shared==2.0", "shared[fast]", (WINDOWS, MAC)),
    ("shared==2.0", "speedups==1.0", "speedups; extra == 'fast'", (WINDOWS, MAC)),
])
def test_edges_say_their_targets(source, to, requirement, targets):
    graph = draw(MemoryIndex(MATRIX), ["app"], targets=(LINUX, WINDOWS, MAC))
    found = [e.targets for e in graph.edges if (e.source, e.to, e.requirement) == (source, to, requirement)]
    assert found == [targets]


EXTRAS = {
    "web": [rel("1.0", "base", "aio>=1; extra == 'async'", "docs; extra == 'docs'")],
    "aio": [rel("1.0", "base[Fast_Json]")],
    "base": [rel("1.0", "orjson; extra == 'fast-json'", "ujson; extra == 'other'")],
    "orjson": ["3.0"], "docs": ["1.0"], "ujson": ["5.0"],
}


@pytest.mark.parametrize("roots, expected, base_extras", [
    (["web"], {"web": "1.0", "base": "1.0"}, ()),
    (["web[async]"], {"web": "1.0", "base": "1.0", "aio": "1.0", "orjson": "3.0"}, ("fast-json",)),
    (["web[async,docs]"], {"web": "1.0", "base": "1.0", "aio": "1.0", "orjson": "3.0", "docs": "1.0"}, ("fast-json",)),
    (["base[other]", "web[async]"], {"web": "1.0", "base": "1.0", "aio": "1.0", "orjson": "3.0", "ujson": "5.0"},
     ("fast-json", "other")),
])
def test_extras_followed_along_edges(roots, expected, base_extras):
    graph = draw(MemoryIndex(EXTRAS), roots)
    assert chosen(graph) == expected
    assert graph.by_id["base==1.0"].extras == base_extras


def test_cycle_ends():
    index = MemoryIndex({"a": [rel("1.0", "b")], "b": [rel("1.0", "c")], "c": [rel("1.0", "a", "b")]})
    graph = draw(index, ["a"])
    assert chosen(graph) == {"a": "1.0", "b": "1.0", "c": "1.0"}
    assert {(e.source, e.to) for e in graph.back_edges} == {("c==1.0", "a==1.0"), ("c==1.0", "b==1.0")}
    assert render(graph) == ("a==1.0  (a)\n"
                             "  b==1.0  (b)\n"
                             "    c==1.0  (c)\n"
                             "      a==1.0  (a)  (cycle)\n"
                             "      b==1.0  (b)  (cycle)\n")


def test_unknown_and_not_followed():
    index = MemoryIndex({
        "a": [rel("1.0", "b", "u", "x @ https://user:hunter2@files.example/x.whl", "not a requirement!",
                  "y; os_name == 'nt' and python_version > 'three'")],
        "b": [Rel("1.0", requires=None)], "u": [Rel("1.0", requires=None)],
    })
    graph = draw(index, ["a"])
    assert chosen(graph) == {"a": "1.0", "b": "1.0", "u": "1.0"}
    assert [n.requirements_known for n in graph.nodes] == [True, False, False]
    assert index.page_calls.keys() == {"a", "b", "u"}       # nothing below an unknown node is asked
    skipped = {s.requirement: s.reason for s in graph.skipped}
    assert skipped["x @ https://user:****@files.example/x.whl"] == "a direct URL reference, not looked up"
    assert skipped["not a requirement!"].startswith("does not parse")
    assert "hunter2" not in render(graph, "json") + render(graph)


@pytest.mark.parametrize("fail_closed", [False, True])
def test_unreadable_index(fail_closed):
    index = MemoryIndex({"a": [rel("1.0", "b", "c")], "c": ["1.0"]}, broken={"b"})
    if fail_closed:
        with pytest.raises(SourceError, match="HTTP 503"):
            draw(index, ["a"], fail_closed=True)
        return
    graph = draw(index, ["a"])
    assert chosen(graph) == {"a": "1.0", "b": "unreadable", "c": "1.0"}
    assert graph.by_id["b"].detail == f"HTTP 503 from {INDEX.replace('hunter2', '****')}/b/"


@pytest.mark.parametrize("roots", [[], ["x @ https://files.example/x.whl"], ["not valid!"]])
def test_bad_roots_before_any_read(roots):
    index = MemoryIndex({})
    with pytest.raises(GraphInputError):
        draw(index, roots)
    assert not index.page_calls


WIDE = {"root": [rel("1.0", *[f"p{i}" for i in range(8)])],
        **{f"p{i}": [rel("1.0", host=f"h{i % 2}.example")] for i in range(8)}}


def test_reads_start_together_bounded_per_host():
    # Each file read waits until four run at once: two per host, both hosts.
    index = MemoryIndex(WIDE)
    index.gated, index.gate_at = {"h0.example", "h1.example"}, 4
    progress = []
    graph = draw(index, ["root"], per_host=2, progress=lambda done, running: progress.append((done, running)))
    assert len(graph.nodes) == 9
    assert (index.peak["h0.example"], index.peak["h1.example"]) == (2, 2)
    assert progress[-1] == (18, 0) and [d for d, _ in progress] == sorted(d for d, _ in progress)


def test_pages_asked_at_once():
    # Three pages that only answer once all three were asked.
    index = MemoryIndex({"r": [rel("1.0", "a", "b", "c")], "a": ["1"], "b": ["1"], "c": ["1"]})
    arrived, asked = asyncio.Event(), set()
    plain = index.project

    async def project(name):
        if name in "abc":
            asked.add(name)
            if len(asked) == 3:
                arrived.set()
            await asyncio.wait_for(arrived.wait(), 30)
        return await plain(name)

    index.project = project
    assert chosen(draw(index, ["r"])) == {"r": "1.0", "a": "1", "b": "1", "c": "1"}


TANGLE = {
    "a": [rel("1.0", "b", "c[x]"), rel("2.0", "b>=2", "c", "d<2")],
    "b": [rel("1.0", "d"), rel("2.0", "d", "e; python_version >= '3.12'"), rel("3.0", "a<2")],
    "c": [rel("1.0", "d>=2; extra == 'x'", "f"), rel("2.0", "e<1", "f")],
    "d": ["1.0", "2.0", rel("3.0", yanked=True)],
    "e": ["0.5", "1.0"], "f": [rel("1.0", "a")],
    # g 2 asks x<2 until h's edge moves g to 1: x stays at 1.9 only if the
    # edge was seen, which a partial round sees or not by the order of reads
    "g": [rel("1.0", "x"), rel("2.0", "x<2")], "h": [rel("1.0", "g<2")], "x": ["1.0", "1.9", "3.0"],
}


def test_same_graph_whatever_order_reads_end():
    outputs = set()
    for seed in range(12):
        index = MemoryIndex(TANGLE, seed=seed)
        graph = draw(index, ["a", "c", "g", "h"], targets=(LINUX, WINDOWS))
        outputs.add(render(graph, "json"))
        assert chosen(graph)["x"] == "1.9"
        assert max(index.page_calls.values()) == 1 and max(index.file_calls.values()) == 1
    assert len(outputs) == 1


def test_cancelled_run_cancels_its_reads():
    index = MemoryIndex({"r": [rel("1.0", "slow", "fast")], "fast": ["1.0"]})
    asked, ended = asyncio.Event(), []
    plain = index.project

    async def project(name):
        if name != "slow":
            return await plain(name)
        asked.set()
        try:
            await asyncio.Event().wait()
        finally:
            ended.append(name)

    index.project = project

    async def main():
        run = asyncio.ensure_future(build_graph(["r"], index, index, Options(targets=parse_targets([LINUX]))))
        await asyncio.wait_for(asked.wait(), 30)
        run.cancel()
        done, _ = await asyncio.wait({run}, timeout=30)
        assert run in done and run.cancelled()
        assert ended == ["slow"]

    asyncio.run(main())


def test_projects_beyond_the_cap_left_out():
    index = MemoryIndex({f"p{i}": [rel("1.0", f"p{i + 1}")] for i in range(50)})
    graph = draw(index, ["p0"], max_projects=3)
    assert chosen(graph) == {"p0": "1.0", "p1": "1.0", "p2": "1.0", "p3": "left-out"}
    assert set(index.page_calls) == {"p0", "p1", "p2"}
