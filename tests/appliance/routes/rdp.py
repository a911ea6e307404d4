"""The RDP bookmark's endpoints: its settings and the farm discovery.

POST /cgi-bin/tscbookmark ("method=native&bmId=<id>[&<csrf token>][&tmpUsername=..]
[&tmpPassword=..][&tmpDomain=..]", values as the agent's urlEncode writes them, read byte
for byte; cookie "swap" of a session this appliance handed out, else 403) answers by the
bookmark id:
  error       {"errormsg": "OP_POLICY_DENY"}
  notjson     an HTML page (it names an "ssoPassword", which must never reach a log)
  needcred    {"errormsg": "needcredential"} until tmpUsername is "alice" and tmpPassword
              "p&ss w%rd+1" (url_decoded); then the plain settings
  farm        the settings of a farm: "isTsFarm" 1, "termServer" "farm.example.test",
              "loadBalanceInfo" "tsv://MS Terminal Services Plugin.1.Farm1"
  anything else   plain settings: "termServer" "10.0.0.5", "termServerPort" "3389",
              "bookmarkname" "Desk <id>"
A test's own route for the path takes precedence (settings pointing at a real server).

GET /wsproxy?bmID=-3389 with the cookie "swap" of a handed-out session is the farm
discovery (any other WebSocket request goes to routes/websocket.py). After the 101 every
text message of the agent takes the next answer of <dir>/farm.json (the last repeats):
  {"answers": [{"reply": {...}} | {"text": "..."} | {"silent": true} | {"close": true}]}
"reply" sends the object as a JSON text frame, "text" the text as it stands, "silent"
nothing, "close" a close frame; an answer that is a list sends each of its items. Without the file every message is answered
{"flag": 8193, "serveraddr": "rds-1.farm.example.test"}. A close frame of the agent is
answered with a close frame and ends the connection. Frames are recorded as in
routes/websocket.py: {"ws": "frame", "fin", "opcode", "masked", "length",
"payloadBase64"}, and the end as {"ws": "end"}.
"""

import json

from appliance import sessions
from appliance.routing import Reply, route, url_decoded
from appliance.wsframes import accept_value, frame, next_message_frame

SETTINGS = {
    "bookmarkname": "Desk",
    "termServer": "10.0.0.5",
    "termServerPort": "3389",
    "isFullScreen": 0,
    "width": 1024,
    "height": 768,
    "colorDepth": 24,
    "isTsFarm": 0,
}
CREDENTIAL = ("alice", "p&ss w%rd+1")
DEFAULT_ANSWER = {"reply": {"flag": 0x2001, "serveraddr": "rds-1.farm.example.test"}}


def json_reply(value):
    return Reply(headers=[("Content-Type", "application/json")], body=json.dumps(value))


@route("POST", "/cgi-bin/tscbookmark")
def tscbookmark(request):
    if sessions.cookie_session(request) is None:
        return Reply(status=403, reason="Forbidden", body="no session")
    form = request.raw_form
    bookmark = url_decoded(form.get("bmId", "")) or ""
    if form.get("method") != "native":
        return Reply(status=400, reason="Bad Request", body="unknown method")
    settings = dict(SETTINGS, bookmarkname="Desk " + bookmark)
    if bookmark == "error":
        return json_reply({"errormsg": "OP_POLICY_DENY"})
    if bookmark == "notjson":
        return Reply(headers=[("Content-Type", "text/html")],
                     body="<html><body>ssoPassword=c2VjcmV0LXBhc3N3b3Jk</body></html>")
    if bookmark == "needcred":
        given = tuple(url_decoded(form[key]) if key in form else None
                      for key in ("tmpUsername", "tmpPassword"))
        if given != CREDENTIAL:
            return json_reply({"errormsg": "needcredential"})
    if bookmark == "farm":
        settings.update(isTsFarm=1, termServer="farm.example.test",
                        loadBalanceInfo="tsv://MS Terminal Services Plugin.1.Farm1")
    return json_reply(settings)


def farm_answers(connection):
    try:
        with open(connection.server.directory / "farm.json", encoding="utf-8") as f:
            return json.load(f).get("answers") or [DEFAULT_ANSWER]
    except FileNotFoundError:
        return [DEFAULT_ANSWER]


@route("GET", "/wsproxy?bmID=-3389", raw=True,
       when=lambda request: sessions.cookie_session(request) is not None)
async def farm_discovery(request, connection):
    writer = connection.writer
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                  + accept_value(request.header("Sec-WebSocket-Key") or "")
                  + "\r\nSec-WebSocket-Protocol: binary\r\n\r\n").encode())
    await writer.drain()
    answers = farm_answers(connection)
    served = 0
    try:
        while True:
            message = await next_message_frame(connection)
            if message is None:
                return
            if message[0] not in (1, 2):
                continue
            answer = answers[min(served, len(answers) - 1)]
            served += 1
            for item in answer if isinstance(answer, list) else [answer]:
                if "reply" in item:
                    writer.write(frame(1, json.dumps(item["reply"]).encode()))
                elif "text" in item:
                    writer.write(frame(1, item["text"].encode()))
                elif item.get("close"):
                    writer.write(frame(8, b""))
            await writer.drain()
    finally:
        connection.record({"ws": "end"})
