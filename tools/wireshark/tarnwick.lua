-- Wireshark/tshark dissector for the Tarnwick game protocol (UDP).
--
-- Every datagram, in both directions: a 20-byte header of five little-endian
-- words, then the fields that `flags` announces, in the order of their bits
-- from the highest down.
--
--   offset  size  word
--        0     4  tag     client's choice; echoed in replies, 0 in tick packets
--        4     4  stamp   client's choice; echoed in replies, tick count in tick packets
--        8     4  uid     sender (requests) or recipient (server packets); 0xFFFFFFFF none
--       12     4  type    request, reply or notice code
--       16     4  flags   field-presence bits
--
-- The three lists (ListPersona, ListChat, ListItem) occupy bytes only in
-- packets that the server sends; the server's parse of a request gives their
-- bits no bytes, and so does this dissector.
--
-- Load with: wireshark -X lua_script:tarnwick.lua, or copy the file into the
-- personal plugins folder. The UDP port is the preference "tarnwick.port".

local proto = Proto("tarnwick", "Tarnwick game protocol")

-- Bit operations: the bit32 library of Lua 5.2, or the operators of 5.3 on.
local band, bor
if bit32 then
    band, bor = bit32.band, bit32.bor
else
    band, bor = load("return function(a, b) return a & b end, function(a, b) return a | b end")()
end

local HEADER_SIZE = 20
local MAX_REQUEST = 256
local NONE = 0xFFFFFFFF

local TYPE_NAMES = {
    [1] = "register",
    [2] = "log in",
    [4] = "drop an item",
    [8] = "move",
    [9] = "post a chat message",
    [11] = "user info request",
    [12] = "ask for a chat message",
    [13] = "ask for an item",
    [231] = "item list",
    [232] = "chat message",
    [233] = "chat list",
    [234] = "persona list",
    [240] = "chat post received",
    [245] = "item",
    [246] = "user info",
    [247] = "login accepted",
    [248] = "refused: banned",
    [249] = "refused: wrong password",
    [250] = "refused: no such user",
    [251] = "refused: wrong version",
    [252] = "registered",
    [253] = "refused: password too short",
    [254] = "refused: name taken",
    [255] = "refused: name too short",
}

local PHASE_NAMES = { [1] = "lit", [2] = "burst" }

-- Field bits, highest first, with their sizes; `list` marks the fields that
-- only server packets carry.
local BITS = {
    { bit = 0x80000000, key = "version", label = "Version", size = 4 },
    { bit = 0x40000000, key = "uidfield", label = "UID", size = 4 },
    { bit = 0x20000000, key = "name", label = "Name", size = 16 },
    { bit = 0x10000000, key = "password", label = "Password", size = 16 },
    { bit = 0x08000000, key = "hash", label = "Hash", size = 8 },
    { bit = 0x04000000, key = "fashion", label = "Fashion", size = 20 },
    { bit = 0x02000000, key = "map", label = "Map", size = 4 },
    { bit = 0x01000000, key = "position", label = "Position", size = 8 },
    { bit = 0x00800000, key = "seq", label = "Seq", size = 4 },
    { bit = 0x00400000, key = "text", label = "Text", size = 48 },
    { bit = 0x00200000, key = "listpersona", label = "ListPersona", size = 160, list = true },
    { bit = 0x00100000, key = "item", label = "Item", size = 4 },
    { bit = 0x00080000, key = "listchat", label = "ListChat", size = 24, list = true },
    { bit = 0x00040000, key = "cid", label = "CID", size = 4 },
    { bit = 0x00020000, key = "listitem", label = "ListItem", size = 80, list = true },
}
local UNUSED_BITS = 0x0000FFFF

-- What the server reads from each request, and exactly what it writes in
-- each of its packets.
local REQUEST_READS = {
    [1] = { "name", "password", "fashion" },
    [2] = { "version", "name", "password" },
    [4] = { "hash", "map", "position", "item" },
    [8] = { "hash", "map", "position", "seq" },
    [9] = { "hash", "map", "text" },
    [11] = { "hash", "uidfield" },
    [12] = { "hash", "cid" },
    [13] = { "hash", "item" },
}
local SERVER_WRITES = {
    [231] = { "listitem" },
    [232] = { "uidfield", "text", "cid" },
    [233] = { "listchat" },
    [234] = { "map", "listpersona" },
    [240] = {},
    [245] = { "map", "position", "item", "cid" },
    [246] = { "uidfield", "name", "fashion" },
    [247] = { "hash", "fashion", "map", "position" },
}
for code = 248, 255 do SERVER_WRITES[code] = {} end

local BIT_OF = {}
for _, b in ipairs(BITS) do BIT_OF[b.key] = b end

-- Protocol fields ----------------------------------------------------------

local f = proto.fields
f.tag = ProtoField.uint32("tarnwick.tag", "Tag", base.HEX)
f.stamp = ProtoField.uint32("tarnwick.stamp", "Stamp", base.DEC)
f.uid = ProtoField.uint32("tarnwick.uid", "User id", base.DEC)
f.type = ProtoField.uint32("tarnwick.type", "Type", base.DEC, TYPE_NAMES)
f.flags = ProtoField.uint32("tarnwick.flags", "Flags", base.HEX)
for _, b in ipairs(BITS) do
    f["flag_" .. b.key] = ProtoField.bool("tarnwick.flags." .. b.key, b.label, 32, nil, b.bit)
end
f.flag_unused = ProtoField.uint32("tarnwick.flags.unused", "Bits that name no field", base.HEX, nil, UNUSED_BITS)
f.from_server = ProtoField.bool("tarnwick.from_server", "Sent by the server")
f.expected_length = ProtoField.uint32("tarnwick.expected_length", "Length announced by flags", base.DEC)

f.version = ProtoField.uint32("tarnwick.version", "Version", base.DEC)
f.uidfield = ProtoField.uint32("tarnwick.uid_field", "UID", base.DEC)
f.name = ProtoField.string("tarnwick.name", "Name")
f.password = ProtoField.string("tarnwick.password", "Password")
f.hash = ProtoField.bytes("tarnwick.hash", "Hash")
f.fashion = ProtoField.bytes("tarnwick.fashion", "Fashion")
f.fashion_value = ProtoField.uint16("tarnwick.fashion.value", "Fashion value", base.DEC)
f.fashion_unused = ProtoField.uint8("tarnwick.fashion.unused", "Unused byte", base.HEX)
f.map = ProtoField.uint32("tarnwick.map", "Map", base.DEC)
f.x = ProtoField.float("tarnwick.x", "X")
f.y = ProtoField.float("tarnwick.y", "Y")
f.seq = ProtoField.uint32("tarnwick.seq", "Seq", base.DEC, nil, 0x0000FFFF)
f.seq_ignored = ProtoField.uint32("tarnwick.seq.ignored", "Ignored high half", base.HEX, nil, 0xFFFF0000)
f.text = ProtoField.string("tarnwick.text", "Text")
f.persona = ProtoField.bytes("tarnwick.persona", "Persona entry")
f.persona_uid = ProtoField.uint32("tarnwick.persona.uid", "User id", base.DEC)
f.persona_x = ProtoField.float("tarnwick.persona.x", "X")
f.persona_y = ProtoField.float("tarnwick.persona.y", "Y")
f.persona_state = ProtoField.uint32("tarnwick.persona.state", "State", base.HEX, nil, 0xFFFF0000)
f.persona_seq = ProtoField.uint32("tarnwick.persona.seq", "Seq", base.DEC, nil, 0x0000FFFF)
f.persona_exp = ProtoField.int32("tarnwick.persona.exp", "Experience", base.DEC)
f.item = ProtoField.int32("tarnwick.item", "Item", base.DEC)
f.listchat_id = ProtoField.int32("tarnwick.listchat.cid", "Chat id", base.DEC)
f.cid = ProtoField.int32("tarnwick.cid", "CID", base.DEC)
f.listitem_id = ProtoField.int32("tarnwick.listitem.id", "Item id", base.DEC)
f.trailing = ProtoField.bytes("tarnwick.trailing", "Bytes past the announced fields")

local e = {
    short = ProtoExpert.new("tarnwick.short", "Datagram shorter than the 20-byte header",
        expert.group.MALFORMED, expert.severity.ERROR),
    length = ProtoExpert.new("tarnwick.length", "Length does not match the flags",
        expert.group.MALFORMED, expert.severity.WARN),
    oversize = ProtoExpert.new("tarnwick.oversize", "Request longer than the 256 bytes the server reads",
        expert.group.MALFORMED, expert.severity.WARN),
    unknown_type = ProtoExpert.new("tarnwick.unknown_type", "Type without a handler",
        expert.group.PROTOCOL, expert.severity.WARN),
    missing = ProtoExpert.new("tarnwick.missing", "Field missing for this type",
        expert.group.PROTOCOL, expert.severity.NOTE),
    unexpected = ProtoExpert.new("tarnwick.unexpected", "Server packet with other fields than its type has",
        expert.group.PROTOCOL, expert.severity.WARN),
    list_in_request = ProtoExpert.new("tarnwick.list_in_request", "List bit in a request takes no bytes",
        expert.group.PROTOCOL, expert.severity.NOTE),
    unterminated = ProtoExpert.new("tarnwick.unterminated", "Text without a NUL in its field",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
proto.experts = { e.short, e.length, e.oversize, e.unknown_type, e.missing, e.unexpected,
    e.list_in_request, e.unterminated }

-- Preferences and registration -------------------------------------------

local DEFAULT_PORT = 10101
proto.prefs.port = Pref.uint("UDP port", DEFAULT_PORT, "UDP port of the game server")

local udp_table = DissectorTable.get("udp.port")
local registered_port = nil

local function register_port()
    local port = proto.prefs.port
    if registered_port == port then return end
    if registered_port and registered_port ~= 0 then udp_table:remove(registered_port, proto) end
    if port ~= 0 then udp_table:add(port, proto) end
    registered_port = port
end

function proto.prefs_changed()
    register_port()
end

-- Dissection ---------------------------------------------------------------

-- The text of a fixed-size field up to its first NUL, whether it has one,
-- and whether any byte after that NUL is non-zero.
-- Bytes outside printable ASCII are shown as \xNN, a backslash as \\.
local function fixed_text(range)
    local raw = range:raw()
    local nul = raw:find("\0", 1, true)
    local text, tail = raw, false
    if nul then
        text, tail = raw:sub(1, nul - 1), raw:find("[^\0]", nul + 1) ~= nil
    end
    text = text:gsub("[%c\128-\255\\]", function(c)
        if c == "\\" then return "\\\\" end
        return string.format("\\x%02x", c:byte())
    end)
    return text, nul ~= nil, tail
end

-- Adds a 32-bit id, marking the value that stands for none.
local function add_id(tree, field, range)
    local item = tree:add_le(field, range)
    if range:le_uint() == NONE then item:append_text(" (none)") end
    return item
end

local function describe_uid(value)
    if value == NONE then return "none" end
    return tostring(value)
end

local dissect_field = {}

dissect_field.version = function(tree, r) tree:add_le(f.version, r) end

dissect_field.uidfield = function(tree, r, ctx)
    add_id(tree, f.uidfield, r)
    ctx.info[#ctx.info + 1] = "UID=" .. describe_uid(r:le_uint())
end

dissect_field.name = function(tree, r, ctx)
    local text, terminated = fixed_text(r)
    local item = tree:add(f.name, r, text)
    if not terminated then
        item:add_proto_expert_info(e.unterminated,
            "No NUL within the 16 bytes: the server keeps only the first 15 characters")
    end
    ctx.info[#ctx.info + 1] = 'Name="' .. text .. '"'
end

dissect_field.password = function(tree, r)
    local text, terminated = fixed_text(r)
    local item = tree:add(f.password, r, text)
    if not terminated then
        item:add_proto_expert_info(e.unterminated,
            "No NUL within the 16 bytes: the server keeps only the first 15 characters")
    end
end

dissect_field.hash = function(tree, r) tree:add(f.hash, r) end

-- Ten values in five words: word 0 holds value 0 in its high half and value
-- 1 in its low byte; word k holds values 2k (high) and 2k + 1 (low).
dissect_field.fashion = function(tree, r)
    local values = {}
    values[1] = r(2, 2):le_uint()
    values[2] = r(0, 1):uint()
    for k = 1, 4 do
        values[2 * k + 1] = r(4 * k + 2, 2):le_uint()
        values[2 * k + 2] = r(4 * k, 2):le_uint()
    end
    local item = tree:add(f.fashion, r)
    item:set_text("Fashion: " .. table.concat(values, ", "))
    item:add(f.fashion_value, r(2, 2), values[1]):set_text("Value 0: " .. values[1])
    item:add(f.fashion_value, r(0, 1), values[2]):set_text("Value 1: " .. values[2])
    local unused = r(1, 1):uint()
    if unused ~= 0 then item:add(f.fashion_unused, r(1, 1), unused) end
    for k = 1, 4 do
        local hi, lo = values[2 * k + 1], values[2 * k + 2]
        item:add(f.fashion_value, r(4 * k + 2, 2), hi):set_text("Value " .. (2 * k) .. ": " .. hi)
        item:add(f.fashion_value, r(4 * k, 2), lo):set_text("Value " .. (2 * k + 1) .. ": " .. lo)
    end
end

dissect_field.map = function(tree, r, ctx)
    tree:add_le(f.map, r)
    ctx.info[#ctx.info + 1] = "Map=" .. r:le_uint()
end

dissect_field.position = function(tree, r, ctx)
    local x, y = r(0, 4):le_float(), r(4, 4):le_float()
    local item = tree:add(proto, r, "Position")
    item:set_text(string.format("Position: (%g, %g)", x, y))
    item:add_le(f.x, r(0, 4))
    item:add_le(f.y, r(4, 4))
    ctx.info[#ctx.info + 1] = string.format("Position=(%g, %g)", x, y)
end

dissect_field.seq = function(tree, r)
    tree:add_le(f.seq, r)
    if r(2, 2):le_uint() ~= 0 then tree:add_le(f.seq_ignored, r) end
end

dissect_field.text = function(tree, r, ctx)
    local text, terminated, tail = fixed_text(r)
    local item = tree:add(f.text, r, text)
    if not terminated then
        item:add_proto_expert_info(e.unterminated,
            "No NUL within the 48 bytes: the server keeps only the first 47 characters")
    elseif tail then
        item:append_text(" (bytes after the NUL are not zero)")
    end
    ctx.info[#ctx.info + 1] = 'Text="' .. text .. '"'
end

dissect_field.listpersona = function(tree, r)
    local list = tree:add(proto, r, "ListPersona")
    list:set_text("ListPersona: 8 entries")
    local occupied = 0
    for i = 0, 7 do
        local er = r(20 * i, 20)
        local uid = er(0, 4):le_uint()
        local entry = list:add(f.persona, er)
        add_id(entry, f.persona_uid, er(0, 4))
        entry:add_le(f.persona_x, er(4, 4))
        entry:add_le(f.persona_y, er(8, 4))
        entry:add_le(f.persona_state, er(12, 4))
        entry:add_le(f.persona_seq, er(12, 4))
        entry:add_le(f.persona_exp, er(16, 4))
        if uid == NONE then
            entry:set_text(string.format("Slot %d: empty", i))
        else
            occupied = occupied + 1
            entry:set_text(string.format("Slot %d: uid %d at (%g, %g), state 0x%04x, seq %d, exp %d", i, uid,
                er(4, 4):le_float(), er(8, 4):le_float(), er(14, 2):le_uint(), er(12, 2):le_uint(),
                er(16, 4):le_int()))
        end
    end
    list:append_text(string.format(", %d occupied", occupied))
end

dissect_field.item = function(tree, r, ctx)
    local item = tree:add_le(f.item, r)
    local v = r:le_int()
    if ctx.type == 4 then
        item:append_text(" (phase" .. (PHASE_NAMES[v] and (": " .. PHASE_NAMES[v]) or "") .. ")")
        ctx.info[#ctx.info + 1] = "Phase=" .. v
    else
        ctx.info[#ctx.info + 1] = "Item=" .. v
    end
end

local function add_id_list(tree, r, count, field, label)
    local list = tree:add(proto, r, label)
    local ids = {}
    for i = 0, count - 1 do
        local ir = r(4 * i, 4)
        add_id(list, field, ir)
        ids[#ids + 1] = tostring(ir:le_int())
    end
    list:set_text(label .. ": " .. table.concat(ids, ", "))
end

dissect_field.listchat = function(tree, r) add_id_list(tree, r, 6, f.listchat_id, "ListChat") end

dissect_field.cid = function(tree, r, ctx)
    local item = tree:add_le(f.cid, r)
    local v = r:le_int()
    if ctx.type == 245 then
        item:append_text(" (phase" .. (PHASE_NAMES[v] and (": " .. PHASE_NAMES[v]) or "") .. ")")
        ctx.info[#ctx.info + 1] = "Phase=" .. v
    else
        ctx.info[#ctx.info + 1] = "CID=" .. v
    end
end

dissect_field.listitem = function(tree, r) add_id_list(tree, r, 20, f.listitem_id, "ListItem") end

-- Which way the datagram goes: by the configured port, and when that does
-- not tell (Decode As on another port, or both ends on it) by the type code,
-- whose values from 231 up are the server's.
local function sent_by_server(pinfo, type)
    local port = proto.prefs.port
    local from, to = pinfo.src_port == port, pinfo.dst_port == port
    if from ~= to then return from end
    return type ~= nil and type >= 128
end

local function size_in(b, from_server)
    if b.list and not from_server then return 0 end
    return b.size
end

local function check_type_fields(tree, type, flags, from_server)
    local known = TYPE_NAMES[type] ~= nil
    if not from_server then
        local reads = REQUEST_READS[type]
        if not reads then
            tree:add_proto_expert_info(e.unknown_type,
                "Request type " .. type .. " has no handler: the server drops it")
            return
        end
        for _, key in ipairs(reads) do
            if band(flags, BIT_OF[key].bit) == 0 then
                tree:add_proto_expert_info(e.missing, "Request without " .. BIT_OF[key].label ..
                    ", which its handler reads: it takes the default")
            end
        end
    else
        local writes = SERVER_WRITES[type]
        if not writes then
            tree:add_proto_expert_info(e.unknown_type, "Server packet of unknown type " .. type)
            return
        end
        local expected = 0
        for _, key in ipairs(writes) do expected = bor(expected, BIT_OF[key].bit) end
        if flags ~= expected then
            tree:add_proto_expert_info(e.unexpected, string.format(
                "Flags 0x%08x; the server sends %s with 0x%08x", flags, TYPE_NAMES[type], expected))
        end
    end
    return known
end

function proto.dissector(tvb, pinfo, tree)
    local len = tvb:reported_length_remaining()
    pinfo.cols.protocol = "Tarnwick"
    local root = tree:add(proto, tvb(), "Tarnwick game protocol")

    if len < HEADER_SIZE then
        root:add_proto_expert_info(e.short, string.format(
            "%d bytes, shorter than the 20-byte header: the server drops it", len))
        pinfo.cols.info = string.format("Short datagram (%d bytes) [malformed]", len)
        return len
    end

    local type = tvb(12, 4):le_uint()
    local flags = tvb(16, 4):le_uint()
    local uid = tvb(8, 4):le_uint()
    local from_server = sent_by_server(pinfo, type)

    root:add_le(f.tag, tvb(0, 4))
    root:add_le(f.stamp, tvb(4, 4))
    add_id(root, f.uid, tvb(8, 4))
    root:add_le(f.type, tvb(12, 4))
    local flags_item = root:add_le(f.flags, tvb(16, 4))
    local present = {}
    for _, b in ipairs(BITS) do
        flags_item:add_le(f["flag_" .. b.key], tvb(16, 4))
        if band(flags, b.bit) ~= 0 then present[#present + 1] = b.label end
    end
    flags_item:add_le(f.flag_unused, tvb(16, 4))
    if #present > 0 then flags_item:append_text(" (" .. table.concat(present, ", ") .. ")") end
    root:add(f.from_server, from_server):set_generated()

    local expected = HEADER_SIZE
    for _, b in ipairs(BITS) do
        if band(flags, b.bit) ~= 0 then expected = expected + size_in(b, from_server) end
    end
    root:add(f.expected_length, expected):set_generated()

    local ctx = { type = type, info = {} }
    local offset = HEADER_SIZE
    local malformed = false
    for _, b in ipairs(BITS) do
        if band(flags, b.bit) ~= 0 then
            local size = size_in(b, from_server)
            if b.list and not from_server then
                root:add_proto_expert_info(e.list_in_request,
                    b.label .. " bit in a request: the server gives it no bytes")
            elseif offset + size > len then
                root:add_proto_expert_info(e.length, string.format(
                    "Flags announce %d bytes, the datagram has %d: %s does not fit%s", expected, len,
                    b.label, from_server and "" or "; the server drops it"))
                malformed = true
                break
            else
                dissect_field[b.key](root, tvb(offset, size), ctx)
                offset = offset + size
            end
        end
    end
    if not malformed and offset < len then
        root:add(f.trailing, tvb(offset))
        root:add_proto_expert_info(e.length, string.format(
            "Flags announce %d bytes, the datagram has %d%s", expected, len,
            from_server and "" or "; the server drops it"))
        malformed = true
    end
    if not from_server and len > MAX_REQUEST then
        root:add_proto_expert_info(e.oversize, string.format(
            "%d bytes: the server reads only the first %d", len, MAX_REQUEST))
    end
    check_type_fields(root, type, flags, from_server)

    local name = TYPE_NAMES[type] or "unknown"
    root:append_text(string.format(", %s (%d)", name, type))
    local summary = string.format("%s %s (%d) uid=%s", from_server and "S>C" or "C>S", name, type,
        describe_uid(uid))
    if #ctx.info > 0 then summary = summary .. " " .. table.concat(ctx.info, " ") end
    if malformed then summary = summary .. " [malformed]" end
    pinfo.cols.info = summary
    return len
end

register_port()
udp_table:add_for_decode_as(proto)
