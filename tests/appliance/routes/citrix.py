"""The Citrix bookmark's endpoints.

Both are read as sent, never decoded by a URL or form parser: the request target must
be exactly one of the two forms below, and the Cookie line exactly "swap=<Base64>;" (the
session cookie alone) with a session this appliance handed out, else 403.

GET /cgi-bin/citrixICA?queryCitrixDownloadURL=true answers 200 and the JSON object
{"url": DOWNLOAD_URL}.

GET /cgi-bin/citrixICA?val=<token> answers the ICA file the token names. The token comes
percent-encoded as the agent's formEncode writes it (letters, digits and "-._~" as they
are, every other byte as %XX in upper-case hex); any other bytes get 400. The token
is "<kind>[.<address port>[.<cgp port>]]" (ports 1494 and 2598 when not given):

  lf      a desktop's ICA file with line feeds: "Address=127.0.0.1:<address port>",
          "CGPAddress=*:<cgp port>" and the usual other lines
  crlf    the same file with CR LF line ends
  nocgp   the same with line feeds and no "CGPAddress=" line
  empty   status 200 and an empty body
  fail    status 500

Any other token gets 404.
"""

import string

from appliance import sessions
from appliance.routing import Reply, percent_decoded, route

DOWNLOAD_URL = "https://downloads.example.com/citrix/linux?from=portal&lang=en"


def ica_file(address_port, cgp_port, cgp=True):
    lines = ["[WFClient]", "Version=2", "", "[ApplicationServers]", "Desktop=", "",
             "[Desktop]", f"Address=127.0.0.1:{address_port}"]
    if cgp:
        lines.append(f"CGPAddress=*:{cgp_port}")
    lines += ["TransportDriver=TCP/IP", "InitialProgram=#Desktop", "ClientAudio=On"]
    return lines


FORM_KEPT = frozenset(string.ascii_letters + string.digits + "-._~")
DOWNLOAD_URL_QUERY = "/cgi-bin/citrixICA?queryCitrixDownloadURL=true"
ICA_PREFIX = "/cgi-bin/citrixICA?val="


def form_decoded(raw):
    """The value formEncode wrote, or None for bytes it never writes."""
    return percent_decoded(raw, FORM_KEPT)


def has_session(request):
    cookie = request.header("Cookie") or ""
    if not (cookie.startswith("swap=") and cookie.endswith(";")) or cookie.count(";") != 1:
        return False
    return sessions.is_issued(sessions.decoded(cookie[len("swap="):-1]))


@route("GET", prefix="/cgi-bin/citrixICA")
def citrix_ica(request):
    if request.path != DOWNLOAD_URL_QUERY and not request.path.startswith(ICA_PREFIX):
        return None
    if not has_session(request):
        return Reply(status=403, reason="Forbidden", body="no session")
    if request.path == DOWNLOAD_URL_QUERY:
        return Reply(headers=[("Content-Type", "application/json")],
                     body='{"url": "%s"}' % DOWNLOAD_URL)
    token = form_decoded(request.path[len(ICA_PREFIX):])
    if token is None:
        return Reply(status=400, reason="Bad Request", body="token not form-encoded")
    kind, *ports = token.split(".")
    if kind == "fail":
        return Reply(status=500, reason="Internal Server Error", body="no ICA file")
    if kind == "empty":
        return Reply(body="")
    if kind not in ("lf", "crlf", "nocgp") or len(ports) > 2 or \
            not all(port.isdigit() for port in ports):
        return None
    address_port = ports[0] if ports else "1494"
    cgp_port = ports[1] if len(ports) > 1 else "2598"
    end = "\r\n" if kind == "crlf" else "\n"
    lines = ica_file(address_port, cgp_port, cgp=kind != "nocgp")
    return Reply(headers=[("Content-Type", "application/x-ica")],
                 body=end.join(lines) + end)
