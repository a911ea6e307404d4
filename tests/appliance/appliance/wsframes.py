"""WebSocket frames (RFC 6455) for the route modules that speak WebSocket."""

import asyncio
import base64
import hashlib
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_value(key):
    """The Sec-WebSocket-Accept value for the client's Sec-WebSocket-Key."""
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def frame(opcode, payload, fin=True):
    """One unmasked server frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) <= 125:
        head += bytes([len(payload)])
    elif len(payload) <= 0xFFFF:
        head += bytes([126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([127]) + struct.pack(">Q", len(payload))
    return head + payload


async def read_frame(reader):
    """(fin, opcode, masked, payload) of the next frame, unmasked."""
    first, second = await reader.readexactly(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", await reader.readexactly(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", await reader.readexactly(8))[0]
    masked = bool(second & 0x80)
    key = await reader.readexactly(4) if masked else b"\0\0\0\0"
    data = await reader.readexactly(length)
    payload = bytes(b ^ key[i % 4] for i, b in enumerate(data))
    return bool(first & 0x80), first & 0x0F, masked, payload


async def next_message_frame(connection):
    """(opcode, payload) of the client's next frame other than a close, each frame read
    recorded for the test. None when the stream ends, or after a close frame, which is
    answered with the same close frame."""
    try:
        fin, opcode, masked, payload = await read_frame(connection.reader)
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    connection.record({"ws": "frame", "fin": fin, "opcode": opcode, "masked": masked,
                       "length": len(payload),
                       "payloadBase64": base64.b64encode(payload).decode()})
    if opcode == 8:
        connection.writer.write(frame(8, payload))
        await connection.writer.drain()
        return None
    return opcode, payload
