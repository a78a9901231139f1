// A coordinate that is NaN or infinite reaches the page as null, as JSON
// has no such numbers.  An item with one is drawn as missing and counted;
// the rest of its frame is drawn as usual.
export const finite = (values) => values.every(Number.isFinite);

// The frame without such items, with how many were left out.
export function drawable(frame) {
  let markers = 0;
  const keep = (points) => {
    const kept = points.filter(finite);
    markers += points.length - kept.length;
    return kept;
  };
  const markerSets = frame.markerSets.map((set) => ({ ...set, markers: keep(set.markers) }));
  const otherMarkers = keep(frame.otherMarkers);
  const rigidBodies = frame.rigidBodies.filter((body) => finite(body.position) && finite(body.orientation));
  const notFinite = { markers, bodies: frame.rigidBodies.length - rigidBodies.length };
  return { ...frame, markerSets, otherMarkers, rigidBodies, notFinite };
}
