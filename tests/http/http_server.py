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


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
    global accepted, open_now, peak
    accepted += 1
    open_now += 1
    peak = max(peak, open_now)
    conn_id = accepted
    open_ids.add(conn_id)
    try:
        while True:
            try:
                method, target, headers, body = await read_request(reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            requests_seen.append({"method": method, "path": target, "headers": headers})
            path = target.split("?", 1)[0]
            if path == "/echo":
                doc = {"method": method, "path": target, "headers": headers, "body": body.decode("latin-1"),
                       "connection": conn_id}
                writer.write(reply(200, json.dumps(doc).encode()))
            elif path.startswith("/delay/"):
                await asyncio.sleep(float(path.split("/")[2]))
                writer.write(reply(200, json.dumps({"path": target, "connection": conn_id}).encode()))
            elif path.startswith("/status/"):
                code = int(path.split("/")[2])
                writer.write(reply(code, b'{"status":{"error":"nope"}}'))
            elif path == "/drop":
                return
            elif path == "/drop-mid":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                await writer.drain()
                return
            elif path == "/garbage":
                writer.write(b"THIS IS NOT HTTP AT ALL\r\n\r\n")
                await writer.drain()
                return
            elif path == "/chunked":
                writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
            elif path.startswith("/chunked/"):
                left = int(path.split("/")[2])
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
                try:
                    while left:
                        n = min(left, 1 << 16)
                        writer.write(b"%x\r\n%s\r\n" % (n, b"x" * n))
                        left -= n
                        await writer.drain()
                except ConnectionError:  # the client hung up
                    return
                writer.write(b"0\r\n\r\n")
            elif path.startswith("/big/"):
                writer.write(reply(200, b"x" * int(path.split("/")[2])))
            elif path == "/stats":
                writer.write(reply(200, json.dumps({"accepted": accepted, "open": open_now, "peak": peak,
                                                "open_ids": sorted(open_ids)}).encode()))
                if target.endswith("?reset"):
                    peak = open_now
            else:
                writer.write(reply(404, b"{}"))
            await writer.drain()
    finally:
        open_now -= 1
        open_ids.discard(conn_id)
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
