"""An index held in memory for the dependency graph's tests: project pages
and requirements made from a small table, with every call counted."""

from __future__ import annotations

import asyncio
import dataclasses as dc
import random
from collections import Counter
from datetime import datetime, timezone

from quorvel_master.graph import File, Options, Project, SourceError, build_graph, parse_targets

LINUX = "3.12,manylinux_2_28_x86_64"
WINDOWS = "3.11,win_amd64"
MAC = "3.12,macosx_14_0_arm64"
INDEX = "https://user:hunter2@index.example/simple"
JANUARY = datetime(2024, 1, 1, tzinfo=timezone.utc)


@dc.dataclass
class Rel:
    version: str
    requires: list[str] | None = dc.field(default_factory=list)   # None: unknown
    wheels: tuple[str, ...] = ("py3-none-any",)
    sdist: bool = False
    yanked: bool = False
    python: str | None = None
    uploaded: datetime | None = JANUARY
    host: str = "files.example"


def rel(version: str, *requires: str, **kw) -> Rel:
    return Rel(version, list(requires), **kw)


class MemoryIndex:
    """Both sources at once. ``broken`` names raise SourceError; ``seed``
    lets each call yield to the loop a random number of times, so reads end
    in another order."""

    def __init__(self, projects: dict[str, list[Rel | str]], *, broken=(), seed: int | None = None) -> None:
        self.releases = {name: [r if isinstance(r, Rel) else rel(r) for r in rels] for name, rels in projects.items()}
        self.broken = set(broken)
        self.rng = None if seed is None else random.Random(seed)
        self.page_calls: Counter[str] = Counter()
        self.file_calls: Counter[str] = Counter()
        self.running: Counter[str] = Counter()
        self.peak: Counter[str] = Counter()
        # reads from these hosts wait until gate_at of them run at once
        self.gated: set[str] = set()
        self.gate = asyncio.Event()
        self.gate_at = 0

    def files(self, name: str) -> list[File]:
        out = []
        for r in self.releases[name]:
            names = [f"{name.replace('-', '_')}-{r.version}-{tag}.whl" for tag in r.wheels]
            names += [f"{name}-{r.version}.tar.gz"] if r.sdist else []
            out += [File(f, f"https://{r.host}/{f}", {"sha256": "0" * 64}, r.python, r.yanked,
                         "broken" if r.yanked else None, r.uploaded) for f in names]
        return out

    async def _turns(self) -> None:
        for _ in range(self.rng.randrange(6) if self.rng else 1):
            await asyncio.sleep(0)

    async def project(self, name: str):
        self.page_calls[name] += 1
        await self._turns()
        if name in self.broken:
            raise SourceError(f"HTTP 503 from {INDEX}/{name}/")
        if name not in self.releases:
            return None
        return Project(name, INDEX, self.files(name))

    async def requirements(self, project, file):
        self.file_calls[file.url] += 1
        host = file.url.split("/")[2]
        self.running[host] += 1
        self.peak[host] = max(self.peak[host], self.running[host])
        self.peak["(all)"] = max(self.peak["(all)"], sum(v for k, v in self.running.items()))
        try:
            if host in self.gated:
                if sum(self.running[h] for h in self.gated) >= self.gate_at:
                    self.gate.set()
                await asyncio.wait_for(self.gate.wait(), 30)
            await self._turns()
        finally:
            self.running[host] -= 1
        sdist = file.filename.endswith(".tar.gz")
        version = file.filename.removesuffix(".tar.gz").rsplit("-", 1)[1] if sdist else file.filename.split("-")[1]
        found = next(r for r in self.releases[project.name] if r.version == version)
        return None if found.requires is None else list(found.requires)


def draw(index: MemoryIndex, roots, targets=(LINUX,), **options):
    """The graph of *roots* from *index*, on a fresh loop."""
    opts = Options(targets=parse_targets(list(targets)), **options)
    return asyncio.run(build_graph(list(roots), index, index, opts))


def chosen(graph, target: str = LINUX) -> dict[str, str]:
    """Project: version (or its status when it has none) on one target."""
    return {n.name: n.version or n.status for n in graph.nodes if target in n.targets}
