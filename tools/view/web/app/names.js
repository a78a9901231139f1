// Names of rigid bodies: the model definition whose ID value matches, else "body <id>".
export function bodyName(id, models) {
  const model = (models || []).find((m) => m.values && m.values.ID === id);
  return model ? `${model.name} (${id})` : `body ${id}`;
}
