#!/usr/bin/env python3
"""The map page over a vertical map and a real oblique view of boxes of known heights.

Makes `make-sample --boxes` (flat ground at height 0, in each 40 m tile a box 5 m high in the
middle and two 20 m high near its corners), maps it straight down into OUT and looking north at
45 degrees into OUT/north/, opens OUT/index.html from disk in headless Chromium, and checks: a
click on a roof straight down shows the box's height; switching to north keeps that roof point in
the middle; a click on the roof and on open ground in the north view shows their heights and the
ground points under them.

Usage: map_page_boxes_browser.py VANTREL_TOOL SCREENSHOT_FOLDER
Exit 77 (skipped) when no chromium is installed.
"""
import math
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import map_page_browser as browser_page  # noqa: E402  (exits 77 itself without a chromium)

from map_page_browser import DevTools, check, click_compass, click_view_point, centre_offset, page_socket, \
    run, start_browser  # noqa: E402

RESOLUTION = 0.2
ORIGIN = (500000.0, 3320000.0, 0.0)
TILT = math.radians(45.0)
ROOF = (0.0, 0.0, 5.0)  # the middle box of the tile centred on the local origin, s/8 high
GROUND = (10.0, -10.0, 0.0)  # open ground of that tile, with no box south of it


def north_view_point(x, y, z):
    return x, y * math.cos(TILT) + z * math.sin(TILT)


def check_point(shown, expected, what, along):
    """The readout's x, y within a pixel across the view and a ground row along it, and its height
    within a resolution step."""
    check(shown["height"] is not None and abs(shown["height"] - (expected[2] + ORIGIN[2])) <= RESOLUTION,
          "%s: the height shown is %s, the box sample has %.1f" % (what, shown["height"], expected[2]))
    check(shown["x"] is not None and abs(shown["x"] - (expected[0] + ORIGIN[0])) <= RESOLUTION and
          abs(shown["y"] - (expected[1] + ORIGIN[1])) <= along,
          "%s: x, y shown (%s, %s) are the point's (%.1f, %.1f)" % (what, shown["x"], shown["y"],
                                                                   expected[0] + ORIGIN[0], expected[1] + ORIGIN[1]))


def main():
    os.makedirs(browser_page.SHOTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantrel-map-boxes-")
    browser = None
    try:
        dataset, out = os.path.join(work, "ds"), os.path.join(work, "out")
        run(["make-sample", dataset, "--boxes", "--tiles", "2", "2"])
        run(["ortho", dataset, out, "--resolution", str(RESOLUTION)])
        run(["ortho", dataset, out, "--resolution", str(RESOLUTION), "--oblique", "north", "--reference-height",
             "0"])

        browser, browser_url = start_browser(os.path.join(work, "profile"))
        page = DevTools(page_socket(browser_url))
        page.call("Network.enable")
        page.call("Page.enable")
        page.call("Page.navigate", url="file://" + os.path.join(out, "index.html"))
        check(page.wait_for("!!(window.VantrelMap && VantrelMap.state && VantrelMap.state.direction)"),
              "the page starts")
        page.settle()
        check(page.evaluate("[...document.querySelectorAll('#compass button:not(:disabled)')]"
                            ".map(b => b.dataset.direction).sort().join()") == "north,vertical",
              "the compass offers the vertical map and the north view")

        # Straight down, zoomed to 2 screen pixels a map pixel, a click on the middle box's roof.
        page.evaluate("VantrelMap.map.getView().setResolution(%r); VantrelMap.map.getView().setCenter([%r, %r]);"
                      " VantrelMap.map.renderSync(); 1" % (RESOLUTION / 2, ROOF[0] + 1, ROOF[1] - 1))
        page.settle(quiet=1.0)
        check_point(click_view_point(page, ROOF[0], ROOF[1], 1), ROOF, "roof straight down", RESOLUTION)
        page.screenshot("boxes-vertical-roof.png")

        # North: the roof point (x, y, 5) lands at u = x, v = y cos t + 5 sin t, in the middle.
        click_compass(page, "north")
        page.settle(quiet=1.0)
        offset = centre_offset(page, *north_view_point(*ROOF))
        print("north view: the clicked roof point is %.2f screen pixels from the middle" % offset)
        check(offset <= 3, "switching to north keeps the clicked roof point in the middle")
        page.screenshot("boxes-north.png")

        # In the north view a ground row is RESOLUTION / cos t long.
        along = RESOLUTION / math.cos(TILT) + RESOLUTION
        check_point(click_view_point(page, *north_view_point(*ROOF), 2), ROOF, "roof looking north", along)
        shown = click_view_point(page, *north_view_point(*GROUND), 3)
        check_point(shown, GROUND, "ground looking north", along)
        check(shown["difference"] is not None and abs(shown["difference"] + ROOF[2]) <= 2 * RESOLUTION,
              "the height difference from the roof to the ground is %s, the box is %.1f high"
              % (shown["difference"], ROOF[2]))
        page.screenshot("boxes-north-two-clicks.png")
        check(page.evaluate("window.location.hash") == "#north", "the address names the north view")

        # Opened on a view its address names; the address follows the compass, and the compass it.
        page.call("Page.navigate", url="about:blank")
        page.call("Page.navigate", url="file://" + os.path.join(out, "index.html") + "#north")
        check(page.wait_for("!!(window.VantrelMap && VantrelMap.state && VantrelMap.state.direction)"),
              "the page starts again")
        page.settle()
        check(page.evaluate("VantrelMap.state.direction") == "north", "index.html#north opens on the north view")
        click_compass(page, "vertical")
        page.settle()
        check(page.evaluate("window.location.hash") == "#vertical", "the address follows the compass")
        page.evaluate("window.location.hash = '#north'; 1")
        check(page.wait_for("VantrelMap.state.direction === 'north'"), "a new address shows its view")
        check(not page.failed_loads(), "no load failed %s" % page.failed_loads()[:3])
    finally:
        if browser is not None:
            browser.kill()
            browser.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if browser_page.failures else 0


if __name__ == "__main__":
    sys.exit(main())
