// The map page: every view of the run (straight down and the oblique ones) as tile layers in its
// own (u, v) plane, a compass to switch views around the same ground point, and the height of a
// clicked pixel. Opened from disk, so every number it reads comes from a script file.
(function () {
  'use strict';

  const views = window.VANTREL_MAP_VIEWS || [];
  const VantrelMap = (window.VantrelMap = window.VantrelMap || {});

  // View coordinates: u = p . right, v = p . up (local world coordinates, before the origin).
  function dot(a, b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  }
  function toView(view, p) {
    return [dot(p, view.right), dot(p, view.up)];
  }
  // The world point that image point (u, v) shows at local height z: along towardsCamera from
  // the point (u, v, 0) of the view plane until it is at height z.
  function toWorld(view, u, v, z) {
    const r = view.right, up = view.up, t = view.towardsCamera;
    const w = (z - u * r[2] - v * up[2]) / t[2];
    return [0, 1, 2].map((i) => u * r[i] + v * up[i] + w * t[i]);
  }

  // Height tiles, by the path of their script without its extension: each script calls
  // VantrelMap.heightVarints once it is loaded.
  const heightTiles = new Map();
  const noHeight = -2147483648;
  function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  VantrelMap.heightVarints = function (key, width, height, data) {
    const bytes = pako.inflate(decodeBase64(data));
    const values = new Int32Array(width * height);
    // Each value was stored as its difference from the one before it in its row (modulo 2^32),
    // zigzag-mapped to an unsigned number and written in 7-bit groups, lowest first, the top bit
    // of each byte saying another follows.
    let at = 0;
    for (let row = 0; row < height; ++row) {
      let previous = 0;
      for (let column = 0; column < width; ++column) {
        let zigzag = 0;
        for (let shift = 0; ; shift += 7) {
          // A damaged script is one that never called back: its tile has no heights.
          if (at >= bytes.length || shift > 28) throw new Error('damaged height tile ' + key);
          const byte = bytes[at++];
          zigzag = (zigzag | ((byte & 0x7f) << shift)) >>> 0;
          if (byte < 0x80) break;
        }
        const delta = (zigzag >>> 1) ^ -(zigzag & 1);
        previous = (previous + delta) | 0;
        values[row * width + column] = previous;
      }
    }
    const entry = heightTiles.get(key) || {};
    entry.tile = { width, height, values };
    heightTiles.set(key, entry);
    (entry.waiting || []).forEach((done) => done(entry.tile));
    entry.waiting = [];
  };
  function heightTile(key) {
    const entry = heightTiles.get(key);
    if (entry && entry.tile) return Promise.resolve(entry.tile);
    return new Promise((resolve) => {
      if (entry) {
        entry.waiting.push(resolve);
        return;
      }
      heightTiles.set(key, { waiting: [resolve] });
      const script = document.createElement('script');
      script.src = key + '.js';
      // A script that loads without calling back for this key (or fails) answers "no heights"
      // rather than leaving the click waiting.
      const giveUp = () => {
        const pending = heightTiles.get(key);
        if (pending && !pending.tile) {
          heightTiles.delete(key);
          pending.waiting.forEach((done) => done(null));
        }
      };
      script.onload = giveUp;
      script.onerror = giveUp;
      document.head.appendChild(script);
    });
  }

  // The block of a view holding (u, v) and the pixel there, rows counted from the top.
  function pixelAt(view, u, v) {
    const column = Math.floor(u / view.resolution);
    const row = Math.floor(v / view.resolution);
    for (let i = view.blocks.length - 1; i >= 0; --i) {
      const block = view.blocks[i];
      const c = column - block.x0, r = row - block.y0;
      if (c >= 0 && r >= 0 && c < block.width && r < block.height) {
        return { block, column: c, rowFromTop: block.height - 1 - r };
      }
    }
    return null;
  }
  // The height in the reference system at (u, v), or null where nothing was drawn.
  function heightAt(view, u, v) {
    const pixel = pixelAt(view, u, v);
    if (!pixel) return Promise.resolve(null);
    const size = view.tileSize;
    const tileColumn = Math.floor(pixel.column / size), tileRow = Math.floor(pixel.rowFromTop / size);
    const key = pixel.block.path + 'h/' + tileColumn + '_' + tileRow;
    return heightTile(key).then((tile) => {
      if (!tile) return null;
      const value = tile.values[(pixel.rowFromTop % size) * tile.width + (pixel.column % size)];
      return value === noHeight ? null : value * view.heightStep;
    });
  }

  function blockExtent(view, block) {
    const res = view.resolution;
    return [block.x0 * res, block.y0 * res, (block.x0 + block.width) * res, (block.y0 + block.height) * res];
  }
  function viewExtent(view) {
    return view.blocks.map((block) => blockExtent(view, block)).reduce((a, b) => ol.extent.extend(a.slice(), b));
  }

  // One tile layer per block, on a grid whose finest level is the block's pixels.
  function blockLayer(view, projection, block) {
    const extent = blockExtent(view, block);
    const resolutions = [];
    for (let z = 0; z < block.levels; ++z) resolutions.push(view.resolution * Math.pow(2, block.levels - 1 - z));
    const tileGrid = new ol.tilegrid.TileGrid({
      extent,
      origin: ol.extent.getTopLeft(extent),
      resolutions,
      tileSize: view.tileSize,
    });
    const source = new ol.source.TileImage({
      projection,
      tileGrid,
      transition: 0,
      // Nearest pixels: smoothing would blend a block's last pixels into the transparent padding
      // of its edge tiles and leave a hairline at the seam with the next block.
      interpolate: false,
      tileUrlFunction: (coord) => block.path + coord[0] + '/' + coord[1] + '_' + coord[2] + '.png',
    });
    return new ol.layer.Tile({ source });
  }

  const byDirection = {};
  views.forEach((view) => {
    const projection = new ol.proj.Projection({
      code: 'vantrel-' + view.direction,
      units: 'm',
      extent: viewExtent(view),
    });
    byDirection[view.direction] = {
      view,
      projection,
      layers: new ol.layer.Group({ layers: view.blocks.map((block) => blockLayer(view, projection, block)) }),
    };
  });

  const readout = document.getElementById('readout');
  if (views.length === 0) {
    readout.textContent = 'This folder has no map data.';
    return;
  }

  const map = new ol.Map({ target: 'map', controls: ol.control.defaults.defaults({ attribution: false }) });
  const marks = [0, 1].map((i) => {
    const element = document.createElement('div');
    element.className = 'vantrel-mark' + (i === 0 ? ' first' : '');
    const overlay = new ol.Overlay({ element, positioning: 'center-center', stopEvent: false });
    map.addOverlay(overlay);
    return overlay;
  });

  const state = { direction: null, clicks: [] };
  VantrelMap.state = state;
  VantrelMap.map = map;

  function placeMarks() {
    const current = byDirection[state.direction].view;
    marks.forEach((mark, i) => {
      const click = state.clicks[state.clicks.length - 2 + i];
      mark.setPosition(click ? toView(current, click.world) : undefined);
    });
  }

  // Shows a view; the ground point in the middle stays there: the last clicked one, or the one
  // the middle of the current view shows at the reference height.
  function showView(direction) {
    const target = byDirection[direction];
    if (!target) return;
    let centre = null;
    let resolution = null;
    if (state.direction) {
      const current = byDirection[state.direction].view;
      const olView = map.getView();
      const last = state.clicks[state.clicks.length - 1];
      const world = last
        ? last.world
        : toWorld(current, olView.getCenter()[0], olView.getCenter()[1], current.referenceHeight);
      centre = toView(target.view, world);
      resolution = olView.getResolution();
    }
    state.direction = direction;
    // The address names the view shown, so it can be kept or handed on (index.html#north).
    if (window.location.hash !== '#' + direction) window.location.replace('#' + direction);
    map.setLayers([target.layers]);
    const olView = new ol.View({
      projection: target.projection,
      maxResolution: target.view.resolution * Math.pow(2, 12),
      minResolution: target.view.resolution / 16,
      constrainResolution: false,
    });
    map.setView(olView);
    if (centre) {
      olView.setCenter(centre);
      olView.setResolution(resolution);
    } else {
      olView.fit(target.projection.getExtent(), { size: map.getSize() || [800, 600] });
    }
    document.querySelectorAll('#compass button').forEach((button) => {
      button.classList.toggle('current', button.dataset.direction === direction);
    });
    placeMarks();
  }

  function format(value) {
    return value.toFixed(3);
  }
  function describe() {
    const last = state.clicks[state.clicks.length - 1];
    if (!last) return;
    const lines = ['x: ' + format(last.x) + '   y: ' + format(last.y)];
    lines.push(last.height === null ? 'height: none (nothing drawn here)' : 'height: ' + format(last.height));
    const first = state.clicks[state.clicks.length - 2];
    if (first && first.height !== null && last.height !== null) {
      lines.push('height difference from the last point: ' + format(last.height - first.height));
    }
    readout.textContent = lines.join('\n');
  }

  let clickCount = 0;
  map.on('singleclick', (event) => {
    const view = byDirection[state.direction].view;
    const [u, v] = event.coordinate;
    const number = ++clickCount;
    heightAt(view, u, v).then((height) => {
      if (number !== clickCount) return;
      // Without a height the point is taken on the reference plane.
      const z = height === null ? view.referenceHeight : height - view.origin[2];
      const world = toWorld(view, u, v, z);
      state.clicks.push({
        world,
        x: world[0] + view.origin[0],
        y: world[1] + view.origin[1],
        height,
        u,
        v,
        direction: state.direction,
      });
      state.clicks = state.clicks.slice(-2);
      describe();
      placeMarks();
      readout.dataset.clicks = String(number);
    });
  });

  document.querySelectorAll('#compass button').forEach((button) => {
    const direction = button.dataset.direction;
    button.disabled = !byDirection[direction];
    button.addEventListener('click', () => showView(direction));
  });

  VantrelMap.toView = toView;
  VantrelMap.toWorld = toWorld;
  VantrelMap.views = byDirection;
  VantrelMap.showView = showView;
  // The view the address names after its '#', when the map has it.
  function viewOfAddress() {
    const name = decodeURIComponent(window.location.hash.slice(1));
    return byDirection[name] ? name : null;
  }
  window.addEventListener('hashchange', () => {
    const direction = viewOfAddress();
    if (direction && direction !== state.direction) showView(direction);
  });
  showView(viewOfAddress() || (byDirection.vertical ? 'vertical' : views[0].direction));
})();
