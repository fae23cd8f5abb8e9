-- Wireshark/tshark dissector for nerix capture files (nerix capture): pcapng
-- with link type LINKTYPE_USER0 (147), one record per packet. The record
-- layout is in docs/capture.md.
--
--   tshark -X lua_script:tools/nerix-capture.lua -r FILE -V
--   wireshark -X lua_script:tools/nerix-capture.lua FILE
-- or copy the file into Wireshark's personal plugins folder.

local nerix = Proto("nerix", "nerix capture record")

local kinds = { [1] = "call", [2] = "dropped", [3] = "end" }
local methods = {
    [1] = "DirListFiles", [2] = "NerixWriteFile", [3] = "NerixReadFile",
    [4] = "EraseFileOrDirectory",
    [0x0f000001] = "IBase::interfaceChain", [0x0f000002] = "IBase::debug",
    [0x0f000003] = "IBase::interfaceDescriptor", [0x0f000004] = "IBase::getHashChain",
    [0x0f000005] = "IBase::setHALInstrumentation", [0x0f000006] = "IBase::ping",
    [0x0f000007] = "IBase::getDebugInfo", [0x0f000008] = "IBase::notifySyspropsChanged",
    [0x0f00ca01] = "capture",
}
local objectKinds = { [1] = "local binder", [2] = "remote binder", [3] = "descriptor" }

local f = {
    version = ProtoField.uint8("nerix.version", "Version"),
    kind = ProtoField.uint8("nerix.kind", "Kind", base.DEC, kinds),
    monotonic = ProtoField.uint64("nerix.monotonic_ns", "Monotonic time (ns)"),
    wall = ProtoField.uint64("nerix.wall_ns", "Wall-clock time (ns)"),
    duration = ProtoField.uint64("nerix.duration_ns", "Duration (ns)"),
    pid = ProtoField.int32("nerix.pid", "Caller pid"),
    uid = ProtoField.uint32("nerix.uid", "Caller uid"),
    code = ProtoField.uint32("nerix.code", "Code", base.HEX, methods),
    method = ProtoField.string("nerix.method", "Method"),
    flags = ProtoField.uint32("nerix.flags", "Flags", base.HEX),
    status = ProtoField.int32("nerix.status", "Status"),
    interface = ProtoField.string("nerix.interface", "Interface token"),
    request = ProtoField.bytes("nerix.request", "Request (wire form)"),
    reply = ProtoField.bytes("nerix.reply", "Reply (wire form)"),
    object = ProtoField.uint32("nerix.object", "Object", base.DEC, objectKinds),
    object_mode = ProtoField.uint32("nerix.object_mode", "Descriptor st_mode", base.OCT),
    path = ProtoField.string("nerix.arg.path", "path"),
    dir = ProtoField.string("nerix.arg.dir", "dir"),
    name = ProtoField.string("nerix.arg.name", "name"),
    data = ProtoField.bytes("nerix.arg.data", "data"),
    data_size = ProtoField.uint32("nerix.arg.data_size", "data size"),
    mode = ProtoField.uint32("nerix.arg.mode", "mode", base.OCT),
    write_flags = ProtoField.uint8("nerix.arg.flags", "flags", base.DEC,
        { [0] = "replace", [1] = "append" }),
    exception = ProtoField.int32("nerix.result.exception", "Exception"),
    result = ProtoField.int32("nerix.result.value", "result"),
    result_status = ProtoField.int32("nerix.result.status", "status"),
    read_data = ProtoField.bytes("nerix.result.data", "data"),
    read_size = ProtoField.uint32("nerix.result.data_size", "data size"),
    file = ProtoField.string("nerix.result.file", "file"),
    file_name = ProtoField.string("nerix.result.file.name", "name"),
    file_size = ProtoField.uint64("nerix.result.file.size", "size"),
    file_mode = ProtoField.uint32("nerix.result.file.mode", "mode", base.OCT),
    file_mtime = ProtoField.uint32("nerix.result.file.mtime", "mtime"),
    dropped = ProtoField.uint64("nerix.dropped", "Records dropped"),
    captured = ProtoField.uint64("nerix.captured", "Records captured"),
}
nerix.fields = f

-- Lua 5.2 (Wireshark's): no integer division or bitwise operators.
local function align(n, to) return math.floor((n + to - 1) / to) * to end
local function band(a, b) return bit32.band(a, b) end

-- A parcel in its wire form at tvb range `r`: its data range, records and
-- buffers (each with its range), or nil when it does not hold together.
local function parseParcel(r)
    if r:len() < 16 then return nil end
    local dataSize = r(0, 4):le_uint()
    local count = r(4, 4):le_uint()
    local buffersSize = r(8, 4):le_uint()
    local offsetsAt = 16 + align(dataSize, 8)
    local buffersAt = offsetsAt + 8 * count
    if buffersAt + buffersSize > r:len() then return nil end
    local p = { data = r(16, dataSize), dataSize = dataSize, records = {} }
    local cursor = buffersAt
    for i = 0, count - 1 do
        local at = r(offsetsAt + 8 * i, 4):le_uint()
        if at + 40 > dataSize then return nil end
        local rec = {
            at = at,
            type = r(16 + at, 4):le_uint(),
            flags = r(16 + at + 4, 4):le_uint(),
            pointer = r(16 + at + 8, 8):le_uint64(),
            length = r(16 + at + 16, 8):le_uint64():tonumber(),
            parent = r(16 + at + 24, 8):le_uint64():tonumber(),
        }
        if rec.type == 1 and rec.pointer:tonumber() ~= 0 then
            if cursor + rec.length > r:len() then return nil end
            rec.bytes = rec.length > 0 and r(cursor, rec.length) or nil
            cursor = cursor + align(rec.length, 8)
        end
        p.records[i] = rec
    end
    p.count = count
    return p
end

-- The characters of the string whose hidl_string is in buffer `index`:
-- the next buffer embedded in it at offset 0.
local function stringAfter(p, index)
    for i = index + 1, p.count - 1 do
        local rec = p.records[i]
        if rec.type == 1 and band(rec.flags, 1) == 1 and rec.parent == index then
            return rec.bytes, math.max(rec.length - 1, 0)
        end
    end
    return nil, 0
end

-- The top-level strings of a request, in order: each is a 16-byte buffer
-- without a parent.
local function topStrings(p)
    local list = {}
    for i = 0, p.count - 1 do
        local rec = p.records[i]
        if rec.type == 1 and band(rec.flags, 1) == 0 and rec.length == 16 then
            local bytes, size = stringAfter(p, i)
            list[#list + 1] = { bytes = bytes, size = size }
        end
    end
    return list
end

local function addString(tree, field, s)
    if s.bytes == nil or s.size == 0 then
        return tree:add(field, ""), ""
    end
    local text = s.bytes(0, s.size):string()
    return tree:add(field, s.bytes(0, s.size), text), text
end

local function requestArgs(tree, code, p)
    local strings = topStrings(p)
    local shown = {}
    if code == 1 and strings[1] then
        local _, t = addString(tree, f.path, strings[1])
        shown[#shown + 1] = "path=" .. t
    elseif (code == 2 and #strings >= 3) or ((code == 3 or code == 4) and #strings >= 2) then
        local _, d = addString(tree, f.dir, strings[1])
        local _, n = addString(tree, f.name, strings[2])
        shown[#shown + 1] = "dir=" .. d
        shown[#shown + 1] = "name=" .. n
        if code == 2 then
            local s = strings[3]
            if s.bytes ~= nil and s.size > 0 then tree:add(f.data, s.bytes(0, s.size)) end
            tree:add(f.data_size, s.size)
            -- mode and flags follow the last record in the data.
            local last = p.records[p.count - 1]
            local after = last.at + 40
            if after + 8 <= p.dataSize then
                tree:add_le(f.mode, p.data(after, 4))
                tree:add_le(f.write_flags, p.data(after + 4, 1))
            end
            shown[#shown + 1] = "data=<" .. s.size .. " bytes>"
        end
    end
    return table.concat(shown, ", ")
end

local function replyResults(tree, code, p)
    if p.dataSize < 4 then return end
    local exception = p.data(0, 4):le_int()
    tree:add_le(f.exception, p.data(0, 4))
    if exception ~= 0 then return end
    if (code == 2 or code == 4) and p.dataSize >= 8 then
        tree:add_le(f.result, p.data(4, 4))
        return
    end
    local struct = p.records[0]
    if struct == nil or struct.bytes == nil or struct.length < 24 then return end
    tree:add_le(f.result_status, struct.bytes(0, 4))
    if code == 3 then
        local bytes, size = stringAfter(p, 0)
        if bytes ~= nil and size > 0 then tree:add(f.read_data, bytes(0, size)) end
        tree:add(f.read_size, size)
    elseif code == 1 then
        local elements = p.records[1]
        if elements == nil or elements.bytes == nil then return end
        local n = math.floor(elements.length / 32)
        local names = {}
        for i = 2, p.count - 1 do
            local rec = p.records[i]
            if rec.parent == 1 and band(rec.flags, 1) == 1 then names[#names + 1] = rec end
        end
        for i = 0, n - 1 do
            local e = elements.bytes(32 * i, 32)
            local rec = names[i + 1]
            local name = ""
            if rec ~= nil and rec.bytes ~= nil and rec.length > 1 then
                name = rec.bytes(0, rec.length - 1):string()
            end
            local entry = tree:add(f.file, e, name)
            if rec ~= nil and rec.bytes ~= nil and rec.length > 1 then
                entry:add(f.file_name, rec.bytes(0, rec.length - 1))
            else
                entry:add(f.file_name, "")
            end
            entry:add_le(f.file_size, e(16, 8))
            entry:add_le(f.file_mode, e(24, 4))
            entry:add_le(f.file_mtime, e(28, 4))
        end
    end
end

-- The objects a parcel named: u32 count, then each kind (and a
-- descriptor's st_mode). Returns the position after them.
local function objects(tree, r, at)
    local count = r(at, 4):le_uint()
    at = at + 4
    for _ = 1, count do
        local kind = r(at, 4):le_uint()
        tree:add_le(f.object, r(at, 4))
        at = at + 4
        if kind == 3 then
            tree:add_le(f.object_mode, r(at, 4))
            at = at + 4
        end
    end
    return at
end

function nerix.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "NERIX"
    local tree = root:add(nerix, tvb())
    tree:add(f.version, tvb(0, 1))
    tree:add(f.kind, tvb(1, 1))
    local kind = tvb(1, 1):uint()
    tree:add_le(f.monotonic, tvb(4, 8))
    tree:add_le(f.wall, tvb(12, 8))
    if kind == 2 then
        tree:add_le(f.dropped, tvb(20, 8))
        pinfo.cols.info = tostring(tvb(20, 8):le_uint64()) .. " records dropped here"
        return
    elseif kind == 3 then
        tree:add_le(f.captured, tvb(20, 8))
        tree:add_le(f.dropped, tvb(28, 8))
        pinfo.cols.info = "end: " .. tostring(tvb(20, 8):le_uint64()) .. " captured, " ..
            tostring(tvb(28, 8):le_uint64()) .. " dropped"
        return
    end
    tree:add_le(f.duration, tvb(20, 8))
    tree:add_le(f.pid, tvb(28, 4))
    tree:add_le(f.uid, tvb(32, 4))
    tree:add_le(f.code, tvb(36, 4))
    local code = tvb(36, 4):le_uint()
    local method = methods[code] or ("code " .. code)
    tree:add(f.method, method)
    tree:add_le(f.flags, tvb(40, 4))
    tree:add_le(f.status, tvb(44, 4))
    local tokenSize = tvb(48, 4):le_uint()
    if tokenSize > 0 then tree:add(f.interface, tvb(52, tokenSize)) end
    local at = 52 + align(tokenSize, 4)
    local requestSize = tvb(at, 4):le_uint()
    local args = ""
    if requestSize > 0 then
        local r = tvb(at + 4, requestSize)
        local sub = tree:add(f.request, r)
        local p = parseParcel(r)
        if p then args = requestArgs(sub, code, p) else sub:add_expert_info(PI_MALFORMED, PI_ERROR, "malformed request") end
    end
    at = objects(tree, tvb, at + 4 + align(requestSize, 4))
    local replySize = tvb(at, 4):le_uint()
    if replySize > 0 then
        local r = tvb(at + 4, replySize)
        local sub = tree:add(f.reply, r)
        local p = parseParcel(r)
        if p then replyResults(sub, code, p) else sub:add_expert_info(PI_MALFORMED, PI_ERROR, "malformed reply") end
    end
    objects(tree, tvb, at + 4 + align(replySize, 4))
    pinfo.cols.info = string.format("pid %d %s(%s) -> %d", tvb(28, 4):le_int(), method, args,
        tvb(44, 4):le_int())
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, nerix)
