"""Access tokens shaped like the service's: a JWT whose payload holds only
its expiry, which is all the daemon reads of it."""
import base64
import json
import time


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def access_token(exp):
    """A token expiring at `exp` (Unix seconds)."""
    return ".".join([_b64url(b'{"alg":"HS256"}'), _b64url(json.dumps({"exp": exp}).encode()), "c2ln"])


def token_for(lifetime):
    """A token expiring `lifetime` seconds from now (in the past when negative)."""
    return access_token(int(time.time()) + lifetime)
