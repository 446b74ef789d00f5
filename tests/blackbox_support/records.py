"""The daemon's state records (src/state/state.proto).

Written and read in their text form through protoc and the schema, so that
a test states a record as the schema names it; and read strictly from the
wire format alone (`fields` and the readers below it), for the checks that a
record on disk is whole, which must not share code with the daemon's own
decoder."""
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


class Corrupt(Exception):
    pass


def _varint(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise Corrupt(f"varint runs past the end at {pos}")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def fields(data):
    """The (field number, value) pairs of one record: int for varints,
    bytes for length-delimited fields. Raises Corrupt on any malformation."""
    out = []
    pos = 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise Corrupt("field number 0")
        if wire == 0:
            value, pos = _varint(data, pos)
        elif wire == 2:
            length, pos = _varint(data, pos)
            if pos + length > len(data):
                raise Corrupt("length runs past the end")
            value = bytes(data[pos:pos + length])
            pos += length
        else:
            raise Corrupt(f"unexpected wire type {wire}")
        out.append((number, value))
    return out


def _strings(data, names):
    record = {name: "" for name in names.values()}
    for number, value in fields(data):
        if number in names:
            if not isinstance(value, bytes):
                raise Corrupt(f"field {number} is not a string")
            record[names[number]] = value.decode("utf-8")  # UnicodeDecodeError: not UTF-8
    return record


def user_state(data):
    return _strings(data, {1: "access_token", 2: "refresh_token"})


def dev_config(data):
    record = _strings(data, {2: "connect_url", 3: "api_url"})
    record["dev_mode"] = any(n == 1 and v == 1 for n, v in fields(data))
    return record
