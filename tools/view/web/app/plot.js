// A plot over the last 10 s of frames shown: a rigid body's position or
// its rotation (Euler angles in degrees), or one marker of a marker set.
// Every item keeps its own history, so switching back shows the last 10 s.
// Rotations are kept as quaternions and turned into angles when shown, in
// the order that suits the scene's up axis: heading about the up axis
// first, so a body turning about it changes one angle, smoothly.
import * as THREE from 'three';
import { finite } from './finite.js';
import { bodyName } from './names.js';

const SPAN = 10000; // milliseconds shown
const COLOURS = ['#ff6b6b', '#69db7c', '#4dabf7'];
const MAX_ITEMS = 512; // a stream of ever-new items must not grow memory without bound
// Heading about the up axis, then pitch, then roll (three.js orders rotate
// about the body's own axes, first letter first).
export const EULER_ORDERS = { X: 'XZY', Y: 'YXZ', Z: 'ZYX' };

const untracked = ([qx, qy, qz, qw]) => qx === 0 && qy === 0 && qz === 0 && qw === 0;

// Euler angles in degrees as [x, y, z], heading about `up` first.
export function eulerDegrees([qx, qy, qz, qw], up = 'Y') {
  const order = EULER_ORDERS[up] || EULER_ORDERS.Y;
  const euler = new THREE.Euler().setFromQuaternion(new THREE.Quaternion(qx, qy, qz, qw).normalize(), order);
  return [euler.x, euler.y, euler.z].map(THREE.MathUtils.radToDeg);
}

// The items a frame offers, each with its values in that frame.
function itemsOf(frame, models) {
  const items = [];
  for (const body of frame.rigidBodies) {
    const name = bodyName(body.id, models);
    items.push({ key: `body:${body.id}:position`, group: 'Rigid bodies', label: `${name}: position`,
      value: finite(body.position) ? body.position : null });
    items.push({ key: `body:${body.id}:rotation`, group: 'Rigid bodies', label: `${name}: rotation`,
      value: finite(body.orientation) && !untracked(body.orientation) ? body.orientation : null });
  }
  frame.markerSets.forEach((set, s) => set.markers.forEach((marker, m) => {
    items.push({ key: `marker:${s}:${m}`, group: 'Marker sets', label: `${set.name}: marker ${m + 1}`,
      value: finite(marker) ? marker : null });
  }));
  return items;
}

const isRotation = (key) => key.endsWith(':rotation');

function legendOf(key, up) {
  const axes = [['x', 'x'], ['y', 'y'], ['z', 'z']];
  if (!isRotation(key)) return [...axes, ': position in the stream\'s unit'];
  const order = EULER_ORDERS[up] || EULER_ORDERS.Y;
  const [first, second, third] = order.toLowerCase();
  return [...axes, `: rotation in degrees, Euler order ${order} (heading about ${first} as ${up} is up, `
    + `then ${second}, then ${third})`];
}

export class Plot {
  constructor(canvas, select, legend) {
    this.canvas = canvas;
    this.select = select;
    this.legend = legend;
    this.histories = new Map(); // key -> [{ t, v: [x, y, z] }], oldest first
    this.labels = new Map(); // key -> { group, label }
    this.offered = '';
    this.models = [];
    this.upAxis = 'Y';
    select.addEventListener('change', () => this.showLegend());
    requestAnimationFrame(() => this.draw());
  }

  setModels(models) {
    this.models = models || [];
    this.offered = ''; // names may have changed
  }

  // The scene's up axis: rotations are shown heading about it first.
  setUpAxis(axis) {
    this.upAxis = EULER_ORDERS[axis] ? axis : 'Y';
    this.showLegend();
  }

  // The chosen item's samples as [x, y, z] each, oldest first.
  values(key) {
    const samples = this.histories.get(key) || [];
    return isRotation(key) ? samples.map((s) => eulerDegrees(s.v, this.upAxis)) : samples.map((s) => s.v);
  }

  add(frame, now = performance.now()) {
    for (const item of itemsOf(frame, this.models)) {
      if (!this.histories.has(item.key)) {
        if (this.histories.size >= MAX_ITEMS) continue;
        this.histories.set(item.key, []);
      }
      this.labels.set(item.key, item);
      if (item.value) this.histories.get(item.key).push({ t: now, v: item.value });
    }
    for (const samples of this.histories.values()) {
      while (samples.length && samples[0].t < now - SPAN) samples.shift();
    }
    this.updateChoices();
  }

  // The choices follow the items seen; the chosen one stays chosen.
  updateChoices() {
    const keys = [...this.labels.keys()];
    const offered = keys.map((key) => `${key}=${this.labels.get(key).label}`).join('|');
    if (offered === this.offered) return;
    this.offered = offered;
    const chosen = this.select.value;
    const groups = new Map();
    for (const key of keys) {
      const { group, label } = this.labels.get(key);
      if (!groups.has(group)) groups.set(group, Object.assign(document.createElement('optgroup'), { label: group }));
      groups.get(group).appendChild(new Option(label, key));
    }
    this.select.replaceChildren(...groups.values());
    if (keys.includes(chosen)) this.select.value = chosen;
    this.showLegend();
  }

  showLegend() {
    const [x, y, z, text] = legendOf(this.select.value || '', this.upAxis);
    const axis = ([cls, name]) => Object.assign(document.createElement('i'), { className: cls, textContent: name });
    this.legend.replaceChildren(axis(x), ' ', axis(y), ' ', axis(z), `${text}, over the last 10 s`);
  }

  // For tests: the chosen item, its values and the legend.
  state() {
    const key = this.select.value;
    const values = this.values(key);
    return { item: key, samples: values.length, values, legend: this.legend.textContent, items: this.histories.size };
  }

  draw() {
    requestAnimationFrame(() => this.draw());
    const { canvas } = this;
    const width = (canvas.width = canvas.clientWidth);
    const height = (canvas.height = canvas.clientHeight);
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    const samples = this.histories.get(this.select.value) || [];
    const values = this.values(this.select.value);
    const now = performance.now();
    const left = 52;
    const bottom = height - 16;
    const x = (t) => left + (width - left) * (1 - (now - t) / SPAN);
    context.fillStyle = '#8b949e';
    context.strokeStyle = '#2b3038';
    context.font = '11px sans-serif';
    context.textAlign = 'center';
    for (let s = 0; s <= SPAN / 1000; s += 1) { // the time axis: a tick a second, "now" on the right
      const at = x(now - s * 1000);
      context.beginPath();
      context.moveTo(at, 0);
      context.lineTo(at, bottom);
      context.stroke();
      context.fillText(s === 0 ? 'now' : `−${s} s`, Math.min(at, width - 14), height - 3);
    }
    if (samples.length < 2) return;
    let [low, high] = [Math.min(...values.flat()), Math.max(...values.flat())];
    if (high - low < 1e-6) [low, high] = [low - 0.5, high + 0.5];
    const y = (v) => bottom - 4 - ((v - low) / (high - low)) * (bottom - 16);
    context.textAlign = 'left';
    context.fillText(high.toPrecision(5), 2, 12);
    context.fillText(low.toPrecision(5), 2, bottom - 2);
    COLOURS.forEach((colour, axis) => {
      context.strokeStyle = colour;
      context.beginPath();
      samples.forEach((s, i) => context[i ? 'lineTo' : 'moveTo'](x(s.t), y(values[i][axis])));
      context.stroke();
    });
  }
}
