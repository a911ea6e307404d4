"""Requests, replies and the routes that map one to the other.

A route module (tests/appliance/routes/*.py, loaded at start) adds routes like this:

    from appliance.routing import Reply, route

    @route("POST", "/cgi-bin/extendauthentication")
    def extend_authentication(request):
        return Reply(set_cookies=["swap=c2Vzc2lvbg==; path=/; secure"], body="ok")

A handler gets the parsed Request and answers a Reply (or a dict in the JSON route
form, or None for the default 404). A handler declared with raw=True is a coroutine
that takes over the connection: `async def tunnel(request, connection)`; it reads
and writes connection.reader / connection.writer and the connection closes when it
returns.
"""

import base64
import json
import string
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Optional


@dataclass
class Request:
    method: str
    path: str  # the request target as sent, query included
    version: str
    headers: list  # [(name, value)] in order, names as sent
    body: bytes
    head: bytes  # the request line and header block, byte for byte
    tls: bool
    sni: Optional[str]  # the TLS server name the client sent

    def header(self, name):
        """The first header of that name (any letter case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query,
                                           keep_blank_values=True))

    @property
    def form(self):
        return dict(urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"),
                                           keep_blank_values=True))

    @property
    def raw_form(self):
        """The body's fields as sent: split at each "&" and at the first "=" of each
        field, nothing decoded (bytes as Latin-1 text), the first of a name counting.
        The appliance reads its values byte for byte; see url_decoded."""
        fields = {}
        for part in self.body.decode("latin-1").split("&"):
            if part:
                name, _, value = part.partition("=")
                fields.setdefault(name, value)
        return fields

    @property
    def cookies(self):
        """The Cookie line's pairs, split at the first "=" of each (so the portal cookie
        "XJPortal_x==false" gives "XJPortal_x" -> "=false"); the line itself is in
        header("Cookie")."""
        pairs = {}
        for part in (self.header("Cookie") or "").split(";"):
            part = part.strip()
            if part:
                name, _, value = part.partition("=")
                pairs[name] = value
        return pairs

    def record(self):
        return {
            "method": self.method,
            "path": self.path,
            "version": self.version,
            "headers": [[k, v] for k, v in self.headers],
            "body": self.body.decode("utf-8", "replace"),
            "bodyBase64": base64.b64encode(self.body).decode(),
            "head": self.head.decode("latin-1"),
            "headBase64": base64.b64encode(self.head).decode(),
            "tls": self.tls,
            "sni": self.sni,
        }


# The bytes that the agent's urlEncode leaves as they are.
URL_KEPT = frozenset(string.ascii_letters + string.digits + "~!#$'()*+,-./:;=?@[]_")


def percent_decoded(raw, kept):
    """raw read as the agent's encoder wrote it, which leaves the characters of kept as
    they are and writes every other byte as %XX (upper-case hex). None when the text is not
    what it writes: an escaped byte of kept, a byte it escapes left as it is, a broken
    escape, or bytes that are not UTF-8."""
    out = bytearray()
    i = 0
    while i < len(raw):
        char = raw[i]
        if char == "%":
            digits = raw[i + 1:i + 3]
            if len(digits) != 2 or any(d not in "0123456789ABCDEF" for d in digits):
                return None
            byte = int(digits, 16)
            if chr(byte) in kept:
                return None
            out.append(byte)
            i += 3
        elif char in kept:
            out.append(ord(char))
            i += 1
        else:
            return None
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return None


def url_decoded(raw):
    """A raw form value (from raw_form) read as the appliance reads what the agent's
    urlEncode wrote: each %XX (upper-case hex) is its byte and "+" stays "+". None when
    the bytes are not what urlEncode writes (see percent_decoded)."""
    return percent_decoded(raw, URL_KEPT)


@dataclass
class Reply:
    """One reply. Framing: "length" adds Content-Length, "chunked" adds
    Transfer-Encoding and sends the body in chunks of chunk_size (0: one chunk),
    "close" sends no length and closes after the body, "none" sends the headers and
    body exactly as given and closes. raw replaces everything with those bytes (then
    closes). close_after / stall_after: send only that many bytes of the whole reply
    (a negative number: all but that many) and then close / hold the connection
    open without sending. close_mode "abort" drops the connection without the TLS
    close alert, "reset" drops it with a TCP reset (a connection error, no end of
    stream)."""
    status: int = 200
    reason: str = "OK"
    status_line: Optional[str] = None  # replaces "HTTP/1.1 <status> <reason>"
    headers: list = field(default_factory=list)  # [(name, value)]
    set_cookies: list = field(default_factory=list)  # Set-Cookie values
    body: object = b""  # bytes or str
    framing: str = "length"
    chunk_size: int = 0
    raw: Optional[bytes] = None
    close_after: Optional[int] = None
    stall_after: Optional[int] = None
    delay: float = 0.0
    close_mode: str = "clean"
    # A body made on the fly instead of `body`: {"size": bytes (absent: endless),
    # "rate": bytes per second of the whole reply, head included (absent: as fast as the
    # peer reads), "fill": the text repeated}. With framing "length" and a size the head
    # announces it; the connection closes after it.
    generate: Optional[dict] = None

    def body_bytes(self):
        return self.body.encode() if isinstance(self.body, str) else bytes(self.body)

    def wire(self):
        """The bytes to send and whether the connection closes after them."""
        if self.raw is not None:
            return bytes(self.raw), True
        if self.generate is not None:
            return self.head(self.generate.get("size")
                             if self.framing == "length" else None), True
        body = self.body_bytes()
        line = self.status_line if self.status_line is not None else \
            f"HTTP/1.1 {self.status} {self.reason}"
        lines = [line]
        lines += [f"{k}: {v}" for k, v in self.headers]
        lines += [f"Set-Cookie: {c}" for c in self.set_cookies]
        if self.framing == "length":
            lines.append(f"Content-Length: {len(body)}")
        elif self.framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
            size = self.chunk_size or max(len(body), 1)
            pieces = [body[i:i + size] for i in range(0, len(body), size)]
            body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
        return head + body, self.framing in ("close", "none")

    def head(self, length):
        """The status line and header block of a generated body (length: its
        Content-Length, or None)."""
        line = self.status_line if self.status_line is not None else \
            f"HTTP/1.1 {self.status} {self.reason}"
        lines = [line] + [f"{k}: {v}" for k, v in self.headers]
        lines += [f"Set-Cookie: {c}" for c in self.set_cookies]
        if length is not None:
            lines.append(f"Content-Length: {length}")
        elif self.framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")

    def generated_pieces(self, piece):
        """The generated body, framing included, in pieces of about `piece` bytes."""
        size = self.generate.get("size")
        fill = (self.generate.get("fill") or "x").encode("utf-8")
        block = (fill * (piece // len(fill) + 1))[:piece]
        sent = 0
        while size is None or sent < size:
            data = block if size is None else block[:min(piece, size - sent)]
            sent += len(data)
            yield b"%x\r\n%s\r\n" % (len(data), data) if self.framing == "chunked" else data
        if self.framing == "chunked":
            yield b"0\r\n\r\n"

    @staticmethod
    def from_json(spec):
        """A reply from its JSON form (camelCase keys of the fields above, plus
        bodyBase64 / rawBase64 for bytes, bodyFile for a file's bytes, and headers as
        [[name, value]] or an object)."""
        headers = spec.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        body = spec.get("body", "")
        if "bodyBase64" in spec:
            body = base64.b64decode(spec["bodyBase64"])
        if "bodyFile" in spec:
            with open(spec["bodyFile"], "rb") as file:
                body = file.read()
        raw = spec.get("raw")
        if raw is not None:
            raw = raw.encode("utf-8")
        if "rawBase64" in spec:
            raw = base64.b64decode(spec["rawBase64"])
        return Reply(status=spec.get("status", 200), reason=spec.get("reason", "OK"),
                     status_line=spec.get("statusLine"),
                     headers=[(k, v) for k, v in headers],
                     set_cookies=list(spec.get("setCookies", [])), body=body,
                     framing=spec.get("framing", "length"),
                     chunk_size=spec.get("chunkSize", 0), raw=raw,
                     close_after=spec.get("closeAfter"), stall_after=spec.get("stallAfter"),
                     delay=spec.get("delay", 0.0), close_mode=spec.get("closeMode", "clean"),
                     generate=spec.get("generate"))


@dataclass
class Route:
    method: str  # "*" for any
    path: Optional[str] = None  # exact request target, query included
    prefix: Optional[str] = None  # or: targets that start with this
    handler: Optional[Callable] = None
    raw: bool = False
    when: Optional[Callable] = None  # a further test of the request

    def matches(self, request):
        if self.method != "*" and self.method != request.method:
            return False
        if self.when is not None and not self.when(request):
            return False
        if self.path is not None:
            return request.path == self.path
        if self.prefix is not None:
            return request.path.startswith(self.prefix)
        return True


MODULE_ROUTES = []


def route(method, path=None, prefix=None, raw=False, when=None):
    """Decorator that adds a handler to the routes of every fake appliance; `when`, a
    function of the request, narrows it further (a route that does not match leaves the
    request to the routes after it)."""
    def add(handler):
        MODULE_ROUTES.append(Route(method=method, path=path, prefix=prefix,
                                   handler=handler, raw=raw, when=when))
        return handler
    return add


class JsonRoutes:
    """The route table a test writes: a JSON list of
    {"method": "GET" (default "*"), "path": "/x" | "prefix": "/cgi-bin/",
     "reply": {...} | "replies": [{...}, ...]}.
    With "replies" each request takes the next one and the last one repeats. The file
    is read again for every request, so a test may change it while the server runs."""

    def __init__(self, path):
        self.path = path
        self.text = None
        self.routes = []
        self.served = {}

    def load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = "[]"
        if text != self.text:
            self.text = text
            self.routes = json.loads(text) if text.strip() else []
            self.served = {}
        return self.routes

    def reply_for(self, request):
        for index, spec in enumerate(self.load()):
            probe = Route(method=spec.get("method", "*"), path=spec.get("path"),
                          prefix=spec.get("prefix"))
            if not probe.matches(request):
                continue
            replies = spec.get("replies") or [spec.get("reply", {})]
            count = self.served.get(index, 0)
            self.served[index] = count + 1
            return Reply.from_json(replies[min(count, len(replies) - 1)])
        return None
