"""The network libraries' own log records with the host's root logger at
DEBUG: a layer in use masks every credential in them, on both roads, and
gives the records their own texts back when it is closed or uninstalled."""

from __future__ import annotations

import asyncio
import logging
import string

import pytest

from network_support import Origin, settings_for
from quorvel_master.network import Network
from quorvel_master.network import logmask

# The whole user-info alphabet (unreserved, sub-delims, ':' and escapes),
# between two markers that no other text holds.
HEAD, TAIL = "Qz", "Jx"
PASSWORD = HEAD + string.ascii_letters + string.digits + "-._~!$&'()*+,;=:%40%2F%25" + TAIL
ROADS = ["json", "finder"]


@pytest.fixture(autouse=True)
def restore_finder(m, monkeypatch):
    monkeypatch.setattr(m, "PackageFinder", m.PackageFinder)


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)

    def texts(self):
        # What any handler could show: the message, and the exception and stack texts.
        formatter = logging.Formatter("%(name)s %(message)s")
        return [formatter.format(r) for r in self.records]


@pytest.fixture
def root_at_debug():
    root = logging.getLogger()
    handler = Records()
    level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(level)


@pytest.fixture
def origin():
    with Origin() as server:
        server.project("demo", ["1.0"])
        yield server


def secret_settings(origin, road):
    base = origin.url.replace("http://", f"http://alice:{PASSWORD}@")
    return settings_for(base + "/simple", base + "/pypi/{package_name}/{version}/json" if road == "json" else None)


async def ask(network, settings, *, close=True):
    client = network.client(settings)
    try:
        # The wheel's link carries no credentials: the finder library looks
        # up its index URL for them, and logs it.
        await client.get_dependencies("demo", "1.0")
        return await client.get_versions("demo")
    finally:
        if close:
            await client.close()


@pytest.mark.parametrize("road", ROADS)
def test_no_record_shows_the_password(origin, road, root_at_debug):
    network = Network(retries=0)
    assert asyncio.run(ask(network, secret_settings(origin, road))) == ["1.0"]
    texts = root_at_debug.texts()
    leaked = [t for t in texts if HEAD in t or TAIL in t]
    assert not leaked, leaked
    libraries = {r.name.partition(".")[0] for r in root_at_debug.records}
    if road == "finder":
        # The line that showed the password before, now masked.
        assert any(t.startswith("unearth") and "Found index url http://alice:****@127.0.0.1" in t for t in texts), texts
        assert "httpcore2" in libraries or "httpcore" in libraries
    else:
        # aiohttp logs nothing of a client's requests: only that nothing leaks.
        assert texts


@pytest.mark.parametrize("how", ["close", "uninstall"])
def test_the_records_are_given_back_when_the_layer_ends(origin, root_at_debug, m, how):
    original = logging.getLogRecordFactory()
    network = Network(retries=0)
    other = Network(retries=0)
    assert logging.getLogRecordFactory() is not original and logmask.held()

    async def go():
        await ask(network, secret_settings(origin, "finder"), close=False)
        await other.close()  # another layer's end does not end this one's masking
        logging.getLogger("unearth.test").debug("held %s", f"http://alice:{PASSWORD}@h/")
        if how == "close":
            await network.close()
        else:
            network.uninstall()
            await other.close()
        logging.getLogger("unearth.test").debug("given back %s", f"http://alice:{PASSWORD}@h/")
        if how == "uninstall":
            await network.close()

    asyncio.run(go())
    texts = root_at_debug.texts()
    assert "unearth.test held http://alice:****@h/" in texts
    assert f"unearth.test given back http://alice:{PASSWORD}@h/" in texts
    assert logging.getLogRecordFactory() is original and not logmask.held()
    # A closed layer is used again: its next request masks again.
    assert asyncio.run(ask(network, secret_settings(origin, "finder"))) == ["1.0"]
    assert logging.getLogRecordFactory() is original


@pytest.mark.parametrize("record, shown", [
    (("unearth.x", "u %s", ("http://a:%s@h/" % PASSWORD,)), "u http://a:****@h/"),
    (("httpx2", "%d %s", (3, "//a:%s@h" % PASSWORD)), "3 //a:****@h"),
    # Arguments that do not fit the format: logging's own report shows them, masked.
    (("aiohttp.client", "%d", ("http://a:%s@h/" % PASSWORD,)), '%d ("http://a:****@h/",)'),
    # Another library's record is left as it is.
    (("myapp", "%s", ("http://a:b@h/",)), "http://a:b@h/"),
])
def test_the_factory_masks_library_records_only(record, shown):
    name, msg, args = record
    token = object()
    logmask.hold(token)
    try:
        made = logging.getLogRecordFactory()(name, logging.DEBUG, __file__, 1, msg, args, None)
    finally:
        logmask.release(token)
    assert made.getMessage() == shown


def test_an_exception_text_is_masked(root_at_debug):
    token = object()
    logmask.hold(token)
    try:
        try:
            raise OSError(f"cannot reach http://alice:{PASSWORD}@h/simple")
        except OSError:
            logging.getLogger("httpcore2.connection").debug("failed", exc_info=True)
    finally:
        logmask.release(token)
    (text,) = [t for t in root_at_debug.texts() if t.startswith("httpcore2.connection")]
    assert "OSError: cannot reach http://alice:****@h/simple" in text and HEAD not in text
