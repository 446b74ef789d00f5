"""Small HTTP helpers for the fault tests."""
import http.client
import time

from blackbox_support.daemon import PORT


def request(method, path, body=None, headers=None, timeout=10.0):
    """(status, body, seconds) of one request on a fresh connection."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read(), time.monotonic() - start
    finally:
        conn.close()


def save_dev_config(connect_url, api_url="http://127.0.0.1:9/graphql"):
    return request("POST", "/devmodeon", body=f"enabled=on&connect_url={connect_url}&api_url={api_url}",
                   headers={"Content-Type": "application/x-www-form-urlencoded"})


def save_tokens(access, refresh):
    return request("GET", f"/callback?access_token={access}&refresh_token={refresh}")
