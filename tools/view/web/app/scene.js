// The 3D scene: a floor grid, the server's axes, each marker set's markers
// in its own colour, loose markers, and each rigid body as axes in a box.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { CSS2DRenderer, CSS2DObject } from 'three/addons/renderers/CSS2DRenderer.js';
import { bodyName } from './names.js';

const MARKER_RADIUS = 0.02;
const LOOSE_COLOUR = 0xbfc5cc;

// Turns the server's up axis into three.js's Y.
const UP_ROTATIONS = { X: [0, 0, Math.PI / 2], Y: [0, 0, 0], Z: [-Math.PI / 2, 0, 0] };

export function setColour(index) {
  return new THREE.Color().setHSL((index * 0.618034) % 1, 0.75, 0.6);
}

function label(text) {
  const element = document.createElement('div');
  element.className = 'label';
  element.textContent = text;
  return new CSS2DObject(element);
}

// Markers of one kind as instanced spheres; grows when a frame holds more.
class MarkerCloud {
  constructor(parent, colour, named) {
    this.parent = parent;
    this.material = new THREE.MeshBasicMaterial({ color: colour });
    this.geometry = new THREE.SphereGeometry(MARKER_RADIUS, 10, 8);
    this.mesh = null;
    this.label = named ? label('') : null;
    if (this.label) parent.add(this.label);
  }

  setName(name) {
    if (this.label.element.textContent !== name) this.label.element.textContent = name;
  }

  show(points) {
    if (!this.mesh || this.mesh.instanceMatrix.count < points.length) this.grow(Math.max(16, points.length * 2));
    const matrix = new THREE.Matrix4();
    points.forEach(([x, y, z], i) => this.mesh.setMatrixAt(i, matrix.makeTranslation(x, y, z)));
    this.mesh.count = points.length;
    this.mesh.instanceMatrix.needsUpdate = true;
    if (this.label) {
      this.label.visible = points.length > 0;
      if (points.length) this.label.position.set(points[0][0], points[0][1] + 0.06, points[0][2]);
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
  group.userData.label.position.set(0, 0.1, 0);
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
    this.scene.add(new THREE.GridHelper(6, 12, 0x495057, 0x2b3038));
    this.world = new THREE.Group();
    this.world.add(new THREE.AxesHelper(0.5));
    this.scene.add(this.world);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 200);
    this.camera.position.set(1.6, 2.3, 4.2);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(0, 0.8, 0.3);

    this.sets = [];
    this.loose = new MarkerCloud(this.world, LOOSE_COLOUR, false);
    this.bodies = new Map();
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
  }

  setUpAxis(axis) {
    this.world.rotation.set(...(UP_ROTATIONS[axis] || UP_ROTATIONS.Y));
  }

  setModels(models) {
    this.models = models || [];
    for (const [id, body] of this.bodies) body.userData.label.element.textContent = bodyName(id, this.models);
  }

  show(frame) {
    let markers = 0;
    frame.markerSets.forEach((set, index) => {
      if (!this.sets[index]) this.sets[index] = new MarkerCloud(this.world, setColour(index), true);
      this.sets[index].setName(set.name);
      this.sets[index].show(set.markers);
      markers += set.markers.length;
    });
    this.sets.slice(frame.markerSets.length).forEach((cloud) => cloud.show([]));
    this.loose.show(frame.otherMarkers);
    this.markerCount = markers + frame.otherMarkers.length;
    this.showBodies(frame.rigidBodies);
  }

  showBodies(bodies) {
    const present = new Set();
    for (const body of bodies) {
      present.add(body.id);
      if (!this.bodies.has(body.id)) {
        this.bodies.set(body.id, bodyObject(bodyName(body.id, this.models)));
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
    box.innerHTML = '<p class="no-webgl">The 3D view needs WebGL, which this browser does not offer.</p>';
    this.webgl = false;
    this.markerCount = 0;
    this.bodyCount = 0;
  }
  setUpAxis() {}
  setModels() {}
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
