#!/usr/bin/env python3
"""Drives a headless browser through the live mirror's page (python3 standard library).

Starts chromium-headless-shell with --remote-debugging-pipe (DevTools protocol as
NUL-separated JSON on descriptors 3 and 4), opens the page with the Basic
credentials as an extra header, and runs one fixed scenario, printing one line
per step reached:

  PROMPT_OK   the screen area shows the REPL prompt
  LS_OK       "ls" typed in the page reached the REPL (its answer shows)
  CTRLC_OK    Ctrl-C typed in the page ended a stalled turn; a command typed
              afterwards ran
  SHOT_OK     the screenshot was written
  RESIZE_OK   after RESIZE_COMMAND ran, the page uses 100 columns

Usage: devtools_drive.py URL USER PASSWORD SCREENSHOT RESIZE_COMMAND
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def wire():
            for src, dst in ((to_r, 3), (from_w, 4)):
                if src == dst:
                    os.set_inheritable(dst, True)
                else:
                    os.dup2(src, dst)

        self.proc = subprocess.Popen(
            ["chromium-headless-shell", "--no-sandbox", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "--window-size=1000,700", "about:blank"],
            preexec_fn=wire, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, timeout=20):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session and not method.startswith("Target."):
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        end = time.time() + timeout
        while time.time() < end:
            while b"\0" in self.buf:
                raw, self.buf = self.buf.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                    return reply.get("result", {})
            chunk = os.read(self.from_r, 65536)
            if not chunk:
                raise RuntimeError("browser closed")
            self.buf += chunk
        raise RuntimeError(method + ": no answer")

    def text(self):
        r = self.call("Runtime.evaluate", {"expression": "document.getElementById('scr').innerText",
                                           "returnByValue": True})
        return r.get("result", {}).get("value", "") or ""

    def value(self, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True})
        return r.get("result", {}).get("value")

    def wait(self, pred, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return True
            time.sleep(0.1)
        return False

    def key(self, key, code, vk, modifiers=0):
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": code,
                                                 "windowsVirtualKeyCode": vk, "modifiers": modifiers})

    def type_line(self, text):
        self.call("Input.insertText", {"text": text})
        time.sleep(0.2)
        self.key("Enter", "Enter", 13)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def main():
    url, user, password, shot, resize = sys.argv[1:6]
    profile = tempfile.mkdtemp(prefix="morvek-browser-")
    b = Browser(profile)
    try:
        target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        b.session = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        b.call("Network.enable")
        token = base64.b64encode((user + ":" + password).encode()).decode()
        b.call("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})
        b.call("Page.enable")
        b.call("Page.navigate", {"url": url})
        if not b.wait(lambda: "\u276f" in b.text()):
            print("screen: " + b.text()[-400:])
            return 1
        print("PROMPT_OK", flush=True)
        b.value("document.getElementById('in').focus()")
        b.type_line("ls")
        if not b.wait(lambda: "answer to ls" in b.text()):
            return 1
        print("LS_OK", flush=True)
        b.type_line("stall please")
        time.sleep(1.0)
        b.key("c", "KeyC", 67, modifiers=2)
        time.sleep(0.5)
        b.type_line("/webmirror-status")
        if not b.wait(lambda: "Web mirror status:" in b.text()):
            return 1
        print("CTRLC_OK", flush=True)
        time.sleep(0.5)
        png = b.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        print("SHOT_OK", flush=True)
        subprocess.run(resize, shell=True, check=False)
        if not b.wait(lambda: b.value("COLS") == 100, timeout=10):
            print("cols: %s" % b.value("COLS"))
            return 1
        print("RESIZE_OK", flush=True)
        return 0
    finally:
        b.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
