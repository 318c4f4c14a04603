-- The LuaJIT peer: decoders of the same records written the way a LuaJIT user would
-- write them with the ffi library: a struct of each record's layout laid over the string,
-- ffi.string for the texts, string.format for the addresses. Each gives the same table as
-- kyi's decoder for the same record; others.lua checks that before it measures.
local ffi = require "ffi"
local bit = require "bit"
local peer = require "peer"   -- for the IPv6 text, the same code either way

local band, rshift = bit.band, bit.rshift
local format = string.format

ffi.cdef [[
typedef struct {
  uint8_t head[32];
  uint32_t record_size, unused1, entry_size;
  int16_t action, status;
  uint32_t id;
  uint8_t unused2[8];
  uint16_t pos, addr_flags;
  uint8_t unused3[16];
  uint16_t note_length, block1_length;
  uint8_t note[16];
  uint16_t part6_length;
  uint8_t unused4[6];
  uint16_t flags;
  uint8_t unused5[10];
  uint32_t count;
  uint16_t policy_id;
  uint8_t dmac[6], smac[6], ether_type[2], ip_head[12], sip[4], dip[4], tail[48];   /* the rest of the packet, block1 */
  uint32_t pid, unused6;
  uint8_t unused7[8];
  uint16_t block2_length;
  uint8_t unused8[14];
  uint16_t block3_length;
  uint8_t iftype;
  uint8_t unused9[21];
  uint16_t block4_length;
  uint8_t unused10[14];
  uint16_t block5_length;
  uint8_t unused11[6];
} peer_log_entry;

typedef struct {
  uint32_t event_type, msg_size, unused1, req_id, pid;
  uint8_t port[2], unused2[2];
  uint32_t ipv4;
  uint8_t ipv6[16];
  uint32_t host_len, uri_len, user_agent_len, referer_len;
  uint8_t unused3[32];
  uint32_t flags;
} peer_url_event;

typedef struct {
  uint32_t unused1, body_len, uri_len, domain_len, pid, unused2;
  uint64_t request_time;
  uint8_t unused3[32];
  uint16_t request;
  uint8_t unused4[6];
} peer_telemetry;
]]
assert(ffi.sizeof("peer_log_entry") == 288 and ffi.offsetof("peer_log_entry", "pid") == 208
  and ffi.offsetof("peer_log_entry", "iftype") == 242 and ffi.offsetof("peer_log_entry", "block5_length") == 280)
assert(ffi.sizeof("peer_url_event") == 96 and ffi.offsetof("peer_url_event", "flags") == 92)
assert(ffi.sizeof("peer_telemetry") == 72 and ffi.offsetof("peer_telemetry", "request") == 64)

local log_ptr = ffi.typeof("const peer_log_entry *")
local event_ptr = ffi.typeof("const peer_url_event *")
local telemetry_ptr = ffi.typeof("const peer_telemetry *")
local bytes = ffi.typeof("const uint8_t *")

local M = {}

local function mac(m) return format("%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]) end
local function ipv4(a) return format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]) end

-- The log entry record: message or nil, list, bytes consumed (as h:logparse).
function M.logparse(_, rec)
  if #rec < 288 then return "not enough data" end
  local e = ffi.cast(log_ptr, rec)
  if e.entry_size ~= 224 then return "sizeof log entry is unexpected", {}, 0 end
  local parts = 224 + e.block1_length + e.part6_length + e.block2_length + e.block3_length
                + e.block4_length + e.block5_length
  if (e.record_size + 16) % 0x100000000 ~= parts then
    return "corruption detected by log and packet data sizes", {}, 0
  end
  if e.note_length > 16 then return "note size is too large", {}, 0 end
  local flags = e.flags
  return nil, { {
    ignore = band(flags, 0x0040) ~= 0,
    ssl = band(flags, 0x0200) ~= 0,
    merged = band(flags, 0x0400) ~= 0,
    policyId = e.policy_id,
    interfaceType = band(e.iftype, 7),
    action = e.action,
    status = e.status,
    id = e.id,
    count = e.count,
    pos = e.pos,
    note = ffi.string(e.note, e.note_length),
    pid = e.pid,
    smac = mac(e.smac),
    dmac = mac(e.dmac),
    sip = ipv4(e.sip),
    dip = ipv4(e.dip),
  } }, 288
end

-- A text of at most len bytes, cut at a zero byte.
local function text(p, len)
  local t = ffi.string(p, len)
  local z = t:find("\0", 1, true)
  return z and t:sub(1, z - 1) or t
end

-- The URL event record of version 2, as the buffer holds it: the table of h:event_get.
function M.event(buf)
  local e = ffi.cast(event_ptr, buf)
  if e.event_type ~= 2 then error("mismatch event type") end
  local uri_len, host_len, ua_len, ref_len = e.uri_len, e.host_len, e.user_agent_len, e.referer_len
  local p = ffi.cast(bytes, buf)
  local uri = 96
  local host = uri + uri_len + 1
  local ua = host + host_len + 1
  local ref = ua_len ~= 0 and ua + ua_len + 1 or ua
  if ref + ref_len >= 8192 then error("invalid length") end
  local flags = e.flags
  local v6 = band(flags, 0x04) ~= 0
  local ip
  if v6 then
    ip = peer.ipv6(buf, 28)
  else
    local a = e.ipv4
    ip = format("%d.%d.%d.%d", rshift(a, 24), band(rshift(a, 16), 255), band(rshift(a, 8), 255), band(a, 255))
  end
  return {
    event_type = 2,
    msg_size = e.msg_size,
    req_id = e.req_id,
    domain_len = host_len,
    uri_len = uri_len,
    method_post = band(flags, 0x01) ~= 0,
    method_get = band(flags, 0x02) ~= 0,
    ip_v6 = v6,
    is_proxy = band(flags, 0x08) ~= 0,
    is_https = band(flags, 0x10) ~= 0,
    is_sni = band(flags, 0x30) == 0x30 and uri_len == 0,
    port = e.port[0] * 256 + e.port[1],
    pid = e.pid,
    url = text(p + uri, uri_len),
    host = text(p + host, host_len),
    ip = ip,
    user_agent = ua_len ~= 0 and text(p + ua, ua_len) or nil,
    referer = ref_len ~= 0 and text(p + ref, ref_len) or nil,
  }
end

local methods = { [2] = "GET", [6] = "HEAD", [10] = "CONNECT", [12] = "POST", [17] = "OPTIONS",
                  [18] = "PUT", [19] = "DELETE", [20] = "TRACE", [21] = "Others" }

-- The telemetry records of a buffer of returned bytes: the list of h:get_wrs_telemetric.
function M.telemetry(buf, returned)
  local p = ffi.cast(bytes, buf)
  local list, off = {}, 0
  while off + 8 <= returned do
    local t = ffi.cast(telemetry_ptr, p + off)
    local size = t.body_len + 8
    if off + size > returned or size < 72 then break end
    local uri_len, domain_len = t.uri_len, t.domain_len
    if 72 + uri_len + domain_len + 2 > size then break end
    local request = t.request
    local uri = p + off + 72
    list[#list + 1] = {
      method = methods[band(request, 0x1f)] or "",
      uri = text(uri, uri_len),
      domain = text(uri + uri_len + 1, domain_len),
      pid = t.pid,
      status_code = rshift(request, 6),
      request_time = tonumber(t.request_time),
      action = band(request, 0x20) ~= 0 and "Block" or "Pass",
    }
    off = off + size
  end
  return list
end

return M
