-- Wireshark dissector for TirzelLib: the data group 225.1.1.1:1001 and the
-- server's command port 1510.
--
-- Install: `cmake --install` puts it in <prefix>/<libdir>/wireshark/plugins/,
-- or copy it to ~/.local/lib/wireshark/plugins/ (Wireshark and tshark load it
-- at start), or name it on the command line:
--   tshark -X lua_script:tirzel.lua -r capture.pcap -V
--
-- Every datagram is a 4-byte header (message id, payload byte count, both
-- little-endian 16-bit) and a payload.  The payloads are read exactly as the
-- library's decoders read them: the same limits, the same order of checks.
-- A datagram the library would refuse is marked "Malformed" (expert info)
-- at the place where decoding stopped; nothing past the captured bytes or
-- the usable payload is ever read.

-- Wireshark may be given this file twice: installed in a plugin folder and
-- named with -X lua_script:.  A second Proto of the same name is an error
-- that stops the load, so the later copy finds the dissector the first one
-- registered and stands down.
local found, earlier = pcall(Dissector.get, "tirzel")
if found and earlier then
    return
end

local tirzel = Proto("tirzel", "TirzelLib motion capture")

local DATA_PORT = 1001
local COMMAND_PORT = 1510
local HEADER_BYTES = 4
local MAX_PAYLOAD = 2000
local NAME_BYTES = 128
local SENDER_BYTES = 132
local MARKER_BYTES = 12
local EXTRA_BYTES = 56
local BODY_HEAD_BYTES = 36
local MAX_SETS = 20
local MAX_BODIES = 1000
local MAX_MODELS = 20
local NAMED_VALUE_MIN_BYTES = 5 -- an empty name's NUL and the value

local PING, PINGREPLY, REQUEST, RESPONSE = 0, 1, 2, 3
local REQUEST_MODELDEF, MODELDEF, REQUEST_FRAMEOFDATA, FRAMEOFDATA = 4, 5, 6, 7
local MESSAGESTRING, UNRECOGNIZED_REQUEST = 8, 100

local MESSAGES = {
    [PING] = "TZL_PING",
    [PINGREPLY] = "TZL_PINGREPLY",
    [REQUEST] = "TZL_REQUEST",
    [RESPONSE] = "TZL_RESPONSE",
    [REQUEST_MODELDEF] = "TZL_REQUEST_MODELDEF",
    [MODELDEF] = "TZL_MODELDEF",
    [REQUEST_FRAMEOFDATA] = "TZL_REQUEST_FRAMEOFDATA",
    [FRAMEOFDATA] = "TZL_FRAMEOFDATA",
    [MESSAGESTRING] = "TZL_MESSAGESTRING",
    [UNRECOGNIZED_REQUEST] = "TZL_UNRECOGNIZED_REQUEST",
}

local f = {
    id = ProtoField.uint16("tirzel.id", "Message", base.DEC, MESSAGES),
    bytes = ProtoField.uint16("tirzel.bytes", "Payload bytes", base.DEC),
    sender_name = ProtoField.string("tirzel.sender.name", "Application"),
    sender_version = ProtoField.string("tirzel.sender.version", "Version"),
    text = ProtoField.string("tirzel.text", "Text"),
    command = ProtoField.string("tirzel.command", "Command"),
    command_value = ProtoField.string("tirzel.command.value", "Value"),
    result = ProtoField.bytes("tirzel.result", "Result"),
    result_int = ProtoField.int32("tirzel.result.int", "As integer"),
    result_float = ProtoField.float("tirzel.result.float", "As float"),
    frame = ProtoField.int32("tirzel.frame", "Frame number"),
    sets = ProtoField.int32("tirzel.sets", "Marker sets"),
    set_name = ProtoField.string("tirzel.set.name", "Name"),
    set_markers = ProtoField.int32("tirzel.set.markers", "Markers"),
    set_extras = ProtoField.int32("tirzel.set.extras", "Extra entries"),
    set_extra = ProtoField.bytes("tirzel.set.extra", "Extra entry"),
    others = ProtoField.int32("tirzel.others", "Loose markers"),
    x = ProtoField.float("tirzel.marker.x", "x"),
    y = ProtoField.float("tirzel.marker.y", "y"),
    z = ProtoField.float("tirzel.marker.z", "z"),
    reserved = ProtoField.int32("tirzel.reserved", "Reserved"),
    carried = ProtoField.int32("tirzel.carried", "Carried value"),
    bodies = ProtoField.int32("tirzel.bodies", "Rigid bodies"),
    body_id = ProtoField.int32("tirzel.body.id", "ID"),
    body_x = ProtoField.float("tirzel.body.x", "x"),
    body_y = ProtoField.float("tirzel.body.y", "y"),
    body_z = ProtoField.float("tirzel.body.z", "z"),
    body_qx = ProtoField.float("tirzel.body.qx", "qx"),
    body_qy = ProtoField.float("tirzel.body.qy", "qy"),
    body_qz = ProtoField.float("tirzel.body.qz", "qz"),
    body_qw = ProtoField.float("tirzel.body.qw", "qw"),
    body_markers = ProtoField.int32("tirzel.body.markers", "Markers"),
    models = ProtoField.int32("tirzel.models", "Models"),
    model_name = ProtoField.string("tirzel.model.name", "Name"),
    model_markers = ProtoField.int32("tirzel.model.markers", "Marker names"),
    model_marker = ProtoField.string("tirzel.model.marker", "Marker name"),
    model_values = ProtoField.int32("tirzel.model.values", "Named values"),
    value_name = ProtoField.string("tirzel.model.value.name", "Value name"),
    value = ProtoField.int32("tirzel.model.value", "Value"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
tirzel.fields = field_list

local e_malformed = ProtoExpert.new("tirzel.malformed", "Malformed TirzelLib datagram",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_extra = ProtoExpert.new("tirzel.extra_bytes", "Bytes that are not part of the message",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_unknown = ProtoExpert.new("tirzel.unknown_id", "Message id outside the catalogue",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_snapped = ProtoExpert.new("tirzel.snapped", "The capture kept only part of the datagram",
    expert.group.PROTOCOL, expert.severity.WARN)
tirzel.experts = { e_malformed, e_extra, e_unknown, e_snapped }

-- ---- A bounded reader over the usable payload ----

local Reader = {}
Reader.__index = Reader

-- snapped: the capture kept fewer bytes than the datagram had, so running
-- out of bytes says nothing about the datagram.
local function new_reader(tvb, offset, length, snapped)
    return setmetatable({ tvb = tvb, pos = offset, stop = offset + length, failed = false, snapped = snapped }, Reader)
end

function Reader:remaining() return self.stop - self.pos end

-- The next n bytes as a range, moving past them; only after a check that
-- they are there, and never for n = 0.
function Reader:take(n)
    local range = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return range
end

-- Marks the datagram malformed at the reading position and stops reading.
function Reader:fail(tree, message)
    local left = self:remaining()
    local why = self.snapped and e_snapped or e_malformed
    if left > 0 then
        tree:add_tvb_expert_info(why, self.tvb(self.pos, left), message)
    else
        tree:add_proto_expert_info(why, message)
    end
    self.failed = true
    return nil
end

-- A little-endian 32-bit integer into `field`; nil when fewer than 4 bytes remain.
function Reader:int32(tree, field, what)
    if self:remaining() < 4 then
        return self:fail(tree, string.format("%s cut short: %d of 4 bytes", what, self:remaining()))
    end
    local range = self:take(4)
    tree:add_le(field, range)
    return range:le_int()
end

-- A count of entries taking at least entry_bytes each, all of which must
-- follow; as the library reads marker, extra-entry and name counts.
function Reader:count(tree, field, what, entry_bytes)
    local n = self:int32(tree, field, what)
    if n == nil then return nil end
    if n < 0 then return self:fail(tree, string.format("%s %d is negative", what, n)) end
    if n > math.floor(self:remaining() / entry_bytes) then
        return self:fail(tree, string.format("%s %d needs at least %d bytes, %d remain", what, n, n * entry_bytes,
            self:remaining()))
    end
    return n
end

-- A count with a fixed upper limit, checked before its entries are read.
function Reader:limited_count(tree, field, what, limit)
    local n = self:int32(tree, field, what)
    if n == nil then return nil end
    if n < 0 or n > limit then
        return self:fail(tree, string.format("%s %d is outside 0 to %d", what, n, limit))
    end
    return n
end

-- A NUL-terminated text whose NUL lies within `window` bytes (and within the
-- payload); the text without its NUL, or nil.
function Reader:text(tree, field, what, window)
    local span = math.min(window, self:remaining())
    local raw = span > 0 and self.tvb:raw(self.pos, span) or ""
    local nul = string.find(raw, "\0", 1, true)
    if not nul then
        return self:fail(tree, string.format("%s has no NUL within %d bytes", what, span))
    end
    local text = string.sub(raw, 1, nul - 1)
    tree:add(field, self:take(nul), text)
    return text
end

-- A labelled subtree that starts at the reading position; close() ends it
-- where reading stopped.
function Reader:subtree(tree, label)
    local left = self:remaining()
    local item = left > 0 and tree:add(tirzel, self.tvb(self.pos, left), label) or tree:add(tirzel, label)
    return { item = item, start = self.pos, sized = left > 0 }
end

function Reader:close(sub, label)
    sub.item:set_text(label)
    if sub.sized then sub.item:set_len(self.pos - sub.start) end
end

-- ---- Payloads ----

local function add_markers(r, tree, count, label)
    for i = 0, count - 1 do
        local range = r:take(MARKER_BYTES)
        local x, y, z = range(0, 4):le_float(), range(4, 4):le_float(), range(8, 4):le_float()
        local item = tree:add(tirzel, range, string.format("%s %d: (%g, %g, %g)", label, i, x, y, z))
        item:add_le(f.x, range(0, 4))
        item:add_le(f.y, range(4, 4))
        item:add_le(f.z, range(8, 4))
    end
end

local function marker_set(r, tree, index)
    local sub = r:subtree(tree, string.format("Marker set %d", index))
    local set = sub.item
    local name = r:text(set, f.set_name, "set name", NAME_BYTES)
    if name == nil then return false end
    local markers = r:count(set, f.set_markers, "marker count", MARKER_BYTES)
    if markers == nil then return false end
    add_markers(r, set, markers, "Marker")
    local extras = r:count(set, f.set_extras, "extra-entry count", EXTRA_BYTES)
    if extras == nil then return false end
    for _ = 1, extras do set:add(f.set_extra, r:take(EXTRA_BYTES)) end
    r:close(sub, string.format("Marker set %d: \"%s\", %d markers, %d extra entries", index, name, markers, extras))
    return true
end

local POSE = { "body_x", "body_y", "body_z", "body_qx", "body_qy", "body_qz", "body_qw" }

local function rigid_body(r, tree, index)
    if r:remaining() < BODY_HEAD_BYTES then
        r:fail(tree, string.format("rigid body %d cut short: %d of its %d head bytes", index, r:remaining(),
            BODY_HEAD_BYTES))
        return false
    end
    local head = r.tvb(r.pos, BODY_HEAD_BYTES)
    local sub = r:subtree(tree, string.format("Rigid body %d", index))
    local body = sub.item
    local id = r:int32(body, f.body_id, "body ID")
    for _, name in ipairs(POSE) do body:add_le(f[name], r:take(4)) end
    local markers = r:count(body, f.body_markers, "body marker count", MARKER_BYTES)
    if markers == nil then return false end
    add_markers(r, body, markers, "Marker")
    r:close(sub, string.format("Rigid body %d: ID %d at (%g, %g, %g), %d markers", index, id,
        head(4, 4):le_float(), head(8, 4):le_float(), head(12, 4):le_float(), markers))
    return true
end

local function frame_of_data(r, tree)
    local frame = r:int32(tree, f.frame, "frame number")
    if frame == nil then return "Frame, cut short" end
    local sets = r:limited_count(tree, f.sets, "marker-set count", MAX_SETS)
    if sets == nil then return string.format("Frame %d", frame) end
    for i = 0, sets - 1 do
        if not marker_set(r, tree, i) then return string.format("Frame %d", frame) end
    end
    local others = r:count(tree, f.others, "loose-marker count", MARKER_BYTES)
    if others == nil then return string.format("Frame %d", frame) end
    if others > 0 then
        local loose = tree:add(tirzel, r.tvb(r.pos, others * MARKER_BYTES), string.format("Loose marker positions (%d)", others))
        add_markers(r, loose, others, "Loose marker")
    end
    if r:int32(tree, f.reserved, "reserved word") == nil or r:int32(tree, f.carried, "carried value") == nil then
        return string.format("Frame %d", frame)
    end
    local bodies = r:limited_count(tree, f.bodies, "rigid-body count", MAX_BODIES)
    if bodies == nil then return string.format("Frame %d", frame) end
    for j = 0, bodies - 1 do
        if not rigid_body(r, tree, j) then return string.format("Frame %d", frame) end
    end
    return string.format("Frame %d: %d sets, %d loose markers, %d bodies", frame, sets, others, bodies)
end

local function model(r, tree, index)
    local sub = r:subtree(tree, string.format("Model %d", index))
    local item = sub.item
    local name = r:text(item, f.model_name, "model name", r:remaining())
    if name == nil then return false end
    local markers = r:count(item, f.model_markers, "marker-name count", 1)
    if markers == nil then return false end
    for i = 1, markers do
        if r:text(item, f.model_marker, string.format("marker name %d", i - 1), r:remaining()) == nil then
            return false
        end
    end
    local values = r:count(item, f.model_values, "named-value count", NAMED_VALUE_MIN_BYTES)
    if values == nil then return false end
    for i = 1, values do
        local what = string.format("value name %d", i - 1)
        if r:text(item, f.value_name, what, r:remaining()) == nil or r:int32(item, f.value, what) == nil then
            return false
        end
    end
    r:close(sub, string.format("Model %d: \"%s\", %d marker names, %d named values", index, name, markers, values))
    return true
end

local function model_definitions(r, tree)
    local count = r:limited_count(tree, f.models, "model count", MAX_MODELS)
    if count == nil then return "Model definitions" end
    for i = 0, count - 1 do
        if not model(r, tree, i) then return "Model definitions" end
    end
    return string.format("Model definitions: %d models", count)
end

local function sender(r, tree)
    if r:remaining() < SENDER_BYTES then
        r:fail(tree, string.format("sender cut short: %d of %d bytes", r:remaining(), SENDER_BYTES))
        return "(cut short)"
    end
    local range = r:take(SENDER_BYTES)
    local raw = range:raw(0, NAME_BYTES)
    local nul = string.find(raw, "\0", 1, true)
    local name = string.sub(raw, 1, (nul or NAME_BYTES) - 1)
    tree:add(f.sender_name, range(0, NAME_BYTES), name)
    if not nul then
        -- The library reads such a name as its first 127 characters.
        tree:add_tvb_expert_info(e_malformed, range(0, NAME_BYTES),
            "application name has no NUL within 128 bytes (read as its first 127)")
        r.failed = true
    end
    local version = range(NAME_BYTES, 4)
    local dotted = string.format("%d.%d.%d.%d", version(0, 1):uint(), version(1, 1):uint(), version(2, 1):uint(),
        version(3, 1):uint())
    tree:add(f.sender_version, version, dotted)
    return string.format("%s %s", name, dotted)
end

-- The server splits a command at its first '=' into a name and a value.
local function request(r, tree)
    local start = r.pos
    local text = r:text(tree, f.text, "command text", r:remaining())
    if text == nil then return "Request" end
    local range = r.tvb(start, #text + 1)
    local equals = string.find(text, "=", 1, true)
    tree:add(f.command, range, equals and string.sub(text, 1, equals - 1) or text):set_generated()
    if equals then tree:add(f.command_value, range, string.sub(text, equals + 1)):set_generated() end
    return string.format("Request \"%s\"", text)
end

local function response(r, tree)
    local n = r:remaining()
    if n == 0 then return "Response: accepted, no result" end
    local range = r:take(n)
    local result = tree:add(f.result, range)
    if n == 4 then
        result:add_le(f.result_int, range)
        result:add_le(f.result_float, range)
        return string.format("Response: int %d, float %g", range:le_int(), range:le_float())
    end
    return string.format("Response: %d bytes", n)
end

local function message_string(r, tree)
    local text = r:text(tree, f.text, "message text", r:remaining())
    return text and string.format("Message \"%s\"", text) or "Message"
end

local function no_payload(name)
    return function() return name end
end

local DECODERS = {
    [PING] = function(r, tree) return "Ping from " .. sender(r, tree) end,
    [PINGREPLY] = function(r, tree) return "Ping reply from " .. sender(r, tree) end,
    [REQUEST] = request,
    [RESPONSE] = response,
    [REQUEST_MODELDEF] = no_payload("Model definitions request"),
    [MODELDEF] = model_definitions,
    [REQUEST_FRAMEOFDATA] = no_payload("Current frame request"),
    [FRAMEOFDATA] = frame_of_data,
    [MESSAGESTRING] = message_string,
    [UNRECOGNIZED_REQUEST] = no_payload("Unrecognised request"),
}

-- ---- The datagram ----

local function direction(pinfo)
    if pinfo.dst_port == COMMAND_PORT then return "to the server: " end
    if pinfo.src_port == COMMAND_PORT then return "from the server: " end
    return ""
end

-- The header; how many payload bytes the library would use (the count it
-- claims, but never more than arrived nor more than 2000) and of those how
-- many the capture kept; and whether the count is wrong.
local function header(tvb, root)
    local id = tvb(0, 2):le_uint()
    local declared = tvb(2, 2):le_uint()
    root:add_le(f.id, tvb(0, 2))
    local count = root:add_le(f.bytes, tvb(2, 2))
    local arrived = tvb:reported_len() - HEADER_BYTES
    local captured = tvb:len() - HEADER_BYTES
    if declared > MAX_PAYLOAD then
        count:add_proto_expert_info(e_malformed, string.format("claims %d payload bytes; at most %d exist",
            declared, MAX_PAYLOAD))
    end
    if declared > arrived then
        count:add_proto_expert_info(e_malformed, string.format("claims %d payload bytes; %d arrived", declared, arrived))
    end
    if captured < arrived then
        root:add_proto_expert_info(e_snapped, string.format("the capture kept %d of the datagram's %d bytes",
            tvb:len(), tvb:reported_len()))
    end
    local usable = math.min(declared, arrived, MAX_PAYLOAD)
    return id, usable, math.min(usable, captured), declared > math.min(arrived, MAX_PAYLOAD)
end

function tirzel.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    if length == 0 then return 0 end
    pinfo.cols.protocol = "Tirzel"
    local root = tree:add(tirzel, tvb())
    if length < HEADER_BYTES then
        root:add_proto_expert_info(e_malformed, string.format("%d bytes: shorter than the 4-byte header", length))
        pinfo.cols.info = direction(pinfo) .. "[Malformed] header cut short"
        return length
    end
    local id, usable, kept, bad_count = header(tvb, root)
    local r = new_reader(tvb, HEADER_BYTES, kept, kept < usable)
    local decode = DECODERS[id]
    local summary
    if decode then
        summary = decode(r, root)
    else
        root:add_proto_expert_info(e_unknown, string.format("message id %d is not in the catalogue", id))
        summary = string.format("Unknown message %d", id)
        r.pos = r.stop
    end
    local unread = r.stop - r.pos
    if not r.failed and unread > 0 then
        root:add_tvb_expert_info(e_extra, tvb(r.pos, unread), string.format("%d payload bytes after the message", unread))
    end
    local after = tvb:len() - HEADER_BYTES - usable
    if after > 0 then
        root:add_tvb_expert_info(e_extra, tvb(HEADER_BYTES + usable, after),
            string.format("%d bytes after the payload", after))
    end
    if r.snapped and r.failed then
        summary = "[Cut by the capture] " .. summary
    elseif r.failed or bad_count then
        summary = "[Malformed] " .. summary
    end
    root:append_text(", " .. summary)
    pinfo.cols.info = direction(pinfo) .. summary
    return length
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(DATA_PORT, tirzel)
udp_port:add(COMMAND_PORT, tirzel)
