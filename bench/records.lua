-- The records the benchmark hands to the decoders and the engine, for every Lua the
-- module builds for (bench/run.lua, bench/others.lua): one fixed record of each kind,
-- and seeded sets of different ones, the same in every run and on every Lua.
local char, rep, format = string.char, string.rep, string.format


local function le(v, n)
  local t = {}
  for i = 1, n do
    t[i] = char(v % 256)
    v = math.floor(v / 256)
  end
  return table.concat(t)
end
local function u16(v) return le(v, 2) end
local function u32(v) return le(v % 0x100000000, 4) end
local function u64(v) return le(v, 8) end

-- size bytes, zero except for the {offset, bytes} pieces
local function record(size, pieces)
  local t = { rep("\0", size) }
  local s = t[1]
  for _, p in ipairs(pieces) do
    s = s:sub(1, p[1]) .. p[2] .. s:sub(p[1] + #p[2] + 1)
  end
  assert(#s == size)
  return s
end

local function hex(h) return (h:gsub("%s", ""):gsub("..", function(x) return char(tonumber(x, 16)) end)) end

-- A blocked inbound ssh connection with its TCP header (data block 1) and process path
-- (data block 3), as the engine logs it.
local BLOCK1 = hex("d4310016 00000001 00000000 5002faf0 00000000")
local BLOCK3 = "/usr/sbin/sshd"
local LOG_DATA = "rule=1007 dir=in"
local LOG_ENTRY = record(288, {
  { 32, u32(224 + #BLOCK1 + #BLOCK3 - 16) }, { 40, u32(224) }, { 44, u16(2) }, { 46, u16(1) },
  { 48, u32(40001) }, { 60, u16(12) }, { 62, u16(0x0010) }, { 80, u16(9) },
  { 82, u16(#BLOCK1) }, { 84, "block ssh" }, { 108, u16(0x0640) }, { 120, u32(3) },
  { 124, u16(1007) }, { 126, hex("001a2b3c4d5e 525400abcdef 0800") },
  { 140, hex("45000034 1c464000 4006 0000 c0a8000a 0a000005") }, { 208, u32(812) },
  { 240, u16(#BLOCK3) }, { 242, char(0x0D) }, { 284, u32(3) },
})

-- A version 2 URL event with URI, host, user agent and referer; from an IPv6 client when
-- ipv6 (16 bytes) is given.
local function url_event(ipv6)
  local uri, host = "/search?q=kyi+lua&lang=en", "www.example.com"
  local ua = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
  local referer = "https://www.example.org/start.html"
  local texts = uri .. "\0" .. host .. "\0" .. ua .. "\0" .. referer .. "\0"
  return record(96, {
    { 0, u32(2) }, { 4, u32(96 + #texts) }, { 12, u32(1001) }, { 16, u32(4242) },
    { 20, hex("01bb") }, { 24, u32(0xC000020A) }, { 28, ipv6 or rep("\0", 16) },
    { 44, u32(#host) }, { 48, u32(#uri) }, { 52, u32(#ua) }, { 56, u32(#referer) },
    { 92, u32(ipv6 and 0x16 or 0x12) },
  }) .. texts
end
local URL_EVENT = url_event()
-- The same event in version 1: URI and host only.
local URL_EVENT_V1 = (function()
  local uri, host = "/search?q=kyi+lua&lang=en", "www.example.com"
  local texts = uri .. "\0" .. host .. "\0"
  return record(52, {
    { 0, u32(1) }, { 4, u32(52 + #texts) }, { 12, u32(1001) }, { 16, hex("01bb") },
    { 20, u32(0xC000020A) }, { 40, u32(#host) }, { 44, u32(#uri) }, { 48, u32(0x12) },
  }) .. texts
end)()

-- ---- sets of different records, as an agent sees them ----
-- A fixed seeded generator (the minimal standard one, exact in doubles), so that every
-- run and every Lua version get the same records.
local function generator(seed)
  local x = seed
  return function(n)   -- 0 .. n - 1
    x = x * 16807 % 2147483647
    return x % n
  end
end

local LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789-_"
local function word(r, lo, hi)
  local t = {}
  for i = 1, lo + r(hi - lo + 1) do
    local k = r(#LETTERS) + 1
    t[i] = LETTERS:sub(k, k)
  end
  return table.concat(t)
end
local function bytes(r, n)
  local t = {}
  for i = 1, n do t[i] = char(r(256)) end
  return table.concat(t)
end
-- an address byte: small numbers as often as large ones, so texts vary in length
local function octet(r) return r(2) == 0 and r(10) or r(256) end
local function ipv4_bytes(r) return char(octet(r), octet(r), octet(r), octet(r)) end
-- IPv6 addresses of every form: runs of zero words anywhere, mapped and compatible
-- IPv4, none
local function ipv6_bytes(r)
  local form = r(4)
  if form == 0 then return rep("\0", 10) .. "\255\255" .. ipv4_bytes(r) end
  local w = {}
  for i = 1, 8 do w[i] = r(3) == 0 and 0 or r(65536) end
  if form == 1 then   -- one run of zeros of 2 to 6 words
    local at, len = r(7) + 1, r(5) + 2
    for i = at, math.min(8, at + len - 1) do w[i] = 0 end
  end
  local t = {}
  for i = 1, 8 do t[i] = char(math.floor(w[i] / 256), w[i] % 256) end
  return table.concat(t)
end

local SET_SIZE = 200   -- divides the counted loops' 1000 calls: each loop sees every record alike

-- Log entries: the ssh entry above with addresses, MACs, note, flags, ids and counts varying.
local function log_entries(n, seed)
  local r, set = generator(seed), {}
  for i = 1, n do
    local note = word(r, 0, 16)
    local flags = r(65536)
    set[i] = record(288, {
      { 32, u32(224 + #BLOCK1 + #BLOCK3 - 16) }, { 40, u32(224) }, { 44, u16(r(65536)) },
      { 46, u16(r(65536)) }, { 48, u32(r(2147483647)) }, { 60, u16(r(65536)) },
      { 62, u16(0x0010) }, { 80, u16(#note) }, { 82, u16(#BLOCK1) }, { 84, note },
      { 108, u16(flags) }, { 120, u32(r(100000)) }, { 124, u16(r(65536)) }, { 126, bytes(r, 12) },
      { 140, hex("45000034 1c464000 4006 0000") .. ipv4_bytes(r) .. ipv4_bytes(r) },
      { 208, u32(r(4194304)) }, { 240, u16(#BLOCK3) }, { 242, char(r(256)) }, { 284, u32(3) },
    })
  end
  return set
end

local METHODS = { "GET", "POST", "GET", "GET", "PUT", "HEAD" }
local function url_texts(r)
  local host = format("%s.%s.%s", word(r, 1, 12), word(r, 2, 10), ({ "com", "net", "org", "io" })[r(4) + 1])
  local uri = "/" .. word(r, 0, 20) .. (r(2) == 0 and "?" .. word(r, 1, 8) .. "=" .. word(r, 0, 30) or "")
  local ua = ({ "", "curl/8.5.0", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36" })[r(4) + 1]
  local referer = r(3) == 0 and "" or "https://" .. host .. "/" .. word(r, 0, 24)
  return uri, host, ua, referer
end

-- URL events of version 2: texts, lengths, addresses (a quarter IPv6), ports, ids and
-- flags varying; now and then an SNI event without URI.
local function url_events(n, seed)
  local r, set = generator(seed), {}
  for i = 1, n do
    local uri, host, ua, referer = url_texts(r)
    local v6 = r(4) == 0
    -- get or post, IPv6, proxy, https; an SNI event is https without URI
    local flags = (r(2) == 0 and 0x02 or 0x01) + (v6 and 0x04 or 0) + (r(4) == 0 and 0x08 or 0)
    if r(8) == 0 then uri, flags = "", flags + 0x30
    elseif r(2) == 0 then flags = flags + 0x10 end
    local texts = uri .. "\0" .. host .. "\0" .. (ua ~= "" and ua .. "\0" or "")
      .. (referer ~= "" and referer .. "\0" or "")
    set[i] = record(96, {
      { 0, u32(2) }, { 4, u32(96 + #texts) }, { 12, u32(r(2147483647)) }, { 16, u32(r(4194304)) },
      { 20, u16(r(65536)) }, { 24, u32(octet(r) * 0x1000000 + r(0x1000000)) },
      { 28, v6 and ipv6_bytes(r) or rep("\0", 16) },
      { 44, u32(#host) }, { 48, u32(#uri) }, { 52, u32(#ua) }, { 56, u32(#referer) },
      { 92, u32(flags) },
    }) .. texts
  end
  return set
end

-- URL events of version 1: URI and host.
local function url_events_v1(n, seed)
  local r, set = generator(seed), {}
  for i = 1, n do
    local uri, host = url_texts(r)
    local v6 = r(4) == 0
    local flags = (r(2) == 0 and 0x02 or 0x01) + (v6 and 0x04 or 0) + (r(4) == 0 and 0x08 or 0)
      + (r(2) == 0 and 0x10 or 0)
    local texts = uri .. "\0" .. host .. "\0"
    set[i] = record(52, {
      { 0, u32(1) }, { 4, u32(52 + #texts) }, { 12, u32(r(2147483647)) }, { 16, u16(r(65536)) },
      { 20, u32(octet(r) * 0x1000000 + r(0x1000000)) }, { 24, v6 and ipv6_bytes(r) or rep("\0", 16) },
      { 40, u32(#host) }, { 44, u32(#uri) }, { 48, u32(flags) },
    }) .. texts
  end
  return set
end

-- Telemetry records filling the whole 8 KiB buffer; with a generator r, their texts,
-- pids, times, methods and verdicts vary.
local function telemetry(r)
  local methods = { 2, 12, 6, 10, 17, 2, 21 }
  local recs, size, i = {}, 0, 0
  while true do
    i = i + 1
    local uri = r and "/" .. word(r, 1, 40) .. (r(2) == 0 and "?v=" .. r(100000) or "")
      or format("/assets/%d/app.bundle.js?v=%d", i, i * 7)
    local domain = r and format("%s.%s.com", word(r, 1, 8), word(r, 2, 16)) or format("cdn%d.example.net", i % 5)
    local texts = uri .. "\0" .. domain .. "\0"
    local n = 72 + #texts
    n = n + (4 - n % 4) % 4
    -- the last record takes the rest (more than the longest record can need)
    if size + n + (r and 200 or 120) > 8192 then n = 8192 - size end
    local k = r and r(21) or i
    local blocked = k % 3 == 0 and 0x20 or 0
    local request = methods[k % #methods + 1] + blocked + (blocked ~= 0 and 403 or 200) * 64
    local rec = record(72, {
      { 4, u32(n - 8) }, { 8, u32(#uri) }, { 12, u32(#domain) }, { 16, u32(r and r(4194304) or 3000 + i) },
      { 24, u64(1700000000000 + (r and r(86400000) or i * 1000)) }, { 64, u16(request) },
    }) .. texts
    recs[#recs + 1] = rec .. rep("\0", n - #rec)
    size = size + n
    if size == 8192 then break end
  end
  return table.concat(recs), #recs
end
local TELEMETRY, TELEMETRY_RECORDS = telemetry()
assert(#TELEMETRY == 8192)
local TELEMETRY_SET_SIZE = 10   -- divides the counted loops' 50 calls
local function telemetries(n, seed)
  local r, set, records = generator(seed), {}, 0
  for i = 1, n do
    local buf, k = telemetry(r)
    set[i], records = buf, records + k
  end
  return set, records / n
end
local TELEMETRIES, TELEMETRIES_RECORDS = telemetries(TELEMETRY_SET_SIZE, 8192)

return {
  u32 = u32, hex = hex, url_event = url_event,
  BLOCK1 = BLOCK1, BLOCK3 = BLOCK3, LOG_DATA = LOG_DATA, LOG_ENTRY = LOG_ENTRY,
  URL_EVENT = URL_EVENT, URL_EVENT_V1 = URL_EVENT_V1,
  TELEMETRY = TELEMETRY, TELEMETRY_RECORDS = TELEMETRY_RECORDS,
  SET_SIZE = SET_SIZE, TELEMETRY_SET_SIZE = TELEMETRY_SET_SIZE,
  LOG_ENTRIES = log_entries(SET_SIZE, 26),
  URL_EVENTS = url_events(SET_SIZE, 2026),
  URL_EVENTS_V1 = url_events_v1(SET_SIZE, 1026),
  TELEMETRIES = TELEMETRIES, TELEMETRIES_RECORDS = TELEMETRIES_RECORDS,
}
