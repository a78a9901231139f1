// The 3D scene: a floor grid, the server's axes, each marker set's markers
// in its own colour, loose markers, and each rigid body as axes in a box.
// The view, the grid and the size of markers and bodies follow the data's
// extent, so a stream in millimetres shows as well as one in metres.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { CSS2DRenderer, CSS2DObject } from 'three/addons/renderers/CSS2DRenderer.js';
import { bodyName } from './names.js';
import { gridCell, gridCells, likelyUnit } from './scale.js';

const LOOSE_COLOUR = 0xbfc5cc;
const FIT_WINDOW = 2000; // milliseconds after the first drawable frame whose data the view fits

// Turns the server's up axis into three.js's Y.
const UP_ROTATIONS = { X: [0, 0, Math.PI / 2], Y: [0, 0, 0], Z: [-Math.PI / 2, 0, 0] };

export function setColour(index) {
  return new THREE.Color().setHSL((index * 0.618034) % 1, 0.75, 0.6);
}

// A name beside its point, not on it: the label's lower left corner sits at
// the point, so the marker stays visible.  Long names are cut by the style
// sheet; the full name is the tooltip.
function label(text) {
  const element = document.createElement('div');
  element.className = 'label';
  const object = new CSS2DObject(element);
  object.center.set(-0.05, 1.1);
  setLabelText(object, text);
  return object;
}

function setLabelText(object, text) {
  if (object.element.textContent === text) return;
  object.element.textContent = text;
  object.element.title = text;
}

// Labels that would cover one drawn before them are dimmed until the
// pointer is over them.
function uncrowd(elements) {
  const placed = [];
  for (const element of elements) {
    const box = element.getBoundingClientRect();
    const shown = element.style.display !== 'none' && box.width > 0;
    const crowded = shown && placed.some((other) => box.left < other.right && other.left < box.right
      && box.top < other.bottom && other.top < box.bottom);
    element.classList.toggle('crowded', crowded);
    if (shown && !crowded) placed.push(box);
  }
}

// Markers of one kind as instanced spheres; grows when a frame holds more.
class MarkerCloud {
  constructor(parent, colour, named) {
    this.parent = parent;
    this.material = new THREE.MeshBasicMaterial({ color: colour });
    this.geometry = new THREE.SphereGeometry(1, 10, 8);
    this.radius = 0.02;
    this.mesh = null;
    this.label = named ? label('') : null;
    if (this.label) parent.add(this.label);
  }

  setName(name) {
    setLabelText(this.label, name);
  }

  show(points) {
    if (!this.mesh || this.mesh.instanceMatrix.count < points.length) this.grow(Math.max(16, points.length * 2));
    const matrix = new THREE.Matrix4();
    const r = this.radius;
    points.forEach(([x, y, z], i) => this.mesh.setMatrixAt(i, matrix.makeScale(r, r, r).setPosition(x, y, z)));
    this.mesh.count = points.length;
    this.mesh.instanceMatrix.needsUpdate = true;
    if (this.label) {
      this.label.visible = points.length > 0;
      if (points.length) this.label.position.set(...points[0]);
    }
  }

  grow(capacity) {
    if (this.mesh) {
      this.parent.remove(this.mesh);
      this.mesh.dispose();
    }
    this.mesh = new THREE.InstancedMesh(this.geometry, this.material, capacity);
    this.mesh.frustumCulled = false;
    this.parent.add(this.mesh);
  }
}

function bodyObject(name) {
  const group = new THREE.Group();
  group.add(new THREE.AxesHelper(0.15));
  const box = new THREE.BoxGeometry(0.08, 0.08, 0.08);
  group.add(new THREE.LineSegments(new THREE.EdgesGeometry(box), new THREE.LineBasicMaterial({ color: 0xffd43b })));
  group.userData.label = label(name);
  group.add(group.userData.label);
  return group;
}

class Scene3D {
  constructor(box) {
    this.webgl = true;
    this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    box.appendChild(this.renderer.domElement);
    this.labels = new CSS2DRenderer();
    Object.assign(this.labels.domElement.style, { position: 'absolute', top: '0', pointerEvents: 'none' });
    box.appendChild(this.labels.domElement);

    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x15181d);
    this.world = new THREE.Group();
    this.axes = new THREE.AxesHelper(1);
    this.axisLabels = ['X', 'Y', 'Z'].map((name, i) => {
      const object = label(name);
      object.element.classList.add('axis', name.toLowerCase());
      object.position.setComponent(i, 1.08);
      this.axes.add(object);
      return object;
    });
    this.world.add(this.axes);
    this.scene.add(this.world);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 200);
    this.camera.position.set(1.6, 2.3, 4.2);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(0, 0.8, 0.3);
    this.grid = null;
    this.seen = new THREE.Box3(); // every point drawn in the first moments, in the stream's coordinates
    this.firstDrawnAt = null;
    this.settled = false; // the first moments are over
    this.framesDrawn = 0;

    this.sets = [];
    this.loose = new MarkerCloud(this.world, LOOSE_COLOUR, false);
    this.bodies = new Map();
    this.setScale(3, new THREE.Vector3(0, 0, 0));
    this.models = [];
    this.markerCount = 0;
    this.bodyCount = 0;
    new ResizeObserver(() => this.resize(box)).observe(box);
    this.resize(box);
    this.renderer.setAnimationLoop(() => this.render());
  }

  resize(box) {
    const { clientWidth: width, clientHeight: height } = box;
    this.renderer.setSize(width, height);
    this.labels.setSize(width, height);
    this.camera.aspect = width / Math.max(height, 1);
    this.camera.updateProjectionMatrix();
  }

  render() {
    this.controls.update();
    this.renderer.render(this.scene, this.camera);
    this.labels.render(this.scene, this.camera);
    uncrowd(this.labels.domElement.querySelectorAll('.label:not(.axis)'));
  }

  setUpAxis(axis) {
    const rotation = UP_ROTATIONS[axis] || UP_ROTATIONS.Y;
    if (this.world.rotation.toArray().slice(0, 3).every((v, i) => v === rotation[i])) return;
    this.world.rotation.set(...rotation);
    if (this.framesDrawn) this.fit();
  }

  // The points drawn last, in the scene's coordinates (after the up axis).
  drawnPoints() {
    this.world.updateMatrixWorld(true);
    const points = [];
    const add = (x, y, z) => points.push(new THREE.Vector3(x, y, z).applyMatrix4(this.world.matrixWorld));
    for (const [x, y, z] of this.lastPoints || []) add(x, y, z);
    return points;
  }

  // Looks at everything in the frame drawn last.  False when nothing is drawn.
  fit() {
    return this.fitPoints(this.drawnPoints());
  }

  // The first moments: the view fits the first frame with something to
  // draw, and again, once they are over, all that they showed.
  fitFirstMoments(points, now) {
    if (this.settled || !points.length) return;
    for (const [x, y, z] of points) this.seen.expandByPoint(new THREE.Vector3(x, y, z));
    if (this.firstDrawnAt === null) this.firstDrawnAt = now;
    else if (now - this.firstDrawnAt < FIT_WINDOW) return;
    else this.settled = true;
    this.world.updateMatrixWorld(true);
    const corners = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => new THREE.Vector3(
      i & 1 ? this.seen.max.x : this.seen.min.x, i & 2 ? this.seen.max.y : this.seen.min.y,
      i & 4 ? this.seen.max.z : this.seen.min.z).applyMatrix4(this.world.matrixWorld));
    this.fitPoints(corners);
  }

  // The camera, the grid and the sizes follow the points' extent, with a
  // floor for a single point or a still body: a unit, or half its distance
  // from the origin when that is larger (a point far out is likely in
  // millimetres).
  fitPoints(points) {
    if (!points.length) return false;
    const box = new THREE.Box3().setFromPoints(points);
    const centre = box.getCenter(new THREE.Vector3());
    const size = Math.max(box.getSize(new THREE.Vector3()).length(), 1, centre.length() / 2);
    this.setScale(size, new THREE.Vector3(centre.x, box.min.y, centre.z));
    const distance = (0.6 * size) / Math.tan(THREE.MathUtils.degToRad(this.camera.fov / 2)) + size * 0.1;
    const direction = new THREE.Vector3(0.35, 0.45, 1).normalize();
    this.controls.target.copy(centre);
    this.camera.position.copy(centre).addScaledVector(direction, distance);
    this.camera.near = distance / 1000;
    this.camera.far = distance * 100;
    this.camera.updateProjectionMatrix();
    return true;
  }

  // A grid of cells of a power of ten under the data, axes a few cells
  // long, markers and bodies sized to the scene.
  setScale(size, floor) {
    const cell = gridCell(size);
    if (this.grid) this.scene.remove(this.grid);
    const cells = gridCells(size, cell);
    this.grid = new THREE.GridHelper(cell * cells, cells, 0x495057, 0x2b3038);
    this.grid.position.copy(floor);
    this.grid.position.x = Math.round(floor.x / cell) * cell;
    this.grid.position.z = Math.round(floor.z / cell) * cell;
    this.scene.add(this.grid);
    this.axes.scale.setScalar(cell * 2);
    const radius = size * 0.006;
    for (const cloud of [...this.sets, this.loose]) cloud.radius = radius;
    for (const body of this.bodies.values()) body.scale.setScalar(size / 3);
    this.scale = { size, cell, unit: likelyUnit(size) };
    this.onScale?.(this.scale);
  }

  // Markers of the frame drawn last that are inside the picture.
  markersOnScreen() {
    return this.pointsOnScreen(this.drawnPoints().slice(0, this.markerCount));
  }

  // Of the given points, those inside the picture; by default every marker
  // and tracked body of the frame drawn last.
  pointsOnScreen(points = this.drawnPoints()) {
    const inside = (p) => {
      const v = p.clone().project(this.camera);
      return Math.abs(v.x) <= 1 && Math.abs(v.y) <= 1 && v.z > -1 && v.z < 1;
    };
    return points.filter(inside).length;
  }

  setModels(models) {
    this.models = models || [];
    for (const [id, body] of this.bodies) setLabelText(body.userData.label, bodyName(id, this.models));
  }

  show(frame) {
    let markers = 0;
    frame.markerSets.forEach((set, index) => {
      if (!this.sets[index]) {
        this.sets[index] = new MarkerCloud(this.world, setColour(index), true);
        this.sets[index].radius = this.loose.radius;
      }
      this.sets[index].setName(set.name);
      this.sets[index].show(set.markers);
      markers += set.markers.length;
    });
    this.sets.slice(frame.markerSets.length).forEach((cloud) => cloud.show([]));
    this.loose.show(frame.otherMarkers);
    this.markerCount = markers + frame.otherMarkers.length;
    this.showBodies(frame.rigidBodies);
    this.lastPoints = [...frame.markerSets.flatMap((set) => set.markers), ...frame.otherMarkers,
      ...frame.rigidBodies.filter((body) => body.orientation.some((q) => q !== 0)).map((body) => body.position)];
    this.framesDrawn += 1;
    this.fitFirstMoments(this.lastPoints, performance.now());
  }

  showBodies(bodies) {
    const present = new Set();
    for (const body of bodies) {
      present.add(body.id);
      if (!this.bodies.has(body.id)) {
        this.bodies.set(body.id, bodyObject(bodyName(body.id, this.models)));
        this.bodies.get(body.id).scale.setScalar(this.scale.size / 3);
        this.world.add(this.bodies.get(body.id));
      }
      const object = this.bodies.get(body.id);
      object.position.set(...body.position);
      const [qx, qy, qz, qw] = body.orientation;
      object.quaternion.set(qx, qy, qz, qw);
      object.visible = body.orientation.some((q) => q !== 0);  // untracked bodies come as zeros
    }
    for (const [id, object] of this.bodies) if (!present.has(id)) object.visible = false;
    this.bodyCount = [...this.bodies.values()].filter((object) => object.visible).length;
  }
}

// Without WebGL the panel and the plot still work; the scene says why it is empty.
class NoScene {
  constructor(box) {
    box.prepend(Object.assign(document.createElement('p'), {
      className: 'no-webgl', textContent: 'The 3D view needs WebGL, which this browser does not offer.' }));
    this.scale = null;
    this.webgl = false;
    this.markerCount = 0;
    this.bodyCount = 0;
  }
  setUpAxis() {}
  setModels() {}
  fit() { return false; }
  markersOnScreen() { return 0; }
  pointsOnScreen() { return 0; }
  show(frame) {
    this.markerCount = frame.markerSets.reduce((n, set) => n + set.markers.length, frame.otherMarkers.length);
    this.bodyCount = frame.rigidBodies.filter((body) => body.orientation.some((q) => q !== 0)).length;
  }
}

export function createScene(box) {
  const probe = document.createElement('canvas');
  const usable = probe.getContext('webgl2') || probe.getContext('webgl');
  return usable ? new Scene3D(box) : new NoScene(box);
}
