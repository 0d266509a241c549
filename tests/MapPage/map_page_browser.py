#!/usr/bin/env python3
"""The map page in a real headless browser, driven as a person would through the DevTools protocol.

Makes a sample dataset, turns it into a map with the tool (with the height model, to check the
page's heights against), adds a second view (the same data in a north-looking frame tilted 45
degrees, for the switch), opens OUT/index.html from disk with every host name unresolvable, and
checks: nothing outside OUT is asked for, a click shows the height model's height, a second click
their difference, and switching views keeps the clicked ground point in the middle.

Usage: map_page_browser.py VANTREL_TOOL SCREENSHOT_FOLDER
Exit 77 (skipped) when no chromium is installed.
"""
import base64
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIPPED = 77
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if CHROMIUM is None:
    print("SKIP: no chromium on PATH (scripts/deps installs it)")
    sys.exit(SKIPPED)

import websocket  # Debian's python3-websocket
from osgeo import gdal

gdal.UseExceptions()

TOOL, SHOTS = sys.argv[1], sys.argv[2]
RESOLUTION = 0.1
ORIGIN = (500000.0, 3320000.0, 250.0)
TILT = math.radians(45.0)
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


def run(args):
    result = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        sys.exit("vantrel %s failed: %s" % (" ".join(args), result.stderr))


class DevTools:
    """One page's DevTools connection: commands wait for their answer, events are kept."""

    def __init__(self, url):
        self.socket = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.evaluate(expression):
                return True
            time.sleep(0.1)
        return False

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def screenshot(self, name):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(SHOTS, name)
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        print("screenshot " + path)

    def settle(self, quiet=1.5, seconds=60):
        """Waits until no request has started for `quiet` seconds."""
        deadline = time.time() + seconds
        last = len(self.requests())
        still_since = time.time()
        while time.time() < deadline and time.time() - still_since < quiet:
            self.evaluate("1")
            if len(self.requests()) != last:
                last = len(self.requests())
                still_since = time.time()
            time.sleep(0.1)

    def requests(self):
        return [e["params"]["request"]["url"] for e in self.events if e["method"] == "Network.requestWillBeSent"]

    def failed_loads(self):
        return [e["params"] for e in self.events if e["method"] == "Network.loadingFailed"]


def start_browser(profile):
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, "--window-size=1000,760", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=dict(os.environ, DISPLAY=""))
    deadline = time.time() + 120
    while time.time() < deadline:
        line = browser.stderr.readline()
        found = re.search(r"DevTools listening on (ws://\S+)", line)
        if found:
            return browser, found.group(1)
        if line == "" and browser.poll() is not None:
            break
    browser.kill()
    sys.exit("chromium did not start its DevTools endpoint")


def page_socket(browser_url):
    port = re.search(r":(\d+)/", browser_url).group(1)
    with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=30) as answer:
        pages = [t for t in json.load(answer) if t["type"] == "page"]
    return pages[0]["webSocketDebuggerUrl"]


def north_frame():
    t = TILT
    return {"direction": "north", "tilt": t, "right": [1.0, 0.0, 0.0], "up": [0.0, math.cos(t), math.sin(t)],
            "towardsCamera": [0.0, -math.sin(t), math.cos(t)], "referenceHeight": 0.0}


def readout(page):
    text = page.evaluate("document.getElementById('readout').textContent")
    values = {}
    for key, pattern in (("x", r"x: (-?[\d.]+)"), ("y", r"y: (-?[\d.]+)"), ("height", r"height: (-?[\d.]+)"),
                         ("difference", r"difference from the last point: (-?[\d.]+)")):
        found = re.search(pattern, text)
        values[key] = float(found.group(1)) if found else None
    return values


def centre_offset(page, u, v):
    """How far, in screen pixels, view point (u, v) lies from the middle of the map."""
    return page.evaluate(
        "(() => { const m = VantrelMap.map; const p = m.getPixelFromCoordinate([%r, %r]);"
        " const s = m.getSize(); return Math.hypot(p[0] - s[0] / 2, p[1] - s[1] / 2); })()" % (u, v))


def click_view_point(page, u, v, clicks):
    x, y = page.evaluate("VantrelMap.map.getPixelFromCoordinate([%r, %r])" % (u, v))
    page.click(x, y)
    check(page.wait_for("document.getElementById('readout').dataset.clicks === '%d'" % clicks),
          "click %d at view point (%.2f, %.2f) is answered" % (clicks, u, v))
    return readout(page)


def click_compass(page, direction):
    x, y = page.evaluate(
        "(() => { const r = document.querySelector('#compass [data-direction=%s]').getBoundingClientRect();"
        " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % direction)
    page.click(x, y)
    check(page.wait_for("VantrelMap.state.direction === '%s'" % direction), "the compass shows " + direction)


def main():
    os.makedirs(SHOTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantrel-map-page-")
    browser = None
    try:
        dataset, first, out = (os.path.join(work, name) for name in ("ds", "first", "out"))
        run(["make-sample", dataset, "--tiles", "3", "2", "--tile-size", "30", "--levels", "1", "--texture", "64",
             "--srs-origin", "%g,%g,%g" % ORIGIN])
        run(["ortho", dataset, first, "--resolution", str(RESOLUTION), "--max-size", "700"])
        # A second view from the same data: a north-looking frame the page must switch to by its formulas.
        os.makedirs(os.path.join(out, "north"))
        shutil.copytree(os.path.join(first, "map"), os.path.join(out, "north", "map"))
        view_file = os.path.join(out, "north", "map", "view.json")
        with open(view_file) as f:
            view = json.load(f)
        view.update(north_frame())
        with open(view_file, "w") as f:
            json.dump(view, f)
        # Height scripts name themselves by their path from the page, as a north run's do.
        heights_folder = os.path.join(out, "north", "map")
        for block in os.listdir(heights_folder):
            folder = os.path.join(heights_folder, block, "h")
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                with open(os.path.join(folder, name)) as f:
                    text = f.read()
                with open(os.path.join(folder, name), "w") as f:
                    f.write(text.replace('("map/', '("north/map/', 1))
        run(["ortho", dataset, out, "--resolution", str(RESOLUTION), "--max-size", "700", "--geotiff"])
        step = view["heightStep"]

        dsm = gdal.Open(os.path.join(out, "0dsm.tif"))
        gt = dsm.GetGeoTransform()
        heights = dsm.GetRasterBand(1).ReadAsArray()

        def dsm_pixel(column, row):
            x = gt[0] + (column + 0.5) * gt[1]
            y = gt[3] + (row + 0.5) * gt[5]
            return x, y, float(heights[row][column])

        browser, browser_url = start_browser(os.path.join(work, "profile"))
        page = DevTools(page_socket(browser_url))
        page.call("Network.enable")
        page.call("Page.enable")
        index = os.path.join(out, "index.html")
        page.call("Page.navigate", url="file://" + index)
        check(page.wait_for("!!(window.VantrelMap && VantrelMap.state && VantrelMap.state.direction)"),
              "the page starts")
        page.settle()
        page.screenshot("map-page-vertical.png")

        # Only files inside OUT are asked for, and every one of them loads.
        outside = [url for url in page.requests() if not url.startswith("file://" + out + "/")]
        check(not outside, "nothing outside OUT is asked for %s" % outside[:5])
        tiles = [url for url in page.requests() if url.endswith(".png")]
        check(len(tiles) > 0, "%d tile images asked for" % len(tiles))
        check(not page.failed_loads(), "no load fails %s" % page.failed_loads()[:3])
        check(page.evaluate("VantrelMap.state.direction") == "vertical", "the page opens straight down")
        check(page.evaluate("[...document.querySelectorAll('#compass button:not(:disabled)')]"
                            ".map(b => b.dataset.direction).sort().join()") == "north,vertical",
              "the compass offers the two views present")

        # Zoomed in to 2 screen pixels a map pixel, so a click lands on the pixel meant.
        first_pixel = (dsm.RasterXSize // 3, dsm.RasterYSize // 2)
        second_pixel = (dsm.RasterXSize // 3 + 40, dsm.RasterYSize // 2 + 25)
        x1, y1, h1 = dsm_pixel(*first_pixel)
        x2, y2, h2 = dsm_pixel(*second_pixel)
        check(h1 > -9999 and h2 > -9999, "the height model has heights at both points")
        page.evaluate("VantrelMap.map.getView().setResolution(%r); VantrelMap.map.getView().setCenter([%r, %r]);"
                      " VantrelMap.map.renderSync(); 1" % (RESOLUTION / 2, x1 - ORIGIN[0] + 1, y1 - ORIGIN[1] - 1))
        page.settle(quiet=1.0)

        shown = click_view_point(page, x1 - ORIGIN[0], y1 - ORIGIN[1], 1)
        print("first click shows %s; the height model has (%.3f, %.3f) %.4f" % (shown, x1, y1, h1))
        check(shown["height"] is not None and abs(shown["height"] - h1) <= step + 0.0005,
              "the height shown is the height model's within a step (%s vs %.4f, step %.5f)"
              % (shown["height"], h1, step))
        check(shown["x"] is not None and abs(shown["x"] - x1) <= RESOLUTION and abs(shown["y"] - y1) <= RESOLUTION,
              "x and y shown are the clicked point's in the SRS within a resolution step")

        shown2 = click_view_point(page, x2 - ORIGIN[0], y2 - ORIGIN[1], 2)
        print("second click shows %s; the height model has %.4f" % (shown2, h2))
        check(shown2["difference"] is not None and abs(shown2["difference"] - (h2 - h1)) <= 2 * step + 0.001,
              "the height difference is the height model's within two steps (%s vs %.4f)"
              % (shown2["difference"], h2 - h1))
        page.settle(quiet=1.0)
        page.screenshot("map-page-two-clicks.png")

        # North: the clicked ground point (x, y, z) is at u = x, v = y cos t + z sin t, in the middle.
        click_compass(page, "north")
        page.settle(quiet=1.0)
        gx, gy, gz = shown2["x"] - ORIGIN[0], shown2["y"] - ORIGIN[1], shown2["height"] - ORIGIN[2]
        u, v = gx, gy * math.cos(TILT) + gz * math.sin(TILT)
        offset = centre_offset(page, u, v)
        print("north view: the clicked ground point is %.2f screen pixels from the middle" % offset)
        check(offset <= 3, "switching to north keeps the clicked ground point in the middle")
        page.screenshot("map-page-north.png")

        # A click in the tilted view: the ground point under it, at the height found there.
        centre = page.evaluate("VantrelMap.map.getView().getCenter()")
        shown3 = click_view_point(page, centre[0], centre[1], 3)
        if shown3["height"] is not None:
            z = shown3["height"] - ORIGIN[2]
            expected_y = (centre[1] - z * math.sin(TILT)) / math.cos(TILT) + ORIGIN[1]
            print("north click shows %s; its ground point is (%.3f, %.3f)" % (shown3, centre[0] + ORIGIN[0],
                                                                           expected_y))
            check(abs(shown3["x"] - (centre[0] + ORIGIN[0])) < 0.002 and abs(shown3["y"] - expected_y) < 0.002,
                  "a click in the north view shows the ground point the frame puts under it")
        else:
            check(False, "the north view's middle has a height")

        # Back straight down: that last ground point is in the middle again, at u = x, v = y.
        click_compass(page, "vertical")
        page.settle(quiet=1.0)
        offset = centre_offset(page, shown3["x"] - ORIGIN[0], shown3["y"] - ORIGIN[1])
        print("vertical view: the north click's ground point is %.2f screen pixels from the middle" % offset)
        check(offset <= 3, "switching back keeps the ground point in the middle")
        outside = [url for url in page.requests() if not url.startswith("file://" + out + "/")]
        check(not outside, "still nothing outside OUT asked for after the switches")
        check(not page.failed_loads(), "no load failed after the switches")
        page.screenshot("map-page-back-vertical.png")
    finally:
        if browser is not None:
            browser.kill()
            browser.wait()
        shutil.rmtree(work, ignore_errors=True)

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
