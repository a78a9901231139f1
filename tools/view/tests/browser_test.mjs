// Opens the viewer in Debian's chromium (headless, driven by playwright-core)
// and checks what a person would see: frames arrive, the scene holds the
// sample server's markers and bodies, the panel shows a rate, the console
// stays clean, and the page says so when the stream stops; the first view
// of a small scene, rotation plots, and pictures taken by --snapshot.
//   node browser_test.mjs live|pcap|noserver|nonfinite|millimetres|fit|rotation|snapshot
// Runs inside a private network namespace (ctest under scripts/in-netns).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import dgram from 'node:dgram';
import { tmpdir } from 'node:os';
import path from 'node:path';

const env = (name) => {
  if (!process.env[name]) throw new Error(`set ${name}`);
  return process.env[name];
};
const require = createRequire(path.join(env('TZL_VIEW_NPM'), 'package.json'));
const { chromium } = require('playwright-core');

const mode = process.argv[2];
const RATE = 120;
const SPEED = 0.5; // the replay runs at half speed: long enough for every check
const PORT = 8080;
const LOCAL = ['--local', '127.0.0.1', '--server', '127.0.0.1'];
const EXPECTED = { markers: 10, bodies: 3 }; // 3 + 4 in marker sets, 3 loose; 3 rigid bodies
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const children = [];
const problems = []; // console errors and uncaught exceptions of the page

function start(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  children.push(child);
  return child;
}

async function waitFor(what, test, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
  console.log(`ok: ${message}`);
}

async function record(file) {
  const server = start(env('TZL_SAMPLE_SERVER'), ['--local', '127.0.0.1', '--rate', String(RATE)]);
  await sleep(500);
  const recorder = start(env('TZL_INSPECT'), [...LOCAL, 'record', file, '--duration', '5']);
  const code = await recorder.ended;
  server.kill('SIGTERM');
  await server.ended;
  check(code === 0, `tirzel-inspect record wrote ${file} (${recorder.output.trim().split('\n').pop()})`);
}

// Starts the stream and the viewer; returns how to stop the stream and the expected rate.
async function startStream(work) {
  if (mode === 'live') {
    const server = start(env('TZL_SAMPLE_SERVER'), ['--local', '127.0.0.1', '--rate', String(RATE)]);
    await sleep(500);
    const viewer = start(env('TZL_VIEW'), [...LOCAL, '--http', `127.0.0.1:${PORT}`]);
    return { viewer, rate: RATE, stop: () => server.kill('SIGTERM') };
  }
  const file = path.join(work, 'stream.pcap');
  await record(file);
  // A replay reads the file alone: it runs as an ordinary user, with the
  // server's ports taken by someone else and no multicast route.
  await takePorts([1510, 1001]);
  chmodSync(work, 0o755);
  chmodSync(file, 0o644);
  const asUser = process.getuid() === 0 ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
  const args = ['--pcap', file, '--speed', String(SPEED), '--http', `127.0.0.1:${PORT}`];
  const viewer = asUser.length ? start(asUser[0], [...asUser.slice(1), env('TZL_VIEW'), ...args])
    : start(env('TZL_VIEW'), args);
  return { viewer, rate: RATE * SPEED, stop: () => {} }; // the replay stops by itself at the end
}

const heldSockets = [];
async function takePorts(ports) {
  for (const port of ports) {
    const socket = dgram.createSocket('udp4');
    await new Promise((resolve, reject) => { socket.once('error', reject); socket.bind(port, resolve); });
    heldSockets.push(socket);
  }
}

async function openPage(browser) {
  const page = await browser.newPage();
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.on('pageerror', (error) => problems.push(String(error)));
  return page;
}

// No server at all: the page still loads and says so.
async function noServer(browser) {
  const viewer = start(env('TZL_VIEW'), [...LOCAL, '--http', `127.0.0.1:${PORT}`]);
  await waitFor('the viewer to print its address', () => viewer.output.includes('open http://'));
  const page = await openPage(browser);
  await page.goto(`http://127.0.0.1:${PORT}/`);
  const status = await waitFor('the page to say no server answered', async () => {
    const text = await page.textContent('#status');
    return text.startsWith('No server answered at 127.0.0.1') && text;
  });
  check(true, `the page says "${status}"`);
  check(problems.length === 0, `no console errors${problems.length ? `: ${problems.join(' | ')}` : ''}`);
  return viewer;
}

// A coordinate that is NaN or infinite reaches the page as null.  One frame
// as tirzel-view would push it, with such values in a set's marker, a loose
// marker, a body's position and a body's orientation.
function streamWithValuesNotFinite() {
  const frame = { frame: 7, carriedValue: 0,
    markerSets: [{ name: 'Wand', extraEntries: 0, markers: [[0, 1, 0], [null, null, null], [0.1, 1, 0]] }],
    otherMarkers: [[0.5, null, 1], [0.2, 0.3, 0.4]],
    rigidBodies: [
      { id: 1, position: [0, 1, 0], orientation: [0, 0, 0, 1], markers: [] },
      { id: 2, position: [null, 0, 0], orientation: [0, 0, 0, 1], markers: [] },
      { id: 3, position: [0, 0, 0], orientation: [null, null, null, null], markers: [] }] };
  return eventStream(frame);
}

// What tirzel-view would push: its description, then the frames.  The page
// reconnects after each, so the frames come again and again.
function eventStream(...frames) {
  const info = { source: 'test', upAxis: 'Y', upAxisSource: 'server', replay: false, models: [],
    server: { heard: true, address: '127.0.0.1', name: 'Tirzel.dll', version: '1.0.0.0', hostName: null } };
  const stats = (frame) => ({ frames: 1, lastFrame: frame.frame, gaps: 0, missing: 0, late: 0, duplicated: 0, restarts: 0,
    sinceLastFrame: 0.01, rateHz: 100, jitterMs: { p50: 10, p99: 10 }, pushed: 1, tracking: [], replay: null });
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  return `retry: 300\n\n${event('info', info)}${frames.map((f) => event('frame', { frame: f, stats: stats(f) })).join('')}`;
}

// A frame with only the given items.
const frameOf = (number, items) => ({ frame: number, carriedValue: 0, markerSets: [], otherMarkers: [],
  rigidBodies: [], ...items });
const still = (id, position, orientation = [0, 0, 0, 1]) => ({ id, position, orientation, markers: [] });

// A scene in millimetres, about 3 m across, with two marker sets whose
// first markers nearly touch, one of them with a long name.
const LONG_NAME = 'A marker set whose name is far too long to be shown in full beside its marker';
function streamInMillimetres() {
  const frame = { frame: 7, carriedValue: 0,
    markerSets: [{ name: LONG_NAME, extraEntries: 0, markers: [[1200, 1500, 800], [1300, 1600, 900]] },
      { name: 'Hand', extraEntries: 0, markers: [[1205, 1502, 801]] }],
    otherMarkers: [[-900, 100, 2000]],
    rigidBodies: [{ id: 1, position: [500, 1000, 0], orientation: [0, 0, 0, 1], markers: [] }] };
  return eventStream(frame);
}

// Millimetres fill the view as metres do: the camera, the grid and the unit
// follow the data, "Fit view" brings it back, and crowded or long labels
// stay readable.
async function millimetres(browser) {
  const { viewer, page, view } = await pageWithStream(browser, streamInMillimetres());
  await waitFor('the frame drawn', async () => (await view()).framesShown >= 1);
  let shown = await view();
  check(shown.markersOnScreen === 4, `all 4 markers are in the picture (${shown.markersOnScreen})`);
  check(shown.scale.unit === 'mm' && shown.scale.cell === 100, `a grid of 100 mm cells (${JSON.stringify(shown.scale)})`);
  const scaleText = await page.textContent('#scale-text');
  check(scaleText.startsWith('grid cell 100 mm'), `the scene says "${scaleText}"`);

  const box = await page.locator('#scene canvas').first().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 15; i += 1) await page.mouse.wheel(0, -400); // zoom far in
  await waitFor('the view zoomed in', async () => (await view()).markersOnScreen < 4, 5000);
  await page.click('#fit');
  shown = await waitFor('the view fitted again', async () => {
    const v = await view();
    return v.markersOnScreen === 4 && v;
  }, 5000);
  check(true, 'after zooming in, "Fit view" brings all 4 markers back');

  const reported = await page.textContent('#up-axis');
  check(reported.startsWith("Y (the server's answer"), `the panel says where the up axis comes from: "${reported}"`);
  await page.selectOption('#up-choice', 'Z');
  shown = await waitFor('the scene turned to Z up', async () => {
    const v = await view();
    return (await page.textContent('#up-axis')) === 'Z (chosen here)' && v.markersOnScreen === 4 && v;
  }, 5000);
  check(true, 'choosing Z up turns the scene and keeps every marker in the picture');

  const labels = await page.$$eval('#scene .label:not(.axis)', (elements) => elements.map((e) => ({
    text: e.textContent, title: e.title, cut: e.scrollWidth > e.clientWidth, crowded: e.classList.contains('crowded') })));
  const long = labels.find((l) => l.text === LONG_NAME);
  check(long && long.cut && long.title === LONG_NAME, 'a long name is cut, with the full name as its tooltip');
  check(labels.filter((l) => l.crowded).length === 1, `of the two labels that would overlap, one is dimmed (${JSON.stringify(labels)})`);
  check(problems.length === 0, `no console errors${problems.length ? `: ${problems.join(' | ')}` : ''}`);
  return viewer;
}

// The page of a running viewer, fed the given event stream instead of its
// own; the viewer is started unless one is given.
async function pageWithStream(browser, body, running = null) {
  const viewer = running || start(env('TZL_VIEW'), [...LOCAL, '--http', `127.0.0.1:${PORT}`]);
  await waitFor('the viewer to print its address', () => viewer.output.includes('open http://'));
  const page = await openPage(browser);
  await page.route('**/events', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body }));
  await page.goto(`http://127.0.0.1:${PORT}/`);
  const view = () => page.evaluate(() => ({ ...window.tirzelView }));
  return { viewer, page, view };
}

// The first view of a scene with a single point, or whose first frames hold
// nothing finite, is a sensible size with the point in the picture, and
// "Fit view" keeps it so.
const NOT_FINITE = frameOf(1, { otherMarkers: [[null, 1, 0]], rigidBodies: [still(2, [0, null, 0])] });
const FIRST_VIEWS = [
  { name: 'one still body in metres', frames: [frameOf(1, { rigidBodies: [still(1, [0, 1, 0])] })], cell: 0.1, unit: 'm' },
  { name: 'one marker in millimetres', frames: [frameOf(1, { otherMarkers: [[1200, 1500, 800]] })], cell: 100, unit: 'mm' },
  { name: 'first frames with nothing finite', cell: 0.1, unit: 'm',
    frames: [NOT_FINITE, { ...NOT_FINITE, frame: 2 }, frameOf(3, { otherMarkers: [[0.5, 1, 0.2]] })] },
];

async function fit(browser) {
  let viewer = null;
  for (const { name, frames, cell, unit } of FIRST_VIEWS) {
    const opened = await pageWithStream(browser, eventStream(...frames), viewer);
    viewer = opened.viewer;
    const { page, view } = opened;
    const shown = await waitFor(`${name}: the point drawn`, async () => {
      const v = await view();
      return v.pointsOnScreen === 1 && v;
    });
    check(shown.scale.cell === cell && shown.scale.unit === unit,
      `${name}: the point is in the picture on a grid of ${cell} ${unit} cells (${JSON.stringify(shown.scale)})`);
    // Drag the scene aside with the right button, as far as the picture is wide.
    const box = await page.locator('#scene canvas').first().boundingBox();
    await page.mouse.move(box.x + 10, box.y + box.height / 2);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(box.x + box.width - 10, box.y + box.height / 2, { steps: 10 });
    await page.mouse.up({ button: 'right' });
    await waitFor(`${name}: the point dragged out of the picture`, async () => (await view()).pointsOnScreen === 0, 5000);
    await page.click('#fit');
    const fitted = await waitFor(`${name}: the view fitted again`, async () => {
      const v = await view();
      return v.pointsOnScreen === 1 && v;
    }, 5000);
    check(fitted.scale.cell === cell, `${name}: "Fit view" brings it back on the same grid`);
    await page.close();
  }
  check(problems.length === 0, `no console errors${problems.length ? `: ${problems.join(' | ')}` : ''}`);
  return viewer;
}

// Rotation plots name their order and turn heading about the up axis first:
// a body turning steadily about the up axis changes one angle only.
const turning = (about) => Array.from({ length: 36 }, (_, k) => {
  const half = (k * 10 * Math.PI) / 360;
  const q = [0, 0, 0, Math.cos(half)];
  q['XYZ'.indexOf(about)] = Math.sin(half);
  return q;
});

async function rotation(browser) {
  const aboutY = turning('Y');
  const aboutZ = turning('Z');
  const frames = aboutY.map((q, k) => frameOf(k + 1, { rigidBodies: [still(1, [0, 1, 0], q), still(2, [1, 1, 0], aboutZ[k])] }));
  const { viewer, page } = await pageWithStream(browser, eventStream(...frames));
  const plot = () => page.evaluate(() => window.tirzelView.plot);
  await waitFor('the rotations offered', async () => (await page.$$('#plot-body option[value$=":rotation"]')).length === 2);
  const cases = [
    { up: '', body: 1, axis: 1, order: 'YXZ', heading: 'heading about y as Y is up' },
    { up: 'Z', body: 2, axis: 2, order: 'ZYX', heading: 'heading about z as Z is up' },
  ];
  for (const { up, body, axis, order, heading } of cases) {
    await page.selectOption('#up-choice', up);
    await page.selectOption('#plot-body', `body:${body}:rotation`);
    const shown = await waitFor(`body ${body}'s rotation plotted`, async () => {
      const p = await plot();
      return p.samples >= 36 && p;
    });
    const wrap = (degrees) => ((degrees + 540) % 360) - 180;
    const expected = new Set(Array.from({ length: 36 }, (_, k) => wrap(k * 10)));
    const off = shown.values.filter((v) => v.some((angle, i) => (i === axis
      ? ![...expected].some((e) => Math.abs(wrap(angle - e)) < 0.01) : Math.abs(angle) > 0.01)));
    check(off.length === 0, `turning about ${'xyz'[axis]} changes only the heading, in 10° steps `
      + `(${off.length} of ${shown.values.length} samples off, e.g. ${JSON.stringify(off[0])})`);
    check(shown.legend.includes(`Euler order ${order} (${heading}`), `the plot says so: "${shown.legend}"`);
  }
  check(problems.length === 0, `no console errors${problems.length ? `: ${problems.join(' | ')}` : ''}`);
  return viewer;
}

// Only the items with such values are left out of the scene, and counted.
async function nonFinite(browser) {
  const { viewer, page, view } = await pageWithStream(browser, streamWithValuesNotFinite());
  await waitFor('the frame drawn again', async () => (await view()).framesShown >= 2);
  const shown = await view();
  check(shown.markers === 3 && shown.bodies === 1,
    `the scene holds the 3 finite markers and 1 finite body (${shown.markers}, ${shown.bodies})`);
  check(shown.notFinite.markers === 2 && shown.notFinite.bodies === 2,
    `2 markers and 2 bodies are counted as not finite (${JSON.stringify(shown.notFinite)})`);
  check((await page.textContent('#not-finite')).startsWith('2 markers, 2 bodies'), 'the panel says so');
  check((await page.$$eval('#plot-body option[value$=":position"]', (options) => options.length)) === 3,
    'the plot offers all 3 bodies');
  check(problems.length === 0, `no console errors${problems.length ? `: ${problems.join(' | ')}` : ''}`);
  return viewer;
}

// The plot: a body's rotation in degrees with the Euler order named; a
// marker of a set; switching keeps the history of the item left.
async function checkPlot(page) {
  const plot = () => page.evaluate(() => window.tirzelView.plot);
  const rotation = await page.$eval('#plot-body option[value$=":rotation"]', (o) => o.value);
  await page.selectOption('#plot-body', rotation);
  const turning = await plot();
  check(turning.legend.includes('degrees') && turning.legend.includes('Euler order YXZ') && turning.samples > 10,
    `a body's rotation is plotted: "${turning.legend}" (${turning.samples} samples)`);
  const marker = await page.$eval('#plot-body option[value^="marker:"]', (o) => o.value);
  await page.selectOption('#plot-body', marker);
  check((await plot()).samples > 10, `a marker of a set is plotted from its history (${(await plot()).samples} samples)`);
  await page.selectOption('#plot-body', rotation);
  const back = await plot();
  check(back.item === rotation && back.samples >= turning.samples,
    `back on the rotation, its history is all there (${turning.samples} -> ${back.samples} samples)`);
}

// tirzel-view --snapshot: a picture of the live page with no person and no
// test driver, taken once frames are drawn; a browser that cannot run and a
// duration that is none are one line each.
async function snapshot(work) {
  const server = start(env('TZL_SAMPLE_SERVER'), ['--local', '127.0.0.1', '--rate', String(RATE)]);
  await sleep(500);
  const file = path.join(work, 'snapshot.png');
  const viewer = (args) => start(env('TZL_VIEW'), [...LOCAL, '--http', `127.0.0.1:${PORT}`, ...args]);
  const taken = viewer(['--snapshot', file, '--after', '3s', '--browser', env('CHROMIUM')]);
  check((await taken.ended) === 0, `tirzel-view --snapshot ends by itself (${taken.output.trim()})`);
  const png = readFileSync(file);
  check(png.subarray(1, 4).toString() === 'PNG' && png.readUInt32BE(16) === 1280 && png.readUInt32BE(20) === 800,
    `it wrote a 1280 x 800 PNG (${png.length} bytes)`);
  const drawn = /wrote .*: frame \d+, (\d+) frames drawn from frame \d+, status "Live"/.exec(taken.output);
  check(drawn && Number(drawn[1]) > 0, 'the picture shows the live stream, not "Connecting…"');

  const noBrowser = viewer(['--snapshot', file, '--browser', path.join(work, 'no-such-browser')]);
  check((await noBrowser.ended) === 1 && /could not drive the browser .*--browser PATH/.test(noBrowser.output),
    `a browser that cannot run is named with the fix: ${noBrowser.output.split('\n').find((l) => l.includes('--snapshot'))}`);
  const badTime = viewer(['--snapshot', file, '--after', 'soon']);
  check((await badTime.ended) === 2 && badTime.output.includes('must be a duration like 5s'),
    `a wrong --after is a usage error: ${badTime.output.trim().split('\n')[0]}`);
  server.kill('SIGTERM');
  await server.ended;
  await snapshotOfReplay(work, file);
}

// A replay starts once the page is ready, so the page draws it from its
// first frame, and the line printed is the status in the picture.
async function snapshotOfReplay(work, file) {
  const capture = path.join(work, 'replay.pcap');
  await record(capture);
  const table = start(env('TZL_INSPECT'), ['export', capture, '--format', 'csv']);
  await table.ended;
  const [header, row] = table.output.split('\n');
  const firstInCapture = Number(row.split(',')[header.split(',').indexOf('frame')]);
  check(firstInCapture > 0, `the capture starts at frame ${firstInCapture}`);
  const taken = start(env('TZL_VIEW'), ['--pcap', capture, '--http', `127.0.0.1:${PORT}`, '--snapshot', file,
    '--after', '2s', '--browser', env('CHROMIUM')]);
  check((await taken.ended) === 0, `tirzel-view --pcap --snapshot ends by itself (${taken.output.trim()})`);
  const shown = /wrote .*: frame (\d+), (\d+) frames drawn from frame (\d+), status "([^"]*)"/.exec(taken.output);
  check(shown && /^Replay at 1x: \d+\.\d \/ \d+\.\d s, frame \d+ of \d+$/.test(shown[4]),
    `the line printed gives the replay's status in the picture: "${shown && shown[4]}"`);
  // A frame comes every 8 ms; the page was connected before the first.
  const late = Number(shown[3]) - firstInCapture;
  check(late >= 0 && late <= 60, `the page drew the replay from its start (first frame drawn ${shown[3]}, `
    + `${late} after the capture's first)`);
}

async function main() {
  if (mode === 'snapshot') {
    const work = mkdtempSync(path.join(tmpdir(), 'tirzel-view-'));
    await snapshot(work).finally(() => rmSync(work, { recursive: true, force: true }));
    return;
  }
  const pageOnly = { noserver: noServer, nonfinite: nonFinite, millimetres, fit, rotation }[mode];
  if (!['live', 'pcap'].includes(mode) && !pageOnly) {
    throw new Error('usage: browser_test.mjs live|pcap|noserver|nonfinite|millimetres|fit|rotation|snapshot');
  }
  const work = mkdtempSync(path.join(tmpdir(), 'tirzel-view-'));
  // A fresh profile each run; Debian's chromium, never a downloaded one.
  const browser = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--enable-unsafe-swiftshader'],
  });
  if (pageOnly) {
    const viewer = await pageOnly(browser).finally(() => browser.close());
    viewer.kill('SIGINT');
    check((await viewer.ended) === 0, 'tirzel-view ends cleanly on Ctrl-C');
    rmSync(work, { recursive: true, force: true });
    return;
  }
  // The browser is up before the stream starts: a replay is short.
  const { viewer, rate, stop } = await startStream(work);
  try {
    await waitFor('the viewer to print its address', () => viewer.output.includes('open http://'));
    const page = await openPage(browser);
    await page.goto(`http://127.0.0.1:${PORT}/`);

    const view = () => page.evaluate(() => ({ ...window.tirzelView }));
    const first = await waitFor('the first frames on the page', async () => (await view()).framesShown > 0 && view());
    const firstNumber = Number(await page.textContent('#frame-number'));
    const [later, laterNumber] = await waitFor('the frame counter to rise', async () => {
      const v = await view();
      const number = Number(await page.textContent('#frame-number'));
      return v.framesShown > first.framesShown && number > firstNumber && [v, number];
    });
    check(true, `the frame counter rises (${firstNumber} -> ${laterNumber}, ${later.framesShown} frames drawn)`);
    check(later.webgl, 'the page draws with WebGL');
    await waitFor('the sample scene', async () => {
      const v = await view();
      return v.markers === EXPECTED.markers && v.bodies === EXPECTED.bodies;
    }, 5000);
    check(true, `the scene holds ${EXPECTED.markers} markers and ${EXPECTED.bodies} bodies`);

    // The panel shows the rate it measured; how close it is to the sender's
    // depends on the machine's load, so that is measured in benchmarks.
    const hz = await waitFor('a rate on the panel', async () => {
      const value = Number(await page.getAttribute('#rate', 'data-hz'));
      return value > 0 && value;
    });
    check((await page.textContent('#rate')).endsWith(' Hz'), `the panel shows a rate of ${hz} Hz (nominal ${rate} Hz)`);
    if (mode === 'live') {
      check((await page.textContent('#server-name')) === 'Tirzel.dll', 'the panel names the server');
      await checkPlot(page);
    } else {
      const status = await page.textContent('#status');
      check(/^Replay at 0\.5x: \d+\.\d \/ \d+\.\d s, frame \d+ of \d+$/.test(status), `the status says "${status}"`);
    }
    const screenshots = env('TZL_SCREENSHOT_DIR');
    mkdirSync(screenshots, { recursive: true });
    await page.screenshot({ path: path.join(screenshots, `viewer-${mode}.png`) });
    check(problems.length === 0, `no console errors${problems.length ? `: ${problems.join(' | ')}` : ''}`);

    stop();
    const status = await waitFor('the page to say the stream stopped', async () => {
      const text = await page.textContent('#status');
      return /no frames for \d+\.\d s/.test(text) && text;
    }, 20000);
    check(true, `the page says "${status}"`);
  } finally {
    await browser.close();
    viewer.kill('SIGINT');
    const code = await viewer.ended;
    for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
    for (const socket of heldSockets) socket.close();
    rmSync(work, { recursive: true, force: true });
    check(code === 0, `tirzel-view ends cleanly on Ctrl-C (${viewer.output.trim().split('\n').pop()})`);
  }
}

main().then(() => console.log('browser test passed'), (error) => {
  console.error(`FAILED: ${error.message}`);
  if (problems.length) console.error(`the page's console: ${problems.join(' | ')}`);
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  process.exit(1);
});
