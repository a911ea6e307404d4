"""The tunnel end of the bookmark tunnels: a CONNECT request on the appliance's own port.

The request head is recorded like every request. The target's host decides what follows.

A target on loopback ("127.x.x.x", "localhost", "[::1]") is relayed to, as the real
appliance relays to the bookmark's server: "Proxy-Authorization" must name a session this
fake appliance handed out (a "swap" cookie it set), else the answer is
"HTTP/1.0 407 Proxy Authentication Required" and the connection closes. A target that
cannot be reached gets "HTTP/1.0 502 Bad Gateway". Otherwise the answer is
"HTTP/1.0 200 Connection established" and an empty line, and bytes then go both ways
unchanged until either side ends, when both connections close. A real client (an RDP
client, say) takes every byte it receives as its protocol's own: with
{"established": false} in <dir>/tunnel.json the relay sends no answer line at all. Its end
is recorded as
{"tunnel": "relay", "target", "toTarget": <bytes>, "fromTarget": <bytes>}; a refusal as
{"tunnel": "refused", "target", "reason"}.

Any other target is echoed: after the same answer every byte the agent relays comes back
unchanged until the agent ends the connection. Its host name may ask for a fault instead:

  close-after-<n>  echo only the first n bytes, then close the connection
  refuse           answer 403 and close at once
"""

import asyncio
import ipaddress
import json

from appliance import sessions
from appliance.routing import route

ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"
CONNECT_SECONDS = 10


def split_target(target):
    host, _, port = target.rpartition(":")
    return host, port


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


async def refuse(connection, target, status, reason):
    connection.writer.write(f"HTTP/1.0 {status}\r\n\r\n".encode())
    await connection.writer.drain()
    connection.record({"tunnel": "refused", "target": target, "reason": reason})


async def pump(reader, writer, counts, key):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                return
            writer.write(data)
            await writer.drain()
            counts[key] += len(data)
    except (ConnectionError, OSError):
        return


def answers_established(connection):
    try:
        with open(connection.server.directory / "tunnel.json", encoding="utf-8") as f:
            return json.load(f).get("established", True)
    except FileNotFoundError:
        return True


async def relay(request, connection, host, port):
    target = request.path
    if not sessions.is_issued(request.header("Proxy-Authorization")):
        await refuse(connection, target, "407 Proxy Authentication Required",
                     "unknown session")
        return
    try:
        far_reader, far_writer = await asyncio.wait_for(
            asyncio.open_connection(host.strip("[]"), int(port)), CONNECT_SECONDS)
    except (OSError, ValueError, asyncio.TimeoutError) as error:
        await refuse(connection, target, "502 Bad Gateway", f"target unreachable: {error}")
        return
    if answers_established(connection):
        connection.writer.write(ESTABLISHED)
        await connection.writer.drain()
    counts = {"toTarget": 0, "fromTarget": 0}
    ways = [asyncio.ensure_future(pump(connection.reader, far_writer, counts, "toTarget")),
            asyncio.ensure_future(pump(far_reader, connection.writer, counts, "fromTarget"))]
    try:
        await asyncio.wait(ways, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for way in ways:
            way.cancel()
        await asyncio.gather(*ways, return_exceptions=True)
        far_writer.close()
        try:
            await far_writer.wait_closed()
        except (ConnectionError, OSError):
            pass
        connection.record(dict({"tunnel": "relay", "target": target}, **counts))


async def echo(connection, host):
    writer = connection.writer
    if host == "refuse":
        writer.write(b"HTTP/1.0 403 Forbidden\r\n\r\n")
        await writer.drain()
        return
    limit = None
    if host.startswith("close-after-"):
        limit = int(host[len("close-after-"):])
    writer.write(ESTABLISHED)
    await writer.drain()
    echoed = 0
    while limit is None or echoed < limit:
        want = 65536 if limit is None else min(65536, limit - echoed)
        data = await connection.reader.read(want)
        if not data:
            break
        writer.write(data)
        await writer.drain()
        echoed += len(data)


@route("CONNECT", raw=True)
async def tunnel(request, connection):
    host, port = split_target(request.path)
    if is_loopback(host):
        await relay(request, connection, host, port)
    else:
        await echo(connection, host)
