-- Writes the seed corpus of every fuzz harness: corpus/<harness>/<seed>, beside this
-- script (or under the directory given as argument 1).
--
--   lua5.2 fuzz/make_corpus.lua [directory]
--
-- The seeds are written by the layouts of inputs.def, which the harnesses read by too:
-- answers, records, table arguments and selector values come from there, and a value
-- that its layout cannot hold is an error here. What the harnesses read in code (the
-- order of arguments, selector bytes of their own) is written here in the same order;
-- scripts/fuzz.sh checks that every seed is read to its last byte. The seeds are
-- plausible records and answers plus the edge cases of each call, so that a short fuzz
-- run starts from the interesting paths instead of searching for them.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
local out = arg[1] or (here .. "/corpus")

local floor, char, rep = math.floor, string.char, string.rep

-- ---- bytes ----

local function le(v, n)
  local t = {}
  for i = 1, n do
    t[i] = char(v % 256)
    v = floor(v / 256)
  end
  return table.concat(t)
end
local function u8(v) return char(v % 256) end
local function u16(v) return le(v % 65536, 2) end
local function u32(v) return le(v % 4294967296, 4) end
local function u64(v) return le(v, 8) end              -- exact up to 2^53
local function i8(v) return u8(v % 256) end
local function zeros(n) return rep("\0", n) end
local function blob(s) return u16(#s) .. s end
local function cat(...) return table.concat({ ... }) end

-- A record of size bytes, zero but for {offset, bytes} pieces.
local function record(size, pieces)
  local s = zeros(size)
  for _, p in ipairs(pieces) do
    local off, b = p[1], p[2]
    assert(off + #b <= size, "piece past the end")
    s = s:sub(1, off) .. b .. s:sub(off + #b + 1)
  end
  return s
end

local function hex(h) return (h:gsub("%s", ""):gsub("..", function(x) return char(tonumber(x, 16)) end)) end

-- ---- the layouts (inputs.def) ----

local V, N, MT = {}, {}, {}        -- selector values by name
local udso_word, direction = {}, {} -- selector values by word
local fields, plans, layouts = {}, {}, {}

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

local read_line = {
  VALUE = function(kind) V[kind] = count(V) end,
  NUMBER = function(kind) N[kind] = count(N) end,
  META = function(mode) MT[mode] = count(MT) end,
  -- the literals are written in the forms C and Lua read alike
  UDSO_WORD = function(text) udso_word[load("return " .. text)()] = count(udso_word) end,
  DIRECTION = function(text) direction[load("return " .. text)()] = count(direction) end,
  FIELD = function(tbl, key)
    fields[tbl] = fields[tbl] or {}
    table.insert(fields[tbl], key)
  end,
  PLAN = function(harness, call, layout, max)
    plans[harness] = plans[harness] or {}
    table.insert(plans[harness], { call = call, layout = layout, max = tonumber(max) })
  end,
  KEY = function(layout, bit, key, reader, arg)
    layouts[layout] = layouts[layout] or {}
    table.insert(layouts[layout], { bit = bit ~= "EACH" and tonumber(bit) or nil, key = key,
                         reader = reader, arg = tonumber(arg) })
  end,
}

do
  local f = assert(io.open(here .. "/inputs.def", "rb"))
  local text = f:read("*a"):gsub("/%*.-%*/", "")
  f:close()
  local last
  for line in text:gmatch("[^\n]+") do
    line = line:match("^%s*(.-)%s*$")
    if line ~= "" and line:sub(1, 1) ~= "#" then
      local name, args = line:match("^([%u_]+)(%b())$")
      local fn = read_line[name]
      assert(fn, "inputs.def: not a line of the table: " .. line)
      local list = {}
      for a in args:sub(2, -2):gmatch("[^,]+") do list[#list + 1] = a:match("^%s*(.-)%s*$") end
      if name == "KEY" and last ~= list[1] and layouts[list[1]] then
        error("inputs.def: the keys of " .. list[1] .. " are not together")
      end
      fn(table.unpack(list))
      if name == "KEY" then last = list[1] end
    end
  end
end

-- ---- writing by a layout ----

local function bit_set(flags, bit) return floor(flags / 2 ^ bit) % 2 == 1 end

local function fits(v, low, high, what)
  assert(type(v) == "number" and v >= low and v <= high, ("%s: %s out of range"):format(what,
         tostring(v)))
  return v
end

local write_layout

-- BLOCKS: up to five {bytes=, null=, length=} (nil: a block not given)
local function write_blocks(list, max, what)
  local given, nulls, lengths, body = 0, 0, 0, ""
  for i = 1, 5 do
    local b = list[i]
    if b then
      if b.bytes then given = given + 2 ^ (i - 1) end
      if b.null then nulls = nulls + 2 ^ (i - 1) end
      if b.length then lengths = lengths + 2 ^ (i - 1) end
      if b.bytes then
        assert(#b.bytes <= max, what .. ": block longer than its layout")
        body = body .. blob(b.bytes)
      end
      if b.length then body = body .. u16(fits(b.length, 0, 65535, what)) end
    end
  end
  return u8(given) .. u8(nulls) .. u8(lengths) .. body
end

local writers = {
  I8 = function(v, r, w) return i8(fits(v, -128, 127, w)) end,
  U8 = function(v, r, w) return u8(fits(v, 0, 255, w)) end,
  U16 = function(v, r, w) return u16(fits(v, 0, 65535, w)) end,
  U32 = function(v, r, w) return u32(fits(v, 0, 4294967295, w)) end,
  I32 = function(v, r, w) return u32(fits(v, -2147483648, 4294967295, w)) end,
  U64 = function(v, r, w) return u64(fits(v, 0, 2 ^ 53, w)) end,
  BIT = function(v) return u8(v and 1 or 0) end,
  BLOB = function(v, r, w)
    assert(type(v) == "string" and #v <= r.arg, w .. ": longer than its layout")
    return blob(v)
  end,
  SET = function() return "" end,
  MODE = function() return "" end,
  WIDE = function(v, r, w, flags)
    if bit_set(flags, r.arg) then return u32(fits(v, 0, 4294967295, w)) end
    return u16(fits(v, 0, 65535, w))
  end,
  -- a number: the 16-bit form; {wide = n}: the 64-bit one
  SIZE = function(v, r, w)
    if type(v) == "table" then return u8(1) .. u64(fits(v.wide, 0, 2 ^ 53, w)) end
    return u8(0) .. u16(fits(v, 0, 65535, w))
  end,
  LIST = function(v, r, w, flags, layout)
    assert(#v <= r.arg, w .. ": more records than its layout takes")
    local t = { u8(#v) }
    for _, item in ipairs(v) do t[#t + 1] = write_layout(layout .. "_" .. r.key, item) end
    return table.concat(t)
  end,
  PART = function(v, r, w, flags, layout) return write_layout(layout .. "_" .. r.key, v) end,
  BLOCKS = function(v, r, w) return write_blocks(v, r.arg, w) end,
}

-- The bytes of a record of the layout: t holds its keys (true for SET and MODE keys).
function write_layout(layout, t)
  local rows = assert(layouts[layout], "no layout " .. layout)
  local known = {}
  for _, r in ipairs(rows) do known[r.key] = true end
  for k in pairs(t) do assert(known[k], ("%s has no key %s"):format(layout, k)) end
  local flags = 0
  for _, r in ipairs(rows) do
    if r.bit and t[r.key] ~= nil and not bit_set(flags, r.bit) then flags = flags + 2 ^ r.bit end
  end
  local s = { rows[1].bit and u8(flags) or "" }
  for _, r in ipairs(rows) do
    if not r.bit or bit_set(flags, r.bit) then
      local what = layout .. "." .. r.key
      local v = t[r.key]
      assert(v ~= nil or r.reader == "SET" or r.reader == "MODE", what .. " missing")
      s[#s + 1] = writers[r.reader](v, r, what, flags, layout)
    end
  end
  return table.concat(s)
end

-- The answers of the calls a harness steers: one list of answers for each of its plans,
-- in their order (lists left out: no answers).
local function answers(harness, ...)
  local list = assert(plans[harness], "no plans for " .. harness)
  assert(select("#", ...) <= #list, harness .. ": more answer lists than plans")
  local s = {}
  for i, p in ipairs(list) do
    local given = select(i, ...) or {}
    assert(#given <= p.max, ("%s: more answers of %s than planned"):format(harness, p.call))
    s[#s + 1] = u8(#given)
    for _, a in ipairs(given) do s[#s + 1] = write_layout(p.layout, a) end
  end
  return table.concat(s)
end

-- kyi_get_error answers: a text in the buffer, a text of the library's own
local function err(text) return { text = text } end
local function own(text) return { own = text } end

-- string_or_other / number_or_other in their proper forms, or another value
local function str(s) return u8(0) .. blob(s) end
local function num(n) return u8(N.U32) .. u32(n) end
local function other(sel, ...) return u8(0x80) .. u8(sel) .. table.concat({ ... }) end

-- A table argument: t holds the bytes of its fields, mt the metatable mode.
local function table_arg(name, t, mt)
  local keys = assert(fields[name], "no fields of " .. name)
  local known = {}
  for _, k in ipairs(keys) do known[k] = true end
  for k in pairs(t) do assert(known[k], ("%s has no field %s"):format(name, k)) end
  local s = { u8(0) }
  for _, k in ipairs(keys) do s[#s + 1] = t[k] and (u8(1) .. t[k]) or u8(0) end
  s[#s + 1] = u8(mt or MT.NONE)
  return table.concat(s)
end

-- ---- writing ----

local seeds = {}
local function seed(harness, name, bytes)
  seeds[#seeds + 1] = { harness, name, bytes }
end

-- ---- log entry records ----

local function log_entry(t)
  local parts = (t.block1 or 0) + (t.part6 or 0) + (t.block2 or 0) + (t.block3 or 0) +
                (t.block4 or 0) + (t.block5 or 0)
  return record(288, {
    { 32, u32(t.record_size or (224 + parts - 16)) },
    { 40, u32(t.entry_size or 224) },
    { 44, u16(t.action or 2) }, { 46, u16(t.status or 1) }, { 48, u32(t.id or 40001) },
    { 60, u16(t.pos or 12) }, { 62, u16(t.addr_flags or 0x10) },
    { 80, u16(t.note_length or #(t.note or "")) }, { 82, u16(t.block1 or 0) },
    { 84, t.note or "" }, { 100, u16(t.part6 or 0) }, { 108, u16(t.flags or 0) },
    { 120, u32(t.count or 1) }, { 124, u16(t.policy or 1007) },
    { 126, t.dmac or hex("001a2b3c4d5e") }, { 132, t.smac or hex("525400abcdef") },
    { 138, hex("0800") },
    { 140, t.ip or hex("45000034 1c464000 4006 0000 c0a8000a 0a000005") },
    { 164, t.dip6 or zeros(16) },
    { 208, u32(t.pid or 812) }, { 224, u16(t.block2 or 0) }, { 240, u16(t.block3 or 0) },
    { 242, u8(t.iftype or 1) }, { 264, u16(t.block4 or 0) }, { 280, u16(t.block5 or 0) },
    { 284, u32(t.value or 3) },
  })
end

local ssh = log_entry({ note = "block ssh", block1 = 20, block3 = 14 })

-- ---- Lua input harnesses ----

seed("logparse", "ssh", ssh)
seed("logparse", "merged-ipv6", log_entry({ note = "", flags = 0x0640, addr_flags = 0x20,
  dip6 = hex("20010db8000000000000000000000001") }))
seed("logparse", "short", ssh:sub(1, 287))
seed("logparse", "longer", ssh .. "trailing bytes")
seed("logparse", "entry-size", log_entry({ entry_size = 200 }))
seed("logparse", "sizes-disagree", log_entry({ record_size = 5, block1 = 20 }))
seed("logparse", "note-too-long", log_entry({ note = "0123456789abcdef", note_length = 17 }))

seed("parse_hashevent", "ipv4", log_entry({ action = 6 }):sub(1, 212))
seed("parse_hashevent", "ipv6", log_entry({ action = 0x0100, addr_flags = 0x20,
  dip6 = hex("fe800000000000000000000000000001") }))
seed("parse_hashevent", "neither", log_entry({ addr_flags = 0, action = 3 }):sub(1, 240))
seed("parse_hashevent", "short", ssh:sub(1, 211))

-- set_file_hash: answers of kyi_set_file_hash and kyi_get_error, then the argument
local hash_list = u32(1) .. hex("00112233445566778899aabbccddeeff0011223344556677")
local function file_hash(...) return answers("set_file_hash", ...) end
seed("set_file_hash", "list", cat(file_hash(), u8(0), hash_list))
seed("set_file_hash", "clear", cat(file_hash(), u8(0)))
seed("set_file_hash", "refused", cat(file_hash({ { status = -1, error = "refused" } },
  { err("x") }), u8(0), hash_list))
seed("set_file_hash", "version-2", cat(file_hash(), u8(0), u32(2), "xx"))
seed("set_file_hash", "short", cat(file_hash(), u8(0), "\1\0"))
seed("set_file_hash", "number", cat(file_hash(), u8(1), u8(V.U32), u32(1)))
seed("set_file_hash", "no-argument", cat(file_hash(), u8(2)))

-- set_udso: answers, then the shape byte, the options and the entries
local function options(...)
  local t = { u8(select("#", ...)) }
  for _, w in ipairs({ ... }) do t[#t + 1] = u8(assert(udso_word[w], w)) end
  return table.concat(t)
end
local subtypes = { udso = u8(0), vaso = u8(0x40) }
-- subtype "udso" or "vaso", or other bytes in subtype_value
local function udso_entry(t)
  return table_arg("udso_entry", {
    subtype = t.subtype and (subtypes[t.subtype] or u8(0x80) .. t.subtype_value),
    action = t.action and num(t.action), ruleId = t.ruleId and num(t.ruleId),
    expiredUtcTime = t.expiredUtcTime and num(t.expiredUtcTime),
    riskLevel = t.riskLevel and num(t.riskLevel), data = t.data and str(t.data),
  }, t.mt)
end
local function entries(...)
  local list = { ... }
  return u8(#list) .. table.concat(list)
end

seed("set_udso", "ipv4", cat(answers("set_udso"), u8(0), options("ipv4"),
  entries(udso_entry({ subtype = "udso", data = "192.0.2.1" }),
          udso_entry({ subtype = "vaso", action = 1, ruleId = 7, expiredUtcTime = 4294967295,
                       riskLevel = 2, data = "198.51.100.0/24" }))))
seed("set_udso", "domain-more", cat(answers("set_udso"), u8(0),
  options("more", "domain"), entries(udso_entry({ subtype = "udso", data = "bad.example" }))))
seed("set_udso", "cleanup", cat(answers("set_udso", { { status = 0 } }), u8(0),
  options("c", "ipv6"), entries()))
seed("set_udso", "refused", cat(answers("set_udso", { {}, { status = -5 } }), u8(0),
  options("ipv4"), entries(udso_entry({ subtype = "udso", data = "a" }),
                           udso_entry({ subtype = "udso", data = "b" }),
                           udso_entry({ subtype = "udso", data = "c" }))))
seed("set_udso", "bad-fields", cat(answers("set_udso"), u8(0), options("ipv4"),
  entries(udso_entry({ subtype = "other", subtype_value = blob("udsox"), data = "" }),
          table_arg("udso_entry", { subtype = u8(0), action = other(V.STRING, blob("x")),
                                    data = other(V.EMPTY) }),
          other(V.U32, u32(5)))))
seed("set_udso", "metatables", cat(answers("set_udso"), u8(0), options("ipv4"),
  entries(udso_entry({ subtype = "udso", data = "a", mt = MT.COLLECT }),
          udso_entry({ subtype = "udso", data = "b", mt = MT.VALUE }),
          udso_entry({ subtype = "udso", data = "c", mt = MT.RAISE }),
          udso_entry({ subtype = "udso", data = "d", mt = MT.CLOSE }))))
seed("set_udso", "no-type", cat(answers("set_udso"), u8(0), options("more", "m"),
  entries()))

-- ssl_master_secret: answers, the shape byte, the list of entries
local function secret_entry(t)
  local secret = {}
  if t.tls12 then
    secret.tls12SecretMk = str(t.tls12)
  else
    for i = 1, 6 do secret[fields.secret[i + 1]] = t.tls13[i] and str(t.tls13[i]) end
  end
  return table_arg("secret_entry", {
    major = num(t.major or 3), minor = num(t.minor or 3),
    crandom = str(t.crandom or rep("\7", 32)), libName = t.lib and str(t.lib),
    libVer = t.ver and str(t.ver), secret = table_arg("secret", secret),
  }, t.mt)
end
local function secret_list(...)
  local list = { ... }
  return u8(0) .. u8(#list) .. table.concat(list)
end
local function secret(...) return answers("ssl_master_secret", ...) end

seed("ssl_master_secret", "tls12", cat(secret(),
  secret_list(secret_entry({ lib = "openssl", ver = "3.0.2", tls12 = rep("\42", 48) }))))
seed("ssl_master_secret", "tls13", cat(secret({ { results = { { code = 0, conncnt = 2 } } } }),
  secret_list(secret_entry({ minor = 4,
    tls13 = { rep("a", 32), rep("b", 48), rep("c", 64), rep("d", 32), nil, rep("f", 48) } }))))
seed("ssl_master_secret", "two-results", cat(secret({ { results = {
    { code = -22, conncnt = 0 }, { code = 1, conncnt = 4294967295 } }, out8 = 2 } }),
  secret_list(secret_entry({ tls12 = rep("\1", 48) }),
              secret_entry({ crandom = rep("\9", 32), tls12 = rep("\2", 48), mt = MT.COLLECT }))))
seed("ssl_master_secret", "refused", cat(secret({ { status = -1, error = "no session" } },
  { err(rep("e", 120)) }), secret_list(secret_entry({ tls12 = rep("\3", 48) }))))
seed("ssl_master_secret", "bad-version", cat(secret(),
  secret_list(secret_entry({ tls12 = rep("\3", 48) }), secret_entry({ major = 2, tls12 = "x" }))))
seed("ssl_master_secret", "bad-sizes", cat(secret(),
  secret_list(secret_entry({ crandom = rep("r", 31), tls12 = rep("\3", 48) }),
              secret_entry({ minor = 4, tls13 = { rep("a", 33) } }))))
seed("ssl_master_secret", "close-in-read", cat(secret(),
  secret_list(secret_entry({ tls12 = rep("\3", 48), mt = MT.CLOSE }))))
seed("ssl_master_secret", "big-list", cat(secret(), u8(2), u16(3000),
  secret_entry({ tls12 = rep("\3", 48) })))
seed("ssl_master_secret", "huge-list", cat(secret(), u8(6), u16(10),
  secret_entry({ tls12 = rep("\3", 48) })))

-- ---- engine answer harnesses ----

local function url_v2(t)
  local uri, host, ua, ref = t.uri or "/index.html", t.host or "www.example.com",
    t.ua or "", t.ref or ""
  local texts = uri .. "\0" .. host .. "\0" .. (ua ~= "" and ua .. "\0" or "") ..
                (ref ~= "" and ref .. "\0" or "")
  return record(96, {
    { 0, u32(t.type or 2) }, { 4, u32(96 + #texts) }, { 12, u32(t.req_id or 1001) },
    { 16, u32(t.pid or 1200) }, { 20, hex("0050") }, { 24, u32(0xc000020a) },
    { 28, t.ipv6 or zeros(16) },
    { 44, u32(t.host_len or #host) }, { 48, u32(t.uri_len or #uri) },
    { 52, u32(t.ua_len or #ua) }, { 56, u32(t.ref_len or #ref) },
    { 92, u32(t.flags or 0x02) },
  }) .. texts
end

local function url_v1(t)
  local uri, host = t.uri or "/", t.host or "www.example.com"
  local texts = uri .. "\0" .. host .. "\0"
  return record(52, {
    { 0, u32(1) }, { 4, u32(52 + #texts) }, { 12, u32(1002) }, { 16, hex("01bb") },
    { 20, u32(0xc6336407) }, { 40, u32(t.host_len or #host) }, { 44, u32(t.uri_len or #uri) },
    { 48, u32(t.flags or 0x11) },
  }) .. texts
end

-- event_get: the version selector (0 none, 1, 2), then the answers
local function event(version, ...) return u8(version) .. answers("event_get", ...) end
seed("event_get", "v2", event(2, { { record = url_v2({
  ua = "Mozilla/5.0 (X11; Linux x86_64)", ref = "http://www.example.org/" }) } }))
seed("event_get", "v2-sni-ipv6", event(0, { { record = url_v2({ uri = "",
  host = "malware.example.test", flags = 0x34,
  ipv6 = hex("20010db8000000000000000000000025") }) } }))
seed("event_get", "v1", event(1, { { record = url_v1({}), fill = 0x41 } }))
seed("event_get", "type-mismatch", event(1, { { record = url_v2({}) } }))
seed("event_get", "lengths-past-buffer", event(2, { { record = url_v2({
  ua = "agent", ua_len = 8100 }) } }))
seed("event_get", "uri-wraps", event(2, { { record = url_v2({ uri_len = 4294967295 }) } }))
seed("event_get", "failure", event(2, { { status = -1, error = "no event" } },
  { err(rep("x", 150)) }))

local function telemetry(t)
  local uri, domain = t.uri or "/", t.domain or "www.example.com"
  local body = uri .. "\0" .. domain .. "\0"
  local size = 72 + #body
  size = size + (4 - size % 4) % 4
  return record(72, {
    { 4, u32(t.body_len or (size - 8)) }, { 8, u32(t.uri_len or #uri) },
    { 12, u32(t.domain_len or #domain) }, { 16, u32(t.pid or 4242) },
    { 24, u64(t.time or 1700000001000) },
    { 64, u16((t.method or 2) + (t.blocked and 32 or 0) + (t.status or 200) * 64) },
  }) .. body .. zeros(size - 72 - #body)
end

local two = telemetry({ uri = "/index.html" }) ..
            telemetry({ uri = "/checkout", domain = "shop.example.net", method = 12,
                        blocked = true, status = 403 })
local function telemetric(...) return answers("get_wrs_telemetric", ...) end
seed("get_wrs_telemetric", "two", telemetric({ { record = two, returned = #two } }))
seed("get_wrs_telemetric", "returned-past-buffer",
  telemetric({ { record = two, returned = 9000 } }))
seed("get_wrs_telemetric", "cut", telemetric({ { record = two, returned = #two - 5 } }))
seed("get_wrs_telemetric", "body-too-short", telemetric({ {
  record = telemetry({ body_len = 10 }), returned = 100 } }))
seed("get_wrs_telemetric", "texts-past-record", telemetric({ {
  record = telemetry({ uri_len = 300 }), returned = 200 } }))
seed("get_wrs_telemetric", "methods", telemetric({ { record = telemetry({ method = 31 }) ..
  telemetry({ method = 21 }) .. telemetry({ method = 17 }), returned = 3000 } }))
seed("get_wrs_telemetric", "failure", telemetric({ { status = 5, error = "busy" } },
  { err("busy") }))

-- get_ssl_app_control: replies to the pid list and rule queries, in the order asked
local function reply(rec) return { record = rec } end
local function pid_list(count, total, pids)
  local s = u32(1) .. u32(0) .. u32(count) .. u32(total)
  for _, p in ipairs(pids) do s = s .. u32(p) end
  return s
end
local function rules(t)
  local ports = ""
  for _, p in ipairs(t.ports or {}) do ports = ports .. u16(p) end
  return record(40, {
    { 0, u32(1) }, { 4, u32(1) }, { 8, u32(t.pid or 0) }, { 12, u8(t.status or 0) },
    { 16, u8(t.out_flags or 0) }, { 20, u32(t.out_bypass or 0) }, { 24, u32(t.out_scan or 0) },
    { 28, u8(t.in_flags or 0) }, { 32, u32(t.in_bypass or 0) }, { 36, u32(t.in_scan or 0) },
  }) .. ports
end
local function replies(...) return answers("get_ssl_app_control", { ... }) end

local many = {}
for i = 1, 150 do many[i] = 1000 + i end
seed("get_ssl_app_control", "three-pids", replies(
  reply(pid_list(3, 3, { 1201, 1377, 1400 })),
  reply(rules({ pid = 1201, out_flags = 1, out_scan = 2, ports = { 443, 8443 } })),
  reply(rules({ status = 1 })),
  reply(rules({ status = 2, out_bypass = 100, in_scan = 50 })),
  reply(rules({ in_flags = 0x0c, out_bypass = 100, in_scan = 50, ports = many }))))
seed("get_ssl_app_control", "cut-list", replies(
  reply(pid_list(2, 5, { 1, 2 })), reply(pid_list(5, 5, { 1, 2, 3, 4, 5 })),
  reply(rules({ in_flags = 4, in_bypass = 3, ports = { 1, 2, 3 } })),
  reply(rules({ out_flags = 3, in_flags = 3 }))))
seed("get_ssl_app_control", "count-past-room", replies(
  reply(pid_list(4000000000, 0, { 7 })), reply(rules({ out_scan = 4000000000 }))))
seed("get_ssl_app_control", "rules-fail", replies(
  reply(pid_list(3, 3, { 1, 2, 3 })), reply(rules({ out_bypass = 1, ports = { 22 } })),
  { status = -1 }))
seed("get_ssl_app_control", "list-fails", replies({ status = -1, error = "nope" }))

-- get_conn_metrics: the probe's answer and the second call's
local function conn_entry(t)
  return record(64, {
    { 0, u32(t.pid or 1201) }, { 4, u16(t.port or 443) }, { 6, u16(t.tls or 0x0304) },
    { 8, u16(t.cipher or 0x1301) }, { 10, u16(t.flags or 1) }, { 12, t.alpn or "h2" },
    { 28, t.lib or "simtls" }, { 44, t.ver or "3.1.4" }, { 60, u32(t.count or 12) },
  })
end
local function conn(...) return answers("get_conn_metrics", { ... }) end
local two_conns = record(12, { { 0, u16(1) }, { 4, u32(2) } }) .. conn_entry({}) ..
  conn_entry({ pid = 1377, alpn = rep("a", 16), lib = "", ver = rep("v", 16) })
seed("get_conn_metrics", "two", conn({ count = 2 },
  { record = two_conns, reply_length = #two_conns }))
seed("get_conn_metrics", "reply-left-over", conn({ count = 4 },
  { record = two_conns, reply_length = 12 + 64 * 3 + 10 }))
seed("get_conn_metrics", "reply-past-buffer", conn({ count = 1 },
  { record = two_conns, reply_length = 4294967295, wide = true }))
seed("get_conn_metrics", "reply-short", conn({ count = 3 }, { reply_length = 11 }))
seed("get_conn_metrics", "huge-count", conn({ count = 4294967295, wide = true }, {}))
seed("get_conn_metrics", "probe-fails", conn({ status = -1 }))

-- get_ssl_request
local function ssl_request(...) return answers("get_ssl_request", ...) end
local key = ""
for i = 1, 72 do key = key .. char(i) end
local request = record(96, { { 0, u32(48) }, { 4, u32(7) }, { 8, key }, { 80, u32(1) },
  { 84, u8(3) }, { 85, u8(3) }, { 88, u32(16) } })
seed("get_ssl_request", "rsa", ssl_request({ { record = request, data = rep("\5", 256) } }))
seed("get_ssl_request", "no-data", ssl_request({ { record = record(96, { { 80, u32(9) } }) } }))
seed("get_ssl_request", "null-data", ssl_request({ { record = request, data_null = true,
  data_length = 4096 } }))
seed("get_ssl_request", "shorter-length", ssl_request({ { record = request,
  data = rep("\6", 64), data_length = 10 } }))
seed("get_ssl_request", "failure", ssl_request({ { status = -1, error = "none pending" } },
  { err("none pending") }))

-- ifconfig
local function interface(id, mac, len, name)
  return record(148, { { 0, u32(id) }, { 4, mac }, { 12, u32(len) }, { 16, name } })
end
local function ifc(...) return answers("ifconfig", ...) end
local ifaces = u16(2) .. u16(0) .. interface(2, hex("525400abcdef"), 6, "eth0") ..
  interface(3, hex("0011223344556677"), 20, rep("n", 132))
seed("ifconfig", "two", ifc({ { record = ifaces } }))
seed("ifconfig", "count-past-capacity", ifc({ { record = ifaces, count = 65535 } }))
seed("ifconfig", "failure", ifc({ { status = -1, error = "no driver" } }, { err("") }))
seed("ifconfig", "own-error-text", ifc({ { status = -1 } }, { own(rep("o", 200)) }))

-- list_config
local function config_entry(seq, name)
  return record(44, { { 0, u32(seq) }, { 4, u32(1200) }, { 8, u32(1700000000) },
    { 16, u32(148) }, { 20, u32(12) }, { 24, name } })
end
local function lcfg(...) return answers("list_config", ...) end
local configs = config_entry(1, "base.cfg") .. config_entry(2, rep("z", 20))
seed("list_config", "two", lcfg({ { record = configs } }))
seed("list_config", "count-past-capacity", lcfg({ { record = configs, count = 4294967295 } }))
seed("list_config", "failure", lcfg({ { status = -22, error = "busy" } }, { err("busy") }))

-- get_log: the entry, the data blocks, the data part, the overrides
local function log(...) return answers("get_log", ...) end
seed("get_log", "ssh", log({ { record = ssh,
  blocks = { { bytes = hex("d431001600000001000000005002faf000000000") }, nil,
             { bytes = "/usr/sbin/sshd" } },
  data = { data = "rule=1007 dir=in" } } }))
seed("get_log", "null-blocks", log({ { record = ssh,
  blocks = { { bytes = "abc", null = true }, { length = 65535 }, { bytes = "", length = 0 },
             { bytes = "block4", length = 3 }, { bytes = rep("5", 300) } },
  data = { data_null = true, data_length = 4294967295 },
  pid = 4294967295, flags = 0x0400, value = 7 } }))
seed("get_log", "data-shorter", log({ { record = ssh,
  data = { data = "0123456789", data_length = 4 } } }))
seed("get_log", "failure", log({ { status = -1, error = "revoked" } }, { err("revoked") }))
seed("get_log", "failure-with-record", log({ { status = 1, record = ssh,
  blocks = { { bytes = "x" } } } }))

-- version
local function ver(...) return answers("version", ...) end
seed("version", "plain", ver({ { record = "6.2.0.1045", revision = "sim-r4471" } }))
seed("version", "unterminated", ver({ { record = rep("9", 112), revision = rep("r", 280) } }))
seed("version", "null-revision", ver({ { revision_null = true } }))
seed("version", "failure", ver({ { status = -1, error = "closed" } },
  { { null = true, text = "ignored" } }))

-- get_trace
local function trace(...) return answers("get_trace", ...) end
seed("get_trace", "text", trace({ { text = "level=3 module=filter" } }))
seed("get_trace", "no-zero-byte", trace({ { record = rep("t", 1024) } }))
seed("get_trace", "failure", trace({ { status = -1, error = "no trace" } }, { err(rep("e", 99)) }))

-- wrs_getpage: name, type, then the answers
local function page(...) return answers("wrs_getpage", ...) end
seed("wrs_getpage", "block", cat(str("block"), num(0),
  page({ { text = "<html><body>This page is blocked.</body></html>\0" } })))
seed("wrs_getpage", "no-zero-byte", cat(str("warning"), num(1), page({ { text = rep("p", 2100) } })))
seed("wrs_getpage", "failure", cat(str("none"), num(300),
  page({ { status = -1, error = "no page" } }, { err("no such page") })))
seed("wrs_getpage", "odd-arguments", cat(other(V.U32, u32(7)), other(V.NUMSTR, u8(12)),
  page({ {} })))

-- get_scan_metrics: options (a list of directions), port, then the answer
local function directions(...)
  local t = { u8(0), u8(select("#", ...)) }
  for _, w in ipairs({ ... }) do t[#t + 1] = u8(assert(direction[w], w)) end
  return table.concat(t)
end
local function scan(...) return answers("get_scan_metrics", ...) end
local values = ""
for i = 1, 10 do values = values .. u64(i * 1000) end
local query = record(192, { { 0, u32(1) }, { 4, u32(1) }, { 8, u16(443) }, { 12, u32(10) },
  { 20, u32(1) }, { 64, u16(443) }, { 68, u32(5) }, { 72, values } })
seed("get_scan_metrics", "in-443", cat(directions("single_port_tcp_in"), num(443),
  scan({ { record = query } })))
seed("get_scan_metrics", "counts-past-record", cat(directions("single_port_tcp_out"), num(22),
  scan({ { record = query, values = 4294967295, entries = 7 } })))
seed("get_scan_metrics", "both-directions", cat(directions("single_port_tcp_in",
  "single_port_tcp_out"), num(80), scan({ {} })))
seed("get_scan_metrics", "failure", cat(directions("single_port_tcp_in"), num(443),
  scan({ { status = -1 } })))

-- get_metrics: the flag (0 none, 1 true, 2 false, 3 another value), the engine's
-- counters and pools, then the answer
local function counter(name, value, detail)
  return { name = name, value = value, detail = detail or false }
end
local function pool(name, n, per_buf, buffers_total, bytes_total, buffers, failures)
  return { name = name, count = n, bytes_per_buf = per_buf, total_buffers = buffers_total,
           total_bytes = bytes_total, buffers = buffers, alloc_failures = failures }
end
local function feed(counters, pools)
  return write_layout("metrics_feed", { counters = counters, pools = pools })
end
local function stats(...) return answers("get_metrics", ...) end
local some_counters = { counter("tcp: packets", 1843220), counter("tcp: drops", 112),
  counter("ip: bad header", 0, true), counter("a: b: c", 1), counter("engine:uptime", 86400),
  counter(rep("n", 300), 2 ^ 53), counter("", 5) }
local some_pools = { pool("packet buffers", 4, 2048, 4096, 8388608, 3870, 0),
  pool("log queue", 1, 0, 1, 1048576, 1, 0), pool("ip6: reassembly", 0, 4096, 0, 0, 0, 0),
  pool("negative", 4294967295, 1, 2, 3, 4, 5) }
seed("get_metrics", "counters-and-pools", cat(u8(1), feed(some_counters, some_pools),
  stats({ {} })))
seed("get_metrics", "details-off", cat(u8(2), feed(some_counters, some_pools), stats({ {} })))
seed("get_metrics", "stamp-changed", cat(u8(0), feed(some_counters, some_pools),
  stats({ { patch = { { offset = 26, bytes = u16(0x1f) } } } })))
seed("get_metrics", "no-fill", cat(u8(1), feed({}, {}), stats({ { fill = true,
  patch = { { offset = 30, bytes = u16(0) }, { offset = 70, bytes = rep("\255", 64) } } } })))
seed("get_metrics", "failure", cat(u8(3), u8(V.STRING), blob("x"), feed({}, {}),
  stats({ { status = -5 } })))

-- blp_query_driver_status: the size query's answer, the block query's, kyi_get_error
local function blp(...) return answers("blp_query_driver_status", ...) end
seed("blp_query_driver_status", "status", blp({ { length = 20 },
  { text = "driver loaded, ok\0" } }))
seed("blp_query_driver_status", "no-zero-byte", blp({ { length = 8 },
  { length = 9000, text = rep("s", 700) } }))
seed("blp_query_driver_status", "size-fails", blp({ { status = 0, error = "no driver" } },
  { err(rep("d", 160)) }))
seed("blp_query_driver_status", "block-fails", blp({ { length = 16 },
  { status = 0, error = "gone" } }))
seed("blp_query_driver_status", "own-error-text", blp({ { status = 0 } },
  { own(rep("b", 280)) }))
seed("blp_query_driver_status", "huge", blp({ { length = { wide = 2 ^ 52 } } }))
seed("blp_query_driver_status", "zero-length", blp({ { length = 0 }, {} }))

-- ---- replay_session: a mode byte (1: "calls"), then a session file ----

local HEAD = '{"format":"kyi-session","version":1,"engine":"x","start":"t","secrets":"zeroed"}\n'
local function tohex(b) return (b:gsub(".", function(c) return ("%02x"):format(c:byte()) end)) end
local function session(lines)
  local t = {}
  for i, l in ipairs(lines) do t[i] = l:gsub("SEQ", tostring(i)) .. "\n" end
  return HEAD .. table.concat(t)
end
local log_rec = record(288, { { 82, u16(2) }, { 224, u16(3) } })
local answers = {
  '{"seq":SEQ,"call":"kyi_open","ret":1}',
  '{"seq":SEQ,"call":"tb_get_filter_var_defs","ptr":{"defs":[{"entry":"' .. tohex(record(24, { { 0, u32(7) } })) ..
    '","name":"' .. tohex("VAR_LOG_RATE") .. '"},{"entry":"' .. tohex(zeros(24)) .. '","name":null}]},"ret":"defs"}',
  '{"seq":SEQ,"call":"kyi_get_version","h":1,"out":{"record":"' .. tohex(record(112, { { 0, "6.2" } })) ..
    '"},"ptr":{"revision":"' .. tohex("r1") .. '"},"ret":0}',
  '{"seq":SEQ,"call":"kyi_get_log","h":1,"out":{"log_entry":"' .. tohex(log_rec) .. '","data_length":4},' ..
    '"ptr":{"data":"' .. tohex("data") .. '","block1":"' .. tohex("b1") .. '","block2":"' .. tohex("b22") ..
    '","block3":null,"block4":null,"block5":null},"ret":0}',
  '{"seq":SEQ,"call":"kyi_get_ssl_request","h":1,"out":{"request":"' .. tohex(zeros(96)) ..
    '","data_length":3},"ptr":{"data":"' .. tohex("enc") .. '"},"ret":0}',
  '{"seq":SEQ,"call":"kyi_list_config","h":1,"in":{"count":10},"out":{"entries":"' .. tohex(zeros(440)) ..
    '","count":2},"ret":0}',
  '{"seq":SEQ,"call":"kyi_get_stats","h":1,"args":{"size":6408},"in":{"block":"' .. tohex(zeros(6408)) ..
    '"},"out":{"block":"' .. tohex(zeros(6408)) .. '"},"ret":0}',
  '{"seq":SEQ,"call":"tb_iter_stats","args":{"flag":1},"in":{"block":"' .. tohex(zeros(6408)) ..
    '"},"cb":[["' .. tohex("packets") .. '",12],[null,0]]}',
  '{"seq":SEQ,"call":"tb_iter_memory_stats","in":{"block":"' .. tohex(zeros(6408)) ..
    '"},"cb":[[1,"' .. tohex("pool") .. '",64,[1,2,3,4]]]}',
  '{"seq":SEQ,"call":"BlpQueryDriverStatus","in":{"length":0},"out":{"block":null,"length":20},"ret":1}',
  '{"seq":SEQ,"call":"kyi_get_error","h":1,"args":{"size":100},"out":{"buf":"' .. tohex(zeros(100)) ..
    '"},"ptr":{"text":"' .. tohex("own text") .. '"},"ret":"own"}',
  '{"seq":SEQ,"call":"kyi_default_get_error","args":{"size":100},"out":{"buf":"' .. tohex("why" .. zeros(97)) ..
    '"},"ret":0}',
  '{"seq":SEQ,"call":"kyi_close","h":1,"ret":0}',
}
seed("replay_session", "calls", u8(1) .. session(answers))
seed("replay_session", "strict", u8(0) .. session(answers))
seed("replay_session", "end", u8(1) .. session({ answers[1], '{"end":"size limit","max_bytes":9,"seq":SEQ}' }))
seed("replay_session", "truncated", u8(1) .. session(answers):sub(1, -30))
seed("replay_session", "null-text", u8(1) .. session({ answers[1],
  '{"seq":SEQ,"call":"kyi_get_error","h":1,"args":{"size":100},"out":{"buf":null},"ret":null}' }))
seed("replay_session", "escapes", u8(1) .. HEAD:gsub('"x"', '"\\u0041\\n\\"/"'))
-- format version 2: runs of zero bytes written "(N)", runs of printable bytes 'text'
local function runs(text)
  return (text:gsub('"(%x+)"', function(hex)
    local out, zeros, literal = {}, 0, {}
    local function flush()
      if zeros >= 8 then out[#out + 1] = "(" .. zeros .. ")" else out[#out + 1] = ("00"):rep(zeros) end
      zeros = 0
      if #literal >= 4 then out[#out + 1] = "'" .. table.concat(literal) .. "'"
      else for _, c in ipairs(literal) do out[#out + 1] = ("%02x"):format(c:byte()) end end
      literal = {}
    end
    for byte in hex:gmatch("%x%x") do
      local c = tonumber(byte, 16)
      if c == 0 then
        if #literal > 0 then flush() end
        zeros = zeros + 1
      elseif c >= 0x20 and c <= 0x7e and c ~= 0x27 and c ~= 0x22 and c ~= 0x5c then
        if zeros > 0 then flush() end
        literal[#literal + 1] = string.char(c)
      else
        flush()
        out[#out + 1] = byte
      end
    end
    flush()
    return '"' .. table.concat(out) .. '"'
  end))
end
local session2 = runs(session(answers)):gsub('"version":1', '"version":2', 1)
seed("replay_session", "version2", u8(1) .. session2)
seed("replay_session", "version2-cut", u8(0) .. session2:sub(1, -200))
seed("replay_session", "cut-before-newline", u8(0) .. session(answers):sub(1, -2))

-- ---- write ----

local dirs = {}
for _, s in ipairs(seeds) do
  local dir = out .. "/" .. s[1]
  if not dirs[dir] then
    assert(os.execute(("mkdir -p '%s'"):format(dir)))
    dirs[dir] = true
  end
  local f = assert(io.open(dir .. "/" .. s[2], "wb"))
  f:write(s[3])
  f:close()
end
print(("%d seeds in %s"):format(#seeds, out))
