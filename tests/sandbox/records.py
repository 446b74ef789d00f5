"""The daemon's state files, written and read through protoc and the
schema in src/state/state.proto, as their text format."""
import base64
import json
import os
import subprocess

SCHEMA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "state")


def _protoc(mode, message, data):
    result = subprocess.run(["protoc", f"--proto_path={SCHEMA_DIR}", f"--{mode}=bindle.{message}", "state.proto"],
                            input=data, capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"protoc --{mode} {message}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def encode(message, text):
    """The wire form of `text`, e.g. encode("DevConfig", 'dev_mode: true')."""
    return _protoc("encode", message, text.encode())


def decode(message, path):
    """The text form of the record in `path`; "" for an empty record."""
    with open(path, "rb") as f:
        return _protoc("decode", message, f.read()).decode()


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def access_token(exp):
    """A token shaped like the service's, expiring at `exp` (Unix seconds)."""
    return ".".join([_b64url(b'{"alg":"HS256"}'), _b64url(json.dumps({"exp": exp}).encode()), "c2ln"])
