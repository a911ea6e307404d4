"""The portal sessions this fake appliance has handed out.

Every reply that sets the session cookie "swap" (a route module's or a test's own)
adds the session it carries: the cookie value is the Base64 of the session identifier,
which a tunnel request then names in clear in "Proxy-Authorization"."""

import base64
import binascii

_issued = set()


def note_cookies(set_cookies):
    """Remembers the session of each "swap=<Base64>; ..." Set-Cookie value."""
    for cookie in set_cookies:
        name, _, rest = cookie.partition("=")
        if name.strip() != "swap":
            continue
        value = rest.split(";", 1)[0].strip()
        try:
            _issued.add(base64.b64decode(value, validate=True).decode("utf-8"))
        except (binascii.Error, UnicodeDecodeError, ValueError):
            pass


def is_issued(session):
    return session is not None and session in _issued


def cookie_session(request):
    """The session the request's "swap" cookie carries, when this appliance handed it out."""
    value = request.cookies.get("swap")
    if value is None:
        return None
    try:
        session = base64.b64decode(value.strip(), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return None
    return session if session in _issued else None
