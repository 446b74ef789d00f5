"""Headless Chromium at a phone's width, one process per page load: the DOM
as Chromium built it, and screenshots under <build>/screenshots."""
import html.parser
import os
import shutil
import subprocess
import tempfile

from blackbox_support.daemon import binary_dir

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
SHOTS = os.path.join(binary_dir(), "screenshots")


class VisibleText(html.parser.HTMLParser):
    """The text nodes of a page outside <style>, <script>, <title> and <head>,
    every start tag with its attributes, and each link's href by its text."""

    def __init__(self):
        super().__init__()
        self.parts = []
        self.skip = 0
        self.tags = []
        self.links = {}
        self._href = None
        self._link_text = ""

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag in ("style", "script", "title", "head"):
            self.skip += 1
        if tag == "a":
            self._href, self._link_text = dict(attrs).get("href", ""), ""

    def handle_endtag(self, tag):
        if tag in ("style", "script", "title", "head"):
            self.skip -= 1
        if tag == "a" and self._href is not None:
            self.links[self._link_text.strip()] = self._href
            self._href = None

    def handle_data(self, data):
        if self._href is not None:
            self._link_text += data
        if not self.skip and data.strip():
            self.parts.append(data.strip())


def visible(dom):
    parser = VisibleText()
    parser.feed(dom)
    parser.close()
    return parser


class Browser:
    """`extra_args` go to every Chromium run, e.g. --host-resolver-rules."""

    def __init__(self, *extra_args):
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        self.extra_args = list(extra_args)

    def _run(self, *args):
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--hide-scrollbars", f"--user-data-dir={self.profile}", "--window-size=390,844",
               "--force-device-scale-factor=2", *self.extra_args, *args]
        env = dict(os.environ, HOME=self.profile)
        return subprocess.run(cmd, capture_output=True, timeout=120, env=env, stdin=subprocess.DEVNULL)

    def dom(self, url):
        result = self._run("--dump-dom", url)
        if result.returncode != 0:
            raise AssertionError(f"chromium failed: {result.stderr.decode(errors='replace')[-2000:]}")
        return result.stdout.decode()

    def screenshot(self, url, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        if os.path.exists(path):
            os.remove(path)
        self._run(f"--screenshot={path}", url)
        if not os.path.exists(path):
            raise AssertionError(f"no screenshot {path}")
        return path
