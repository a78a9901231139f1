// A plot of one rigid body's x, y and z over the last 10 s of frames shown.
import { finite } from './finite.js';
import { bodyName } from './names.js';

const SPAN = 10000; // milliseconds shown
const COLOURS = ['#ff6b6b', '#69db7c', '#4dabf7'];

export class Plot {
  constructor(canvas, select) {
    this.canvas = canvas;
    this.select = select;
    this.samples = []; // { t, p: [x, y, z] }, oldest first
    this.ids = [];
    this.models = [];
    select.addEventListener('change', () => { this.samples = []; });
    requestAnimationFrame(() => this.draw());
  }

  setModels(models) {
    this.models = models || [];
    this.updateChoices(this.ids, true);
  }

  updateChoices(ids, renamed = false) {
    if (!renamed && ids.length === this.ids.length && ids.every((id, i) => id === this.ids[i])) return;
    const chosen = this.select.value;
    this.ids = ids;
    this.select.replaceChildren(...ids.map((id) => new Option(bodyName(id, this.models), id)));
    if (ids.map(String).includes(chosen)) this.select.value = chosen;
  }

  add(frame) {
    this.updateChoices(frame.rigidBodies.map((body) => body.id));
    const body = frame.rigidBodies.find((b) => String(b.id) === this.select.value);
    const now = performance.now();
    if (body && finite(body.position)) this.samples.push({ t: now, p: body.position });
    while (this.samples.length && this.samples[0].t < now - SPAN) this.samples.shift();
  }

  draw() {
    requestAnimationFrame(() => this.draw());
    const { canvas } = this;
    const width = (canvas.width = canvas.clientWidth);
    const height = (canvas.height = canvas.clientHeight);
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    if (this.samples.length < 2) return;
    const values = this.samples.flatMap((s) => s.p);
    let [low, high] = [Math.min(...values), Math.max(...values)];
    if (high - low < 1e-6) [low, high] = [low - 0.5, high + 0.5];
    const now = performance.now();
    const x = (t) => width * (1 - (now - t) / SPAN);
    const y = (v) => height - 14 - ((v - low) / (high - low)) * (height - 28);
    context.fillStyle = '#8b949e';
    context.font = '11px sans-serif';
    context.fillText(high.toFixed(3), 4, 12);
    context.fillText(low.toFixed(3), 4, height - 2);
    COLOURS.forEach((colour, axis) => {
      context.strokeStyle = colour;
      context.beginPath();
      this.samples.forEach((s, i) => context[i ? 'lineTo' : 'moveTo'](x(s.t), y(s.p[axis])));
      context.stroke();
    });
  }
}
