// Wires the event stream from tirzel-view to the scene, the panel and the plot.
import { drawable } from './finite.js';
import { createScene } from './scene.js';
import { Panel } from './panel.js';
import { Plot } from './plot.js';
import { lengthText } from './scale.js';

const scene = createScene(document.getElementById('scene'));
const panel = new Panel(document);
const plot = new Plot(document.getElementById('plot'), document.getElementById('plot-body'),
  document.getElementById('plot-legend'));
let info = null;
let framesShown = 0;
let firstFrame = null; // the number of the first frame drawn
let held = false; // the page takes no more events
let paused = false;
let notFinite = { markers: 0, bodies: 0 }; // in the frame drawn last

// The grid's cell and the unit the data's size suggests: the stream does not say.
const showScale = (scale) => {
  const text = scale ? `grid cell ${lengthText(scale.cell, scale.unit)} (unit guessed from the scene's size)` : '';
  document.getElementById('scale-text').textContent = text;
};
scene.onScale = showScale;
showScale(scene.scale);
document.getElementById('fit').addEventListener('click', () => scene.fit());

const events = new EventSource('events');

// Read-only counts for tests and for the curious; `hold` stops the page
// taking events, so that a picture taken then matches what it describes.
Object.defineProperty(window, 'tirzelView', {
  value: Object.freeze({
    get connected() { return info !== null; },
    get framesShown() { return framesShown; },
    get firstFrame() { return firstFrame; },
    hold() {
      held = true;
      events.close();
    },
    get markers() { return scene.markerCount; },
    get bodies() { return scene.bodyCount; },
    get webgl() { return scene.webgl; },
    get notFinite() { return { ...notFinite }; },
    get scale() { return scene.scale && { ...scene.scale }; },
    get markersOnScreen() { return scene.markersOnScreen(); },
    get pointsOnScreen() { return scene.pointsOnScreen(); },
    get plot() { return plot.state(); },
  }),
});

document.getElementById('pause').addEventListener('click', (event) => {
  paused = !paused;
  event.target.textContent = paused ? 'Resume' : 'Pause';
  panel.setPaused(paused);
});

// The up axis the person chose, kept for the next visit.
const upChoice = document.getElementById('up-choice');
upChoice.value = localStorage.getItem('tirzel-view.up') || '';
const applyUpAxis = () => {
  panel.showUpAxis(upChoice.value);
  const up = upChoice.value || (info ? info.upAxis : 'Y');
  scene.setUpAxis(up);
  plot.setUpAxis(up);
};
upChoice.addEventListener('change', () => {
  localStorage.setItem('tirzel-view.up', upChoice.value);
  applyUpAxis();
});

events.addEventListener('info', (event) => {
  if (held) return;
  info = JSON.parse(event.data);
  panel.showInfo(info);
  applyUpAxis();
  scene.setModels(info.models);
  plot.setModels(info.models);
});
events.addEventListener('frame', (event) => {
  if (held) return;
  const { frame, stats } = JSON.parse(event.data);
  panel.showStats(stats, info);
  panel.showFrame(frame);
  if (paused) return;
  framesShown += 1;
  firstFrame ??= frame.frame;
  const drawn = drawable(frame);
  notFinite = drawn.notFinite;
  panel.showNotFinite(notFinite);
  scene.show(drawn);
  plot.add(frame);
});
events.addEventListener('stats', (event) => { if (!held) panel.showStats(JSON.parse(event.data), info); });
events.addEventListener('error', () => { if (!held) panel.showUnreachable(location.host); });
