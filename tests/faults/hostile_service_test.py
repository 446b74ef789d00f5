"""A service that turns on the daemon: it echoes every request back inside
its error answers, or sends answers of a hundred megabytes. No token reaches
the log file, standard error or the log page, and each answer costs the
daemon a bounded amount of memory. Run as root inside scripts/sandbox.sh."""
import http.server
import os
import threading
import unittest

from blackbox_support import records
from blackbox_support import service
from blackbox_support.daemon import KOBO_DB, STATE_DIR, write_library
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request

REFRESH_TOKEN = "refresh-secret-7d41c0e9"


class HostileService(http.server.ThreadingHTTPServer):
    """Answers every POST as `self.mode` says."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", service.STANDIN_PORT), Handler)
        self.mode = "echo"
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        mode = self.server.mode
        if mode == "echo":
            self.answer(400, str(self.headers).encode() + body)
        elif mode == "echo-message":
            # A GraphQL error whose message quotes the request.
            quoted = (str(self.headers) + body.decode()).replace("\\", "\\\\").replace('"', '\\"')
            self.answer(200, ('{"errors":[{"message":"bad request: ' + quoted.replace("\n", " ") + '"}]}').encode())
        elif mode == "many-values":
            self.answer(200, b"[" + b"{}," * 1_300_000 + b"{}]")
        else:  # "huge-200", "huge-500": 100 MB
            self.stream(200 if mode == "huge-200" else 500, 100 << 20)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b'{"x":"' + b"y" * 65500 + b'"},'
        try:
            for _ in range(size // len(chunk)):
                self.wfile.write(chunk)
        except OSError:
            pass  # the daemon stopped reading


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class HostileServiceTest(service.ServiceTestCase):
    def setUp(self):
        self.set_up_device(-60)
        write_library("sample", KOBO_DB)
        with open(os.path.join(STATE_DIR, "user"), "wb") as f:
            f.write(records.encode("UserState", f'access_token: "{token_for(-60)}" refresh_token: "{REFRESH_TOKEN}"'))
        self.service = HostileService()
        self.addCleanup(self.service.stop)
        self.start_daemon_after_first_pass()  # refreshes against the echo

    def run_pass(self, access_token, refresh_token):
        before = service.passes(self.daemon)[0]
        status, _, _ = request("GET", f"/callback?access_token={access_token}&refresh_token={refresh_token}")
        self.assertEqual(status, 200)
        service.wait_pass_over(self.daemon, before)

    def test_echoed_tokens_never_reach_the_log_stderr_or_the_log_page(self):
        expired = token_for(-60)
        valid = token_for(3600)
        tokens = [REFRESH_TOKEN, expired, valid]
        for mode in ("echo", "echo-message"):
            self.service.mode = mode
            self.run_pass(expired, REFRESH_TOKEN)  # the refresh echoes the refresh token
            self.run_pass(valid, REFRESH_TOKEN)  # each book's requests echo the access token
        log, stderr = self.daemon.log_file(), self.daemon.stderr()
        page = request("GET", "/logs")[1].decode("utf-8", "replace")
        self.assertEqual(len(self.daemon.log_lines("token refresh failed")), 3)
        self.assertGreater(len(self.daemon.log_lines("sync book failed")), 0)
        for where, text in (("log file", log), ("stderr", stderr), ("/logs", page)):
            self.assertIn("[redacted]", text, where)
            for token in tokens:
                self.assertNotIn(token, text, where)

    def test_huge_answers_are_cut_off(self):
        pid = self.daemon.proc.pid
        figures = [f"after start and a first echoed pass {peak_kib(pid) / 1024:.1f} MiB"]
        expired = token_for(-60)
        for mode, error in (("huge-200", "read response: answer longer than 4194304 bytes"),
                            ("huge-500", "[cut: more than 4194304 bytes in all]"),
                            ("many-values", "invalid answer: more than 100000 values")):
            self.service.mode = mode
            self.run_pass(expired, REFRESH_TOKEN)
            last = self.daemon.log_lines("token refresh failed")[-1]
            self.assertIn(error, last[-1])
            self.assertLess(len("\t".join(last)), 100 * 1024, "the error quotes at most 16 KiB of the answer")
            figures.append(f"{mode} {peak_kib(pid) / 1024:.1f} MiB")
        self.assertIsNone(self.daemon.proc.poll())
        print("\n[figure] daemon peak memory (VmHWM) after each hostile answer: " + "; ".join(figures), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
