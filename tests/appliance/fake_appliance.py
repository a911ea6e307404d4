#!/usr/bin/env python3
"""The fake appliance: a scripted HTTPS server on loopback for the agent's tests.

Run: fake_appliance.py --dir DIR --cert server.pem --key server.key [--plain] [--port N]
It writes DIR/port once it listens, records every request as one JSON object a line in
DIR/requests.jsonl and answers from DIR/routes.json (written by the test) and from the
route modules in routes/ (see appliance/routing.py)."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from appliance.server import main  # noqa: E402

if __name__ == "__main__":
    main()
