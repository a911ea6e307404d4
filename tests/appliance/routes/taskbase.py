"""The session lookup and the archive downloads of the task base.

POST /cgi-bin/extendauthentication with "action=query&extendid=<id>" answers 200 and
sets the session cookie "swap" (the value ends with ";" as the appliance writes it)
to the Base64 of "session-<id>"; an extendid of "expired" gets 403 and no cookie. The
body is read byte for byte: an <id> that is not exactly as urlEncode writes it (such as
"%2B" for a "+") gets 400.

GET of the archives the agent downloads ("/OrvaneGantrel.tgz", "/KQCMac.tgz",
"/ZRMac.tgz", "/OPSWAT-OSX.tgz") answers a small gzip-compressed tar archive holding
"<name>/README" and "<name>/bin/run" (executable), built when asked; "?framing=chunked"
sends it chunked in pieces of 100 bytes.
"""

import base64
import io
import tarfile
import urllib.parse

from appliance.routing import Reply, route, url_decoded


@route("POST", "/cgi-bin/extendauthentication")
def extend_authentication(request):
    form = request.raw_form
    if form.get("action") != "query":
        return Reply(status=400, reason="Bad Request", body="unknown action")
    extend_id = url_decoded(form.get("extendid", ""))
    if extend_id is None:
        return Reply(status=400, reason="Bad Request", body="extendid not url-encoded")
    if extend_id == "expired":
        return Reply(status=403, reason="Forbidden", body="session expired")
    session = base64.b64encode(("session-" + extend_id).encode()).decode()
    return Reply(set_cookies=[f"swap={session}; path=/; secure"], body="ok")


def archive(name):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for member, text, mode in ((f"{name}/README", f"{name} archive\n", 0o644),
                                   (f"{name}/bin/run", "#!/bin/sh\necho run\n", 0o755)):
            payload = text.encode()
            info = tarfile.TarInfo(member)
            info.size = len(payload)
            info.mode = mode
            tar.addfile(info, io.BytesIO(payload))
    return data.getvalue()


def download(request):
    target = urllib.parse.urlsplit(request.path)
    name = target.path.lstrip("/").rsplit(".", 1)[0]
    chunked = urllib.parse.parse_qs(target.query).get("framing") == ["chunked"]
    return Reply(headers=[("Content-Type", "application/octet-stream")], body=archive(name),
                 framing="chunked" if chunked else "length", chunk_size=100)


for path in ("/OrvaneGantrel.tgz", "/KQCMac.tgz", "/ZRMac.tgz", "/OPSWAT-OSX.tgz"):
    route("GET", prefix=path)(download)
