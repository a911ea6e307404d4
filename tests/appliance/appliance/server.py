"""The fake appliance's server: TLS (or plain TCP) on a loopback port, scripted
replies, and a JSON-lines record of every request."""

import argparse
import asyncio
import importlib.util
import json
import os
import pathlib
import socket
import ssl
import struct
import sys
import time
import traceback

from appliance import sessions
from appliance.routing import MODULE_ROUTES, JsonRoutes, Reply, Request

STALL_SECONDS = 3600
HEAD_LIMIT = 1 << 20


class NotHttp(Exception):
    """The peer sent something that is no HTTP request (a TLS hello to a plain server)."""


class Connection:
    """What a raw handler gets: the streams, and a way to add to the record."""

    def __init__(self, server, reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer

    def record(self, entry):
        self.server.record(entry)


async def read_request(reader, tls, sni):
    first = await reader.read(1)
    if not first:
        return None
    if not b"A" <= first <= b"Z":
        raise NotHttp()
    head = first + await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise NotHttp()
    method, path, version = parts[0], parts[1], parts[2][5:]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip(" \t")))
    request = Request(method=method, path=path, version=version, headers=headers, body=b"",
                      head=head, tls=tls, sni=sni)
    if (request.header("Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        request.body = body
    else:
        length = int(request.header("Content-Length") or "0")
        # A CONNECT request opens a tunnel: what follows is not its body.
        if length > 0 and method != "CONNECT":
            request.body = await reader.readexactly(length)
    return request


class Server:
    def __init__(self, args):
        self.args = args
        self.directory = pathlib.Path(args.dir)
        self.json_routes = JsonRoutes(self.directory / "routes.json")
        self.records = open(self.directory / "requests.jsonl", "a", encoding="utf-8")
        self.sequence = 0

    def record(self, entry):
        self.sequence += 1
        entry = dict(entry, seq=self.sequence, time=time.time())
        self.records.write(json.dumps(entry) + "\n")
        self.records.flush()

    def reply_for(self, request):
        reply = self.json_routes.reply_for(request)
        if reply is not None:
            return reply, None
        for route in MODULE_ROUTES:
            if route.matches(request):
                return None, route
        return Reply(status=404, reason="Not Found", body="no route"), None

    async def serve(self, reader, writer):
        ssl_object = writer.get_extra_info("ssl_object")
        sni = getattr(ssl_object, "gantrel_sni", None) if ssl_object else None
        keep_open = True
        try:
            while keep_open:
                request = await read_request(reader, ssl_object is not None, sni)
                if request is None:
                    break
                self.record(request.record())
                reply, route = self.reply_for(request)
                if route is not None and route.raw:
                    await route.handler(request, Connection(self, reader, writer))
                    break
                if route is not None:
                    reply = await self.call(route, request)
                keep_open = await self.send(writer, reply)
        except NotHttp:
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
                ssl.SSLError, ValueError):
            pass
        except Exception:  # a fault in a route must not take the server down
            traceback.print_exc()
        await self.close(writer, "clean")

    async def call(self, route, request):
        try:
            result = route.handler(request)
            if asyncio.iscoroutine(result):
                result = await result
        except Exception:
            traceback.print_exc()
            return Reply(status=500, reason="Internal Server Error", body="route failed")
        if result is None:
            return Reply(status=404, reason="Not Found", body="no route")
        return Reply.from_json(result) if isinstance(result, dict) else result

    async def send(self, writer, reply):
        """Sends the reply; false when the connection must close."""
        data, close = reply.wire()
        sessions.note_cookies(reply.set_cookies)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.generate is not None:
            await self.send_generated(writer, reply, data)
            return False
        cut = reply.close_after if reply.close_after is not None else reply.stall_after
        if cut is not None:
            data = data[:cut if cut >= 0 else max(len(data) + cut, 0)]
        writer.write(data)
        await writer.drain()
        if reply.stall_after is not None:
            await asyncio.sleep(STALL_SECONDS)
            return False
        if reply.close_after is not None or close:
            await self.close(writer, reply.close_mode)
            return False
        return True

    @staticmethod
    async def send_generated(writer, reply, head):
        """The head, then the generated body as the peer takes it (or at the reply's rate)
        until its size is reached or the peer goes."""
        rate = reply.generate.get("rate")
        if rate is None:
            writer.write(head)
            for data in reply.generated_pieces(256 << 10):
                # A peer that has gone is only noticed when the loop runs: a drain with
                # room to spare does not let it.
                if writer.is_closing():
                    return
                writer.write(data)
                await writer.drain()
                await asyncio.sleep(0)
            return
        # About twenty writes a second, each followed by the pause the rate asks.
        step = max(1, int(rate) // 20)
        started = time.monotonic()
        sent = 0

        async def paced(data):
            nonlocal sent
            for i in range(0, len(data), step):
                if writer.is_closing():
                    raise ConnectionResetError()
                writer.write(data[i:i + step])
                await writer.drain()
                sent += len(data[i:i + step])
                ahead = started + sent / rate - time.monotonic()
                if ahead > 0:
                    await asyncio.sleep(ahead)

        await paced(head)
        for data in reply.generated_pieces(step):
            await paced(data)

    @staticmethod
    async def close(writer, mode):
        if writer.is_closing():
            return
        if mode == "reset":
            # What was written goes out first; a zero linger then makes the close a reset.
            for _ in range(200):
                if writer.transport.get_write_buffer_size() == 0:
                    break
                await asyncio.sleep(0.01)
            connection = writer.get_extra_info("socket")
            if connection is not None:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
            writer.transport.abort()
            return
        if mode == "abort":
            writer.transport.abort()
            return
        try:
            writer.close()
            await writer.wait_closed()
        except (ConnectionError, ssl.SSLError, OSError):
            pass


def load_route_modules(paths):
    for number, path in enumerate(paths):
        spec = importlib.util.spec_from_file_location(f"appliance_routes_{number}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)


def tls_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    def remember_server_name(ssl_object, server_name, _context):
        ssl_object.gantrel_sni = server_name

    context.sni_callback = remember_server_name
    return context


async def watch_parent(parent):
    # Ends with the test that started it, even when that one is killed.
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    os._exit(0)


async def run(args):
    server = Server(args)
    context = None if args.plain else tls_context(args)
    listener = await asyncio.start_server(server.serve, args.host, args.port, ssl=context,
                                          limit=HEAD_LIMIT)
    port = listener.sockets[0].getsockname()[1]
    ready = pathlib.Path(args.dir) / "port"
    temporary = ready.with_suffix(".tmp")
    temporary.write_text(str(port))
    temporary.rename(ready)
    asyncio.get_running_loop().create_task(watch_parent(os.getppid()))
    async with listener:
        await listener.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True,
                        help="folder of the run: routes.json (read), requests.jsonl and port "
                             "(written)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--plain", action="store_true", help="plain TCP instead of TLS")
    parser.add_argument("--cert", help="server certificate chain (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--module", action="append", default=[],
                        help="a further route module (Python file)")
    args = parser.parse_args()
    if not args.plain and not (args.cert and args.key):
        parser.error("TLS needs --cert and --key (or give --plain)")
    routes = sorted((pathlib.Path(__file__).resolve().parent.parent / "routes").glob("*.py"))
    load_route_modules([str(p) for p in routes] + args.module)
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    sys.exit(0)
