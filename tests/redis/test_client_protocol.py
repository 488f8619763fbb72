"""RESP reader, request encoder and URL parser, without a server."""
import pytest

from quorvane import _redis_testing as rt

from quorvane.storage import pelloran  # noqa: E402

Redis = pelloran.Redis

STREAM = (
    b"+OK\r\n"
    b"$6\r\nh\xc3\xa9llo\r\n"
    b":-42\r\n"
    b"$-1\r\n"
    b"*3\r\n:1\r\n$3\r\nabc\r\n*2\r\n$0\r\n\r\n*-1\r\n"
    b"-NOSCRIPT No matching script\r\n"
    b"-ERR wrong\r\n"
    b"*0\r\n"
)


def check(replies):
    assert replies[:5] == ["OK", "héllo", -42, None, [1, "abc", ["", None]]]
    assert isinstance(replies[5], Redis.NoScriptError) and str(replies[5]) == "NOSCRIPT No matching script"
    assert type(replies[6]) is Redis.ResponseError and str(replies[6]) == "ERR wrong"
    assert replies[7] == []
    assert len(replies) == 8


def test_reader_whole_stream():
    check(rt.read_replies([STREAM]))


@pytest.mark.parametrize("cut", range(1, len(STREAM)))
def test_reader_split_at_every_offset(cut):
    check(rt.read_replies([STREAM[:cut], STREAM[cut:]]))


def test_reader_byte_by_byte():
    check(rt.read_replies([STREAM[i:i + 1] for i in range(len(STREAM))]))


def test_reader_invalid_utf8_becomes_unicode_error_for_that_reply_only():
    replies = rt.read_replies([b"*2\r\n$2\r\n\xff\xfe\r\n:1\r\n", b"$2\r\nok\r\n"])
    assert isinstance(replies[0], UnicodeDecodeError)
    assert replies[1] == "ok"



@pytest.mark.parametrize("reply, password, shown, position", [
    # the password before or after the byte that is not UTF-8: the position is of what is kept
    (b"k3y-pass \xff", b"k3y-pass", b"*** \xff", (4, 5, "invalid start byte")),
    (b"\xfe k3y-pass", b"k3y-pass", b"\xfe ***", (0, 1, "invalid start byte")),
    # every byte that is not UTF-8 inside the password: the whole text kept
    (b"[k3y\xffpass]", b"k3y\xffpass", b"[***]", (0, 5, "not UTF-8 inside a hidden secret")),
    # no password in the reply, or none registered: the failure as decoding found it
    (b"a\xff", b"k3y-pass", b"a\xff", (1, 2, "invalid start byte")),
    (b"k3y-pass \xff", None, b"k3y-pass \xff", (9, 10, "invalid start byte")),
], ids=["before", "after", "inside", "absent", "none-registered"])
def test_reader_a_reply_that_is_not_utf8_holds_its_text_without_the_password(reply, password, shown, position):
    [error] = rt.read_replies([b"$%d\r\n%s\r\n" % (len(reply), reply)], password=password)
    assert isinstance(error, UnicodeDecodeError)
    assert error.object == shown and error.args[1] == shown
    assert (error.start, error.end, error.reason) == position

def test_reader_protocol_error_raises_connection_error():
    with pytest.raises(Redis.ConnectionError, match="Protocol error"):
        rt.read_replies([b"?what\r\n"])


def test_encoder():
    assert rt.encode("SET", "k", "é", 5, 1.5, b"\x00") == (
        b"*6\r\n$3\r\nSET\r\n$1\r\nk\r\n$2\r\n\xc3\xa9\r\n$1\r\n5\r\n$3\r\n1.5\r\n$1\r\n\x00\r\n")


@pytest.mark.parametrize(
    "url, expected",
    [
        ("redis://localhost", dict(host="localhost", port=6379, db=0, password=None, username=None)),
        ("redis://h:6380/2", dict(host="h", port=6380, db=2)),
        ("redis://:p%40ss@h/1", dict(password="p@ss", username=None, db=1)),
        ("redis://user:pw@h:1?db=5", dict(username="user", password="pw", db=5, port=1)),
        ("redis://[::1]:7000/0", dict(host="::1", port=7000, describe="[::1]:7000")),
        ("redis://", dict(host="localhost")),
        ("unix:///tmp/r.sock?db=3", dict(unix=True, path="/tmp/r.sock", db=3, describe="unix:/tmp/r.sock")),
        ("unix://:pw@/tmp/r.sock", dict(unix=True, path="/tmp/r.sock", password="pw")),
        ("unix:///tmp/r.sock?password=x&db=1", dict(password="x", db=1)),
    ],
)
def test_url_parsing(url, expected):
    parsed = rt.parse_url(url)
    for key, value in expected.items():
        assert parsed[key] == value, key
    assert "pw" not in parsed["describe"]


@pytest.mark.parametrize("url", ["redis://h/-1", "redis://h/abc", "redis://h:0", "redis://h:70000",
                                 "redis://[::1", "unix://host/path", "ftp://h"])
def test_bad_urls(url):
    with pytest.raises(ValueError):
        rt.parse_url(url)


@pytest.mark.parametrize("header", [b"*50000000\r\n", b"*2\r\n:7\r\n*50000000\r\n"])
def test_reader_commits_no_memory_for_elements_not_received(header):
    import tracemalloc

    tracemalloc.start()
    try:
        assert rt.read_replies([header + b":1\r\n:2\r\n"]) == []  # still waiting for the rest
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 5_000_000


def test_reader_large_array_in_pieces():
    n = 100_000
    body = b"".join(b":%d\r\n" % i for i in range(n))
    stream = b"*2\r\n*%d\r\n" % n + body + b"$2\r\nok\r\n"
    pieces = [stream[i:i + 4096] for i in range(0, len(stream), 4096)]
    (reply,) = rt.read_replies(pieces)
    assert reply[0] == list(range(n)) and reply[1] == "ok"
