"""The daemon's /status document: passes ended, whether one runs, and how
the newest ended ("lastPass": "end", "failed", "booksSent", ...)."""
import http.client
import json

PORT = 5626


def fetch(port=PORT):
    """The document, or None while the daemon does not answer."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", "/status")
            response = conn.getresponse()
            return json.loads(response.read()) if response.status == 200 else None
        finally:
            conn.close()
    except (OSError, http.client.HTTPException, ValueError):
        return None
