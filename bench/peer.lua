-- The peer: pure Lua decoders of the records a script gets from the engine, written the
-- way a script author would write them without kyi's decoders (string.byte, bit
-- operations, string.format, table constructors). Each gives the same table as kyi's
-- decoder for the same record; run.lua and others.lua check that before they measure.
-- The bit operations are bit32's on 5.2, the bit library's on LuaJIT and, on 5.3 and
-- later, the operators, through a function each (as bit32's are).
local byte, sub, format, find = string.byte, string.sub, string.format, string.find
local band, rshift
if bit32 then
  band, rshift = bit32.band, bit32.rshift
elseif jit then
  local bit = require "bit"
  band, rshift = bit.band, bit.rshift
else
  band, rshift = assert(load("return function(a, b) return a & b end, function(a, n) return a >> n end"))()
end

local M = {}

-- Little-endian integers at a 0-based offset.
local function u16(s, off)
  local a, b = byte(s, off + 1, off + 2)
  return a + b * 256
end

local function i16(s, off)
  local v = u16(s, off)
  if v >= 0x8000 then v = v - 0x10000 end
  return v
end

local function u32(s, off)
  local a, b, c, d = byte(s, off + 1, off + 4)
  return a + b * 0x100 + c * 0x10000 + d * 0x1000000
end

local function u64(s, off)
  return u32(s, off) + u32(s, off + 4) * 0x100000000
end

local function mac(s, off)
  return format("%02x-%02x-%02x-%02x-%02x-%02x", byte(s, off + 1, off + 6))
end

local function ipv4(s, off)
  return format("%d.%d.%d.%d", byte(s, off + 1, off + 4))
end

-- The log entry record: message or nil, list, bytes consumed (as h:logparse).
function M.logparse(_, rec)
  if #rec < 288 then return "not enough data" end
  if u32(rec, 40) ~= 224 then return "sizeof log entry is unexpected", {}, 0 end
  local parts = 224 + u16(rec, 82) + u16(rec, 100) + u16(rec, 224) + u16(rec, 240)
                + u16(rec, 264) + u16(rec, 280)
  if (u32(rec, 32) + 16) % 0x100000000 ~= parts then
    return "corruption detected by log and packet data sizes", {}, 0
  end
  local note_len = u16(rec, 80)
  if note_len > 16 then return "note size is too large", {}, 0 end
  local flags = u16(rec, 108)
  return nil, { {
    ignore = band(flags, 0x0040) ~= 0,
    ssl = band(flags, 0x0200) ~= 0,
    merged = band(flags, 0x0400) ~= 0,
    policyId = u16(rec, 124),
    interfaceType = band(byte(rec, 243), 7),
    action = i16(rec, 44),
    status = i16(rec, 46),
    id = u32(rec, 48),
    count = u32(rec, 120),
    pos = u16(rec, 60),
    note = sub(rec, 85, 84 + note_len),
    pid = u32(rec, 208),
    smac = mac(rec, 132),
    dmac = mac(rec, 126),
    sip = ipv4(rec, 152),
    dip = ipv4(rec, 156),
  } }, 288
end

-- IPv6 text as inet_ntop writes it: the first longest run of two or more zero words
-- shortened, the IPv4-compatible and IPv4-mapped forms with a dotted quad.
function M.ipv6(s, off)
  local w = {}
  for i = 0, 7 do
    local a, b = byte(s, off + 2 * i + 1, off + 2 * i + 2)
    w[i + 1] = a * 256 + b
  end
  local best, best_len, cur, cur_len = 0, 0, 0, 0
  for i = 1, 8 do
    if w[i] == 0 then
      if cur_len == 0 then cur = i end
      cur_len = cur_len + 1
      if cur_len > best_len then best, best_len = cur, cur_len end
    else
      cur_len = 0
    end
  end
  if best_len < 2 then best = 0 end
  local quad = best == 1 and (best_len == 6 or (best_len == 5 and w[6] == 0xffff))
  local out, i, last = {}, 1, quad and 6 or 8
  while i <= last do
    if i == best then
      out[#out + 1] = i == 1 and "::" or ":"
      i = i + best_len
    else
      out[#out + 1] = format("%x", w[i])
      if i < last or quad then out[#out + 1] = ":" end
      i = i + 1
    end
  end
  if quad then out[#out + 1] = ipv4(s, off + 12) end
  return table.concat(out)
end

-- A zero-terminated text of at most len bytes at a 1-based position.
local function text(s, pos, len)
  local t = sub(s, pos, pos + len - 1)
  local z = find(t, "\0", 1, true)
  if z then t = sub(t, 1, z - 1) end
  return t
end

-- The URL event record of version 2, as the buffer holds it: the table of h:event_get.
function M.event(buf)
  if u32(buf, 0) ~= 2 then error("mismatch event type") end
  local uri_len, host_len = u32(buf, 48), u32(buf, 44)
  local ua_len, ref_len = u32(buf, 52), u32(buf, 56)
  local uri = 97
  local host = uri + uri_len + 1
  local ua = host + host_len + 1
  local ref = ua_len ~= 0 and ua + ua_len + 1 or ua
  if ref + ref_len >= 8192 then error("invalid length") end
  local flags = u32(buf, 92)
  local v6 = band(flags, 0x04) ~= 0
  local ip
  if v6 then
    ip = M.ipv6(buf, 28)
  else
    local a, b, c, d = byte(buf, 25, 28)
    ip = format("%d.%d.%d.%d", d, c, b, a)
  end
  local a, b = byte(buf, 21, 22)
  return {
    event_type = 2,
    msg_size = u32(buf, 4),
    req_id = u32(buf, 12),
    domain_len = host_len,
    uri_len = uri_len,
    method_post = band(flags, 0x01) ~= 0,
    method_get = band(flags, 0x02) ~= 0,
    ip_v6 = v6,
    is_proxy = band(flags, 0x08) ~= 0,
    is_https = band(flags, 0x10) ~= 0,
    is_sni = band(flags, 0x30) == 0x30 and uri_len == 0,
    port = a * 256 + b,
    pid = u32(buf, 16),
    url = text(buf, uri, uri_len),
    host = text(buf, host, host_len),
    ip = ip,
    user_agent = ua_len ~= 0 and text(buf, ua, ua_len) or nil,
    referer = ref_len ~= 0 and text(buf, ref, ref_len) or nil,
  }
end

local methods = { [2] = "GET", [6] = "HEAD", [10] = "CONNECT", [12] = "POST", [17] = "OPTIONS",
                  [18] = "PUT", [19] = "DELETE", [20] = "TRACE", [21] = "Others" }

-- The telemetry records of a buffer of returned bytes: the list of h:get_wrs_telemetric.
function M.telemetry(buf, returned)
  local list, off = {}, 0
  while off + 8 <= returned do
    local size = u32(buf, off + 4) + 8
    if off + size > returned or size < 72 then break end
    local uri_len, domain_len = u32(buf, off + 8), u32(buf, off + 12)
    if 72 + uri_len + domain_len + 2 > size then break end
    local request = u16(buf, off + 64)
    local uri = off + 73
    list[#list + 1] = {
      method = methods[band(request, 0x1f)] or "",
      uri = text(buf, uri, uri_len),
      domain = text(buf, uri + uri_len + 1, domain_len),
      pid = u32(buf, off + 16),
      status_code = rshift(request, 6),
      request_time = u64(buf, off + 24),
      action = band(request, 0x20) ~= 0 and "Block" or "Pass",
    }
    off = off + size
  end
  return list
end

return M
