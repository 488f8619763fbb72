"""Connection settings from the URL: AUTH, SELECT, unix sockets, refused schemes."""
import base64

import pytest

from fixtures.error_values import reachable_texts
from quorvane.storage import pelloran

Redis = pelloran.Redis


async def test_select_from_url_path_and_query(redis_server):
    import redis as redis_py

    redis_server.client().set("k", "db0")
    for db, url in ((3, f"redis://127.0.0.1:{redis_server.port}/3"),
                    (4, f"redis://127.0.0.1:{redis_server.port}?db=4")):
        c = Redis.from_url(url)
        assert await c.get("k") is None
        await c.set("k", f"db{db}")
        await c.aclose()
        assert redis_py.Redis(port=redis_server.port, db=db, decode_responses=True).get("k") == f"db{db}"


async def test_unix_socket_url(redis_server):
    c = Redis.from_url(f"unix://{redis_server.unix_socket}?db=2")
    await c.set("k", "v")
    assert await c.get("k") == "v"
    await c.aclose()


async def test_password_and_acl_user(redis_server_auth):
    s = redis_server_auth
    c = Redis.from_url(s.url)
    assert await c.ping() is True
    await c.aclose()
    c = Redis.from_url(f"redis://indexer:us3r-secret@127.0.0.1:{s.port}/1")
    assert await c.ping() is True
    await c.aclose()


async def test_refused_password_is_an_authentication_error_without_the_secret(redis_server_auth):
    c = Redis.from_url(f"redis://:wrong-secret-xyz@127.0.0.1:{redis_server_auth.port}/0")
    with pytest.raises(Redis.AuthenticationError) as info:
        await c.ping()
    assert "wrong-secret-xyz" not in str(info.value)
    assert "wrong-secret-xyz" not in repr(c)
    assert issubclass(Redis.AuthenticationError, Redis.ConnectionError)
    server_error = info.value.__context__  # the server's own error reply, kept for debugging
    assert type(server_error) is Redis.ResponseError and str(server_error) == str(info.value)


async def test_missing_password_is_a_response_error(redis_server_auth):
    c = Redis.from_url(f"redis://127.0.0.1:{redis_server_auth.port}/0")
    with pytest.raises(Redis.ResponseError, match="NOAUTH"):
        await c.ping()


@pytest.mark.parametrize(
    "url, message",
    [
        ("rediss://:pw@host:6380/0", "TLS"),
        ("http://host", "scheme"),
        ("redis://host:notaport/0", "port"),
        ("redis://:top-secret@host/x", "database"),
        ("unix://", "socket path"),
    ],
)
def test_bad_urls_raise_value_error_without_secrets(url, message):
    with pytest.raises(ValueError, match=message) as info:
        Redis.from_url(url)
    assert "secret" not in str(info.value) and "pw" not in str(info.value)


def test_repr_shows_address_not_credentials():
    c = Redis.from_url("redis://user:hunter2@10.0.0.5:6390/4")
    assert repr(c) == "<quorvane Redis 10.0.0.5:6390 db=4>"


@pytest.mark.parametrize("kwargs", [{"encoding": "latin-1"}, {"decode_responses": False}])
def test_other_decoding_options_are_refused(kwargs):
    with pytest.raises(ValueError):
        Redis.from_url("redis://localhost", **kwargs)


@pytest.mark.parametrize("url", ["http://host", "redis:/host", "127.0.0.1:6379"])
def test_a_url_of_another_scheme_is_told_only_the_schemes_accepted(url):
    with pytest.raises(ValueError) as info:
        Redis.from_url(url)
    assert str(info.value) == "Redis URL must use the redis:// or unix:// scheme"


@pytest.fixture(scope="module")
def server_without_auth_command():
    """A redis-server with AUTH renamed away: it answers AUTH as an unknown command, quoting the
    arguments (as a proxy that does not know AUTH may)."""
    from fixtures.redis_server import RedisServer

    server = RedisServer(options=("--rename-command", "AUTH", ""))
    server.start()
    yield server
    server.close()


LONG_PASSWORD = "k9" + "".join(chr(ord("a") + i % 26) for i in range(300))
# name: (user-info of the URL, the password as sent)
REFUSED_LOGINS = {
    "password alone": (":hunter2-Xq", "hunter2-Xq"),
    "user and password": ("default:hunter2-Xq", "hunter2-Xq"),
    "both quote kinds": ("default:pw%27q%22Z-9", "pw'q\"Z-9"),
    "a line break, which the server writes as a space": (":line%0Abreak-Xq", "line\nbreak-Xq"),
    "longer than the server quotes": (f":{LONG_PASSWORD}", LONG_PASSWORD),
}


@pytest.mark.parametrize("login, password", REFUSED_LOGINS.values(), ids=REFUSED_LOGINS.keys())
async def test_a_server_that_quotes_the_auth_arguments_gets_no_credential_into_the_error(
        server_without_auth_command, login, password):
    c = Redis.from_url(f"redis://{login}@127.0.0.1:{server_without_auth_command.port}/0")
    with pytest.raises(Redis.AuthenticationError) as info:
        await c.ping()
    await c.aclose()
    assert str(info.value).startswith("ERR unknown command 'AUTH', with args beginning with: ")
    assert type(info.value.__context__) is Redis.ResponseError
    texts = reachable_texts(info.value)
    # no run of the password's characters long enough to tell, as sent or as the server rewrote it
    for shown in {password, password.replace("\n", " ")}:
        pieces = {shown[i:i + 6] for i in range(len(shown) - 5)}
        leaked = [p for p in pieces if any(p in t or p.replace("'", "\\'") in t for t in texts)]
        assert not leaked, (leaked, texts)


async def test_an_error_reply_quoting_the_password_is_scrubbed(redis_server_auth):
    s = redis_server_auth
    c = Redis.from_url(s.url)
    with pytest.raises(Redis.ResponseError) as info:
        await c.eval("return redis.error_reply(ARGV[1])", 0, f"quoted {s.password} here")
    await c.aclose()
    assert str(info.value) == "quoted *** here"
    assert all(s.password not in t for t in reachable_texts(info.value))


@pytest.mark.parametrize("quoted, shown", [
    ("quoted {password} here", "quoted *** here"),
    ("quoted {escaped} here", "quoted *** here"),  # as a JSON encoder may write it
    # AUTH sends the user and the password as arguments of their own: the user is a name, and
    # neither the pair nor its base64 goes out
    ("user {user}:{password}", "user {user}:***"),
    ("Basic {basic}", "Basic {basic}"),
], ids=["as-sent", "json-escaped", "user-and-password", "basic-base64"])
async def test_an_acl_login_is_scrubbed_in_the_forms_auth_sends(redis_server_auth, quoted, shown):
    s = redis_server_auth
    user, password = s.user
    fields = dict(user=user, password=password, escaped=f"\\u{ord(password[0]):04X}{password[1:]}",
                  basic=base64.b64encode(f"{user}:{password}".encode()).decode())
    c = Redis.from_url(f"redis://{user}:{password}@127.0.0.1:{s.port}/0")
    with pytest.raises(Redis.ResponseError) as info:
        await c.eval("return redis.error_reply(ARGV[1])", 0, quoted.format(**fields))
    await c.aclose()
    assert str(info.value) == shown.format(**fields)


@pytest.mark.parametrize("value", [
    b"\xff {password} after",
    b"before {password} \xfe\xfd after",
    b"{password} {password}\xc3",  # cut inside a character, after two copies
], ids=["bad-byte-before", "bad-bytes-after", "cut-character"])
async def test_a_reply_that_is_not_utf8_raises_an_error_without_the_password(redis_server_auth, value):
    """A UnicodeDecodeError holds the text it decoded (its `object`, and its args): a server may
    put the password there. It holds the text scrubbed, its positions true of that text."""
    s = redis_server_auth
    raw = value.replace(b"{password}", s.password.encode())
    s.client().set("not-text", raw)
    c = Redis.from_url(s.url)
    with pytest.raises(UnicodeDecodeError) as info:
        await c.get("not-text")
    await c.aclose()
    error = info.value
    assert error.object == value.replace(b"{password}", b"***")
    with pytest.raises(UnicodeDecodeError) as again:
        error.object.decode()
    assert (again.value.start, again.value.end, again.value.reason) == (error.start, error.end, error.reason)
    assert all(s.password not in t for t in reachable_texts(error))
