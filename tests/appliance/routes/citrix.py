"""The Citrix bookmark's endpoints.

GET /cgi-bin/citrixICA?queryCitrixDownloadURL=true answers 200 and the JSON object
{"url": DOWNLOAD_URL}.

GET /cgi-bin/citrixICA?val=<token> answers the ICA file the token names, to a request
whose cookie "swap" carries a session this appliance handed out (else 403). The token
is "<kind>[.<address port>[.<cgp port>]]" (ports 1494 and 2598 when not given):

  lf      a desktop's ICA file with line feeds: "Address=127.0.0.1:<address port>",
          "CGPAddress=*:<cgp port>" and the usual other lines
  crlf    the same file with CR LF line ends
  nocgp   the same with line feeds and no "CGPAddress=" line
  empty   status 200 and an empty body
  fail    status 500

Any other token gets 404.
"""

import base64
import binascii
import urllib.parse

from appliance import sessions
from appliance.routing import Reply, route

DOWNLOAD_URL = "https://downloads.example.com/citrix/linux?from=portal&lang=en"


def ica_file(address_port, cgp_port, cgp=True):
    lines = ["[WFClient]", "Version=2", "", "[ApplicationServers]", "Desktop=", "",
             "[Desktop]", f"Address=127.0.0.1:{address_port}"]
    if cgp:
        lines.append(f"CGPAddress=*:{cgp_port}")
    lines += ["TransportDriver=TCP/IP", "InitialProgram=#Desktop", "ClientAudio=On"]
    return lines


def has_session(request):
    try:
        session = base64.b64decode(request.cookies.get("swap", ""), validate=True).decode()
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return False
    return sessions.is_issued(session)


@route("GET", prefix="/cgi-bin/citrixICA")
def citrix_ica(request):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query,
                                  keep_blank_values=True)
    if query.get("queryCitrixDownloadURL") == ["true"]:
        return Reply(headers=[("Content-Type", "application/json")],
                     body='{"url": "%s"}' % DOWNLOAD_URL)
    if not has_session(request):
        return Reply(status=403, reason="Forbidden", body="no session")
    token = query.get("val", [""])[0]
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
