// The side panel: the server, the stream's counters, tracking per body and
// the model definitions, with a status line that says when frames stop.
import { bodyName } from './names.js';

const STOPPED_AFTER = 1.0; // seconds without frames before the stream counts as stopped
const BACK_FOR = 5000; // milliseconds that "the stream is back" stays shown

const counted = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export class Panel {
  constructor(doc) {
    this.get = (id) => doc.getElementById(id);
    this.paused = false;
    this.stopped = false;
    this.backSince = 0;
    this.models = [];
    this.framesNotFinite = 0;
  }

  set(id, text) {
    const element = this.get(id);
    if (element.textContent !== String(text)) element.textContent = text;
  }

  status(kind, text) {
    const element = this.get('status');
    element.className = `status ${kind}`;
    if (element.textContent !== text) element.textContent = text;
  }

  setPaused(paused) {
    this.paused = paused;
  }

  showInfo(info) {
    const server = info.server;
    this.set('server-name', server.name ?? (info.replay ? 'none: a replay' : 'no answer yet'));
    this.set('server-version', server.version ?? '–');
    this.set('server-address', server.hostName ? `${server.address} (${server.hostName})` : server.address);
    this.set('source', info.source);
    this.info = info;
    this.showUpAxis(this.upChoice);
    this.models = info.models || [];
    this.showModels(info.models);
    this.info = info;
  }

  // Says where the up axis comes from: the page's choice, the server's
  // answer (which this library gives as Y whatever the scene), or a guess.
  showUpAxis(choice) {
    this.upChoice = choice;
    if (!this.info) return;
    const { upAxis, upAxisSource, replay } = this.info;
    let text;
    if (choice) text = `${choice} (chosen here)`;
    else if (upAxisSource === 'server') text = `${upAxis} (the server's answer; its library always says Y)`;
    else text = `${upAxis} (assumed: ${replay ? 'a capture does not record it' : 'the server did not answer'})`;
    this.set('up-axis', text);
  }

  showFrame(frame) {
    this.set('frame-number', frame.frame);
  }

  // Items left out of the frame drawn last for values that are not finite.
  showNotFinite({ markers, bodies }) {
    if (markers + bodies > 0) this.framesNotFinite += 1;
    const last = markers + bodies > 0
      ? `${counted(markers, 'marker', 'markers')}, ${counted(bodies, 'body', 'bodies')} in the last frame`
      : 'none in the last frame';
    const frames = counted(this.framesNotFinite, 'frame', 'frames');
    this.set('not-finite', this.framesNotFinite ? `${last}; ${frames} so far` : 'none');
  }

  showStats(stats, info) {
    this.set('frames', stats.frames);
    this.set('gaps', stats.gaps);
    this.set('missing', stats.missing);
    this.set('late', stats.late);
    this.set('duplicated', stats.duplicated);
    this.set('restarts', stats.restarts);
    this.set('rate', `${stats.rateHz.toFixed(1)} Hz`);
    this.get('rate').dataset.hz = stats.rateHz;
    this.set('since-last', stats.sinceLastFrame === null ? '–' : `${(stats.sinceLastFrame * 1000).toFixed(0)} ms ago`);
    this.set('jitter', stats.jitterMs ? `${stats.jitterMs.p50.toFixed(2)} / ${stats.jitterMs.p99.toFixed(2)} ms` : '–');
    this.showTracking(stats.tracking);
    this.showStatus(stats, info);
  }

  showStatus(stats, info) {
    if (stats.replay) {
      this.showReplay(stats);
    } else if (stats.frames === 0) {
      const heard = info && info.server.heard;
      const address = info ? info.server.address : '';
      this.status('waiting', heard ? 'The server answered; waiting for frames' : `No server answered at ${address}; waiting for frames`);
    } else if (stats.sinceLastFrame >= STOPPED_AFTER) {
      this.stopped = true;
      this.status('stopped', `Stream stopped: no frames for ${stats.sinceLastFrame.toFixed(1)} s`);
    } else {
      if (this.stopped) this.backSince = Date.now();
      this.stopped = false;
      const back = Date.now() - this.backSince < BACK_FOR;
      if (this.paused) this.status('paused', 'Paused: the counters go on');
      else this.status('live', back ? 'The stream is back: live' : 'Live');
    }
  }

  // A replay says so, with where it stands and how often it started again.
  showReplay(stats) {
    const r = stats.replay;
    const pass = r.loop ? `, pass ${r.pass}` : '';
    const where = `${r.seconds.toFixed(1)} / ${r.totalSeconds.toFixed(1)} s, frame ${r.frame} of ${r.frames}${pass}`;
    if (r.ended) {
      const silent = stats.sinceLastFrame === null ? '' : `; no frames for ${stats.sinceLastFrame.toFixed(1)} s`;
      this.status('stopped', `Replay ended at ${where}${silent}`);
    } else if (this.paused) {
      this.status('paused', `Replay paused: ${where} (the replay goes on)`);
    } else {
      this.status('replay', `Replay at ${r.speed}x: ${where}`);
    }
  }

  showUnreachable(host) {
    this.stopped = true;
    this.status('unreachable', `Stream stopped: tirzel-view at ${host} does not answer; retrying`);
  }

  showTracking(tracking) {
    const list = this.get('tracking');
    while (list.children.length > tracking.length) list.lastChild.remove();
    tracking.forEach(({ id, share }, i) => {
      let item = list.children[i];
      if (!item) {
        item = document.createElement('li');
        item.innerHTML = '<span class="name"></span><span class="share"></span><div class="bar"><span></span></div>';
        list.appendChild(item);
      }
      const percent = `${(share * 100).toFixed(1)} %`;
      item.querySelector('.name').textContent = bodyName(id, this.models);
      item.querySelector('.share').textContent = percent;
      item.querySelector('.bar span').style.width = percent.replace(' ', '');
    });
  }

  showModels(models) {
    const box = this.get('models');
    box.replaceChildren();
    if (!models || models.length === 0) {
      box.textContent = models ? 'the server has none' : 'not answered yet';
      return;
    }
    for (const model of models) {
      const details = document.createElement('details');
      const summary = document.createElement('summary');
      const values = Object.entries(model.values).map(([k, v]) => `${k} ${v}`).join(', ');
      summary.textContent = values ? `${model.name} (${values})` : model.name;
      const list = document.createElement('ul');
      for (const marker of model.markerNames) list.appendChild(Object.assign(document.createElement('li'), { textContent: marker }));
      details.append(summary, list);
      box.appendChild(details);
    }
  }
}
