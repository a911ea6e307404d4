"""The tunnel end of the bookmark tunnels: a CONNECT request on the appliance's own port.

The request head is recorded like every request. The answer is
"HTTP/1.0 200 Connection established" and an empty line; after it every byte the agent
relays is echoed back unchanged until the agent ends the connection. The target's host
name may ask for a fault instead:

  close-after-<n>  echo only the first n bytes, then close the connection
  refuse           answer 403 and close at once
"""

from appliance.routing import route

ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"


@route("CONNECT", raw=True)
async def tunnel(request, connection):
    host = request.path.rpartition(":")[0]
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
