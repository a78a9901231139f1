// The scene's scale, worked out from the data: a stream may be in metres or
// in millimetres, and says neither.

// The grid cell: a power of ten, a quarter of the scene's size or less.
export function gridCell(size) {
  if (!(size > 0) || !Number.isFinite(size)) return 0.1;
  return 10 ** Math.floor(Math.log10(size / 4));
}

// An even count of cells that spans twice the scene.
export function gridCells(size, cell) {
  const cells = Math.min(100, Math.max(10, Math.ceil((2 * size) / cell)));
  return cells + (cells % 2);
}

// The unit the size suggests: people and rooms are some metres across,
// so a scene of hundreds of units or more is most likely in millimetres.
export function likelyUnit(size) {
  return size >= 50 ? 'mm' : 'm';
}

// "100 mm", "0.1 m", "1 m": a length in the likely unit.
export function lengthText(length, unit) {
  const digits = length >= 1 ? 0 : Math.min(6, Math.ceil(-Math.log10(length)));
  return `${length.toFixed(digits)} ${unit}`;
}
