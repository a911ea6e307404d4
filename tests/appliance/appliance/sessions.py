"""The portal sessions this fake appliance has handed out.

Every reply that sets the session cookie "swap" (a route module's or a test's own)
adds the session it carries: the cookie value is the Base64 of the session identifier,
which a tunnel request then names in clear in "Proxy-Authorization"."""

import base64
import binascii

_issued = set()


def decoded(value):
    """The session identifier a "swap" cookie value carries, or None when the value is
    not Base64 of UTF-8 text."""
    try:
        return base64.b64decode(value, validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return None


def note_cookies(set_cookies):
    """Remembers the session of each "swap=<Base64>; ..." Set-Cookie value."""
    for cookie in set_cookies:
        name, _, rest = cookie.partition("=")
        if name.strip() != "swap":
            continue
        session = decoded(rest.split(";", 1)[0].strip())
        if session is not None:
            _issued.add(session)


def is_issued(session):
    return session is not None and session in _issued


def cookie_session(request):
    """The session the request's "swap" cookie carries, when this appliance handed it out."""
    value = request.cookies.get("swap")
    session = decoded(value.strip()) if value is not None else None
    return session if is_issued(session) else None
