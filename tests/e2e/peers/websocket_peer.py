#!/usr/bin/python3
"""A WebSocket server that is not the agent's own: Debian's python3-websockets over TLS,
for the WebSocket client's tests against a real peer.

Run: websocket_peer.py --dir DIR --cert server.pem --key server.key
It writes DIR/port once it listens and records, one JSON object a line in DIR/peer.jsonl,
each upgrade request ({"path", "headers"}) and each message it received ({"type",
"length", "sha256"}). Every data message is echoed with its own type, except:
  "fragments:<count>:<size>"  answered with one binary message sent as <count> fragments
                              of <size> bytes each (byte i of the message is i % 251)
  "close"                     answered with a close frame (1000, "bye")
The server ends when the process that started it ends.
"""

import argparse
import asyncio
import hashlib
import json
import os
import pathlib
import ssl

import websockets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    folder = pathlib.Path(args.dir)
    records = open(folder / "peer.jsonl", "a", encoding="utf-8")

    def record(entry):
        records.write(json.dumps(entry) + "\n")
        records.flush()

    async def handler(websocket, path=None):
        record({"path": websocket.path,
                "headers": [[k, v] for k, v in websocket.request_headers.raw_items()]})
        async for message in websocket:
            data = message.encode() if isinstance(message, str) else message
            record({"type": "text" if isinstance(message, str) else "binary",
                    "length": len(data), "sha256": hashlib.sha256(data).hexdigest()})
            if message == "close":
                await websocket.close(1000, "bye")
                return
            if isinstance(message, str) and message.startswith("fragments:"):
                _, count, size = message.split(":")
                whole = bytes(i % 251 for i in range(int(count) * int(size)))
                pieces = [whole[i:i + int(size)] for i in range(0, len(whole), int(size))]
                await websocket.send(pieces)
                continue
            await websocket.send(message)

    async def watch_parent(parent):
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        os._exit(0)

    async def run():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                    subprotocols=["binary"]) as server:
            port = server.sockets[0].getsockname()[1]
            temporary = folder / "port.tmp"
            temporary.write_text(str(port))
            temporary.rename(folder / "port")
            await watch_parent(os.getppid())

    asyncio.run(run())


if __name__ == "__main__":
    main()
