"""The device registration.

POST /cgi-bin/registerDevice with "status=registerpda&pdajson=<Base64 of a JSON object>"
answers 200 "ok" when the object holds "os", "deviceid" and an object "detail"; anything
else gets 400. The Base64 text is read byte for byte, as it stands in the body: an
escaped "+", "/" or "=" is not Base64.
"""

import base64
import binascii
import json

from appliance.routing import Reply, route


@route("POST", "/cgi-bin/registerDevice")
def register_device(request):
    form = request.raw_form
    if form.get("status") != "registerpda":
        return Reply(status=400, reason="Bad Request", body="unknown status")
    try:
        device = json.loads(base64.b64decode(form.get("pdajson", ""), validate=True))
    except (binascii.Error, ValueError):
        return Reply(status=400, reason="Bad Request", body="bad pdajson")
    if (not isinstance(device, dict) or not isinstance(device.get("os"), str)
            or not isinstance(device.get("deviceid"), str)
            or not isinstance(device.get("detail"), dict)):
        return Reply(status=400, reason="Bad Request", body="incomplete device")
    return Reply(body="ok")
