"""The appliance's WebSocket end (RFC 6455) on GET "/wsproxy...".

The upgrade is answered 101 with the right accept value unless the query says otherwise:
  status=<n>          another status (the reply then closes)
  accept=bad|none|lower   a wrong accept value, none, or its header name in lower case
  upgrade=<v>, connection=<v>   those header values ("-" leaves the header out)
  extra=<name: value> one more header line in the 101 (a body header a 101 must not have)
  send=<urlsafe Base64>   raw bytes written right after the 101 (frames built by the test)
  sendChunks=<n>      write them in pieces of n bytes, with a short pause after each
  after=echo|hold|close|abort   then: answer every data message with the same frame
                      (default), read silently, end the TLS stream, or drop the connection
Every frame received from the client is recorded as {"ws": "frame", "fin", "opcode",
"masked", "length", "payloadBase64"}. A client close frame is answered with a close
frame carrying the same payload, and the connection then ends; its end is recorded as
{"ws": "end"}.
"""

import asyncio
import base64

from appliance.routing import route
from appliance.wsframes import accept_value, frame, next_message_frame


@route("GET", prefix="/wsproxy", raw=True)
async def websocket(request, connection):
    query = request.query
    writer = connection.writer
    accept = accept_value(request.header("Sec-WebSocket-Key") or "")
    status = int(query.get("status", "101"))
    lines = [f"HTTP/1.1 {status} {'Switching Protocols' if status == 101 else 'Refused'}"]
    for name, default in (("Upgrade", "websocket"), ("Connection", "Upgrade")):
        value = query.get(name.lower(), default)
        if value != "-":
            lines.append(f"{name}: {value}")
    mode = query.get("accept", "good")
    if mode == "bad":
        lines.append("Sec-WebSocket-Accept: " + base64.b64encode(b"\0" * 20).decode())
    elif mode == "lower":
        lines.append("sec-websocket-accept: " + accept)
    elif mode != "none":
        lines.append("Sec-WebSocket-Accept: " + accept)
    lines.append("Sec-WebSocket-Protocol: binary")
    if "extra" in query:
        lines.append(query["extra"])
    if status != 101:
        lines.append("Content-Length: 0")
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode())
    await writer.drain()
    if status != 101:
        return

    scripted = base64.urlsafe_b64decode(query.get("send", ""))
    piece = int(query.get("sendChunks", "0")) or max(len(scripted), 1)
    for at in range(0, len(scripted), piece):
        writer.write(scripted[at:at + piece])
        await writer.drain()
        if piece < len(scripted):
            await asyncio.sleep(0.01)

    try:
        await converse(connection, query.get("after", "echo"))
    finally:
        connection.record({"ws": "end"})


async def converse(connection, after):
    writer = connection.writer
    if after == "abort":
        writer.transport.abort()
        return
    if after == "close":
        return  # the server ends the TLS stream in order
    while True:
        message = await next_message_frame(connection)
        if message is None:
            return
        opcode, payload = message
        if after == "echo" and opcode in (1, 2):
            writer.write(frame(opcode, payload))
            await writer.drain()
