"""A small HTTP/1.1 server for the HTTP client tests, run as its own process.

Paths: /echo (the request as JSON), /delay/<seconds>, /status/<code>, /drop (closes
without a reply), /drop-mid (closes halfway through the body), /garbage (not HTTP),
/chunked (a chunked body), /big/<bytes>, /chunked/<bytes> (that many bytes in chunks of 64 KiB
or less, until the client hangs up; any path below it too), /stats (connections accepted, open, and
the most open at once since the last /stats?reset; the numbers of the open ones, as /echo reports
them).
Prints the port on its first line of output.
"""

from __future__ import annotations

import asyncio
import json
import sys
from collections.abc import Awaitable, Callable
from typing import NamedTuple

accepted = 0
open_now = 0
peak = 0
requests_seen: list[dict] = []
open_ids: set[int] = set()


async def read_request(reader: asyncio.StreamReader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = b""
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    return method, target, headers, body


def reply(status: int, body: bytes, extra: str = "") -> bytes:
    return (
        f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\nContent-Type: application/json\r\n{extra}\r\n"
    ).encode() + body


class Request(NamedTuple):
    method: str
    target: str  # the path with its query
    headers: dict[str, str]
    body: bytes
    connection: int  # the number of the connection it came on, counted from 1


# Each route writes its reply and says whether the connection serves another request.


async def echo(writer: asyncio.StreamWriter, request: Request) -> bool:
    doc = {"method": request.method, "path": request.target, "headers": request.headers,
           "body": request.body.decode("latin-1"), "connection": request.connection}
    writer.write(reply(200, json.dumps(doc).encode()))
    return True


async def delay(writer: asyncio.StreamWriter, request: Request) -> bool:
    await asyncio.sleep(float(path_of(request).split("/")[2]))
    writer.write(reply(200, json.dumps({"path": request.target, "connection": request.connection}).encode()))
    return True


async def status(writer: asyncio.StreamWriter, request: Request) -> bool:
    code = int(path_of(request).split("/")[2])
    writer.write(reply(code, b'{"status":{"error":"nope"}}'))
    return True


async def drop(writer: asyncio.StreamWriter, request: Request) -> bool:
    return False


async def drop_mid(writer: asyncio.StreamWriter, request: Request) -> bool:
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
    await writer.drain()
    return False


async def garbage(writer: asyncio.StreamWriter, request: Request) -> bool:
    writer.write(b"THIS IS NOT HTTP AT ALL\r\n\r\n")
    await writer.drain()
    return False


async def chunked(writer: asyncio.StreamWriter, request: Request) -> bool:
    writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
    return True


async def chunked_bytes(writer: asyncio.StreamWriter, request: Request) -> bool:
    left = int(path_of(request).split("/")[2])
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    try:
        while left:
            n = min(left, 1 << 16)
            writer.write(b"%x\r\n%s\r\n" % (n, b"x" * n))
            left -= n
            await writer.drain()
    except ConnectionError:  # the client hung up
        return False
    writer.write(b"0\r\n\r\n")
    return True


async def big(writer: asyncio.StreamWriter, request: Request) -> bool:
    writer.write(reply(200, b"x" * int(path_of(request).split("/")[2])))
    return True


async def stats(writer: asyncio.StreamWriter, request: Request) -> bool:
    global peak
    writer.write(reply(200, json.dumps({"accepted": accepted, "open": open_now, "peak": peak,
                                        "open_ids": sorted(open_ids)}).encode()))
    if request.target.endswith("?reset"):
        peak = open_now
    return True


async def not_found(writer: asyncio.StreamWriter, request: Request) -> bool:
    writer.write(reply(404, b"{}"))
    return True


Route = Callable[[asyncio.StreamWriter, Request], Awaitable[bool]]
EXACT_ROUTES: dict[str, Route] = {
    "/echo": echo, "/drop": drop, "/drop-mid": drop_mid, "/garbage": garbage, "/chunked": chunked, "/stats": stats,
}
PREFIX_ROUTES: dict[str, Route] = {"/delay/": delay, "/status/": status, "/chunked/": chunked_bytes, "/big/": big}


def path_of(request: Request) -> str:
    return request.target.split("?", 1)[0]


def route_for(path: str) -> Route:
    if path in EXACT_ROUTES:
        return EXACT_ROUTES[path]
    for prefix, route in PREFIX_ROUTES.items():
        if path.startswith(prefix):
            return route
    return not_found


def connection_opened() -> int:
    """Counts a new connection; returns its number."""
    global accepted, open_now, peak
    accepted += 1
    open_now += 1
    peak = max(peak, open_now)
    open_ids.add(accepted)
    return accepted


def connection_closed(conn_id: int) -> None:
    global open_now
    open_now -= 1
    open_ids.discard(conn_id)


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
    conn_id = connection_opened()
    try:
        while True:
            try:
                method, target, headers, body = await read_request(reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            requests_seen.append({"method": method, "path": target, "headers": headers})
            request = Request(method, target, headers, body, conn_id)
            if not await route_for(path_of(request))(writer, request):
                return
            await writer.drain()
    finally:
        connection_closed(conn_id)
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
