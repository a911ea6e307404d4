"""The endpoint-control exchanges.

GET /cgi-bin/sslvpnclient?epcversionquery=qvv answers the package version as
"OPSWAT_VERSION: 4.3.1;" (the package itself is the archive "/OPSWAT-OSX.tgz" of
taskbase.py). GET /cgi-bin/sslvpnclient?getepcprofiles=portal answers the check
settings and two empty profile lists as body lines "X-FK-<name>: <value>" ending in
CR LF.

POST /cgi-bin/epcs checks the raw body: "checkfailed=true|false&logoutneeded=false",
then "&epcallow=" and "&epcdeny=" each followed by a result text percent-encoded with
upper-case escapes, only the bytes letters, digits and ~!#$'()*+,-./:;=?@[]_ left as
they are. Anything else gets 400. The verdict is "block" when a profile of either text
lists a policy (a failing profile's entry ends ";]"), else "pass"; a block carries the
reasons "Profile check failed;Contact your administrator" in "X-FK-epcmsg: ".

POST /cgi-bin/sessionStatus answers {"status": "ok", "epcStatus": 2}; tests script
other sequences through their own route table.
"""

import json
import re
import urllib.parse

from appliance.routing import Reply, route

ENCODED = r"(?:[A-Za-z0-9~!#$'()*+,\-./:;=?@\[\]_]|%[0-9A-F]{2})+"
RESULT_BODY = re.compile(
    rb"checkfailed=(?:true|false)&logoutneeded=false"
    rb"(?:&epcallow=(" + ENCODED.encode() + rb"))?"
    rb"(?:&epcdeny=(" + ENCODED.encode() + rb"))?")

PROFILES = ("X-FK-recurring-mode: 0\r\n"
            "X-FK-recurring-period: 0\r\n"
            "X-FK-log-detail-message: 0\r\n"
            "X-FK-sslvpnnac-allow: {}\r\n"
            "X-FK-sslvpnnac-deny: {}\r\n")


@route("GET", "/cgi-bin/sslvpnclient?epcversionquery=qvv")
def epc_version(request):
    return Reply(body="OPSWAT_VERSION: 4.3.1;\r\n")


@route("GET", "/cgi-bin/sslvpnclient?getepcprofiles=portal")
def epc_profiles(request):
    return Reply(body=PROFILES)


@route("POST", "/cgi-bin/epcs")
def epc_result(request):
    match = RESULT_BODY.fullmatch(request.body)
    if match is None:
        return Reply(status=400, reason="Bad Request", body="malformed result")
    texts = [urllib.parse.unquote(part.decode("ascii")) for part in match.groups() if part]
    if any(";]" in text for text in texts):
        return Reply(body="X-FK-epcret: block\r\n"
                          "X-FK-epcmsg: Profile check failed;Contact your administrator\r\n")
    return Reply(body="X-FK-epcret: pass\r\n")


@route("POST", "/cgi-bin/sessionStatus")
def session_status(request):
    return Reply(headers=[("Content-Type", "application/json")],
                 body=json.dumps({"status": "ok", "epcStatus": 2}))
