-- The benchmark driver; scripts/bench.sh runs it in these modes:
--
--   lua5.2 bench/run.lua count [scale [KEY [VARIANT]]]  under callgrind: runs every
--                                       measured loop of every variant between callgrind
--                                       markers (with "scale", the list-taking calls, or
--                                       the one of KEY in VARIANT module or limit, at
--                                       growing lengths instead)
--   lua5.2 bench/run.lua report COUNTS  natively: checks that the plain C reference, the
--                                       limit and the pure Lua decoders give kyi's results
--                                       (and the references the engine kyi's bytes), times
--                                       every loop, measures the Lua stack depth, and prints
--                                       the tables with the instruction counts of COUNTS
--                                       ("seed<TAB>label<TAB>Ir" lines, the first seed the
--                                       one of the main tables)
--   lua5.2 bench/run.lua profile KEY VARIANT   under callgrind: one loop of one call
--                                       (KEY as in the calls below, VARIANT module, plain,
--                                       limit or peer) between markers, for callgrind_annotate
--
-- Every kyi call runs against the simulated engine in fast canned mode: no journal, the
-- standing answer of each engine call handed back on every call. Each call is measured
-- beside its references, made the same way: a local function called in a Lua for loop
-- with the same arguments.
local mode, arg2, arg3, arg4 = ...
local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
package.path = here .. "/?.lua;" .. package.path

-- The Lua state's memory comes from the benchmark's own allocator (see bench.cpp), so that
-- an allocation costs the same instructions whatever the heap went through before; with
-- KYI_BENCH_ALLOC=libc it stays with the C library's (to see the difference).
local bench = require "kyibench"
if os.getenv("KYI_BENCH_ALLOC") ~= "libc" then bench.fix_allocator() end

local kyi = require "kyi"
local sim = require "kyisim"
local plain = require "kyiplain"
local limit = require "kyilimit"
local peer = require "peer"

-- KYI_BENCH_PERTURB=N changes only what is never measured: N blocks of assorted sizes are
-- allocated and freed, and a helper nobody calls is compiled, before anything is measured.
-- The instruction ratios must not move (bash scripts/bench.sh steady shows it).
local perturb = tonumber(os.getenv("KYI_BENCH_PERTURB") or "")
if perturb then
  local junk = {}
  for i = 1, perturb do junk[i] = string.rep("x", i * 37 % 1500) .. i end
  for i = 1, perturb, 3 do junk[i] = nil end
  _G.unused_helper = assert(load("return function(t) local s = 0 for _, v in ipairs(t) do s = s + #v end return s end"))()
  junk = nil
end

local char, rep, format = string.char, string.rep, string.format

-- ---- records ----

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

local function counters(n)
  local t = {}
  for i = 1, n do
    t[i] = { name = format("group%d: counter %d", i % 12, i), value = i * 12345 }
  end
  return t
end

local function pools(n)
  local t = {}
  for i = 1, n do
    t[i] = { name = format("pool %d", i), count = i % 4 + 1, bytes_per_buf = i % 2 * 512,
             total_buffers = i * 64, total_bytes = i * 32768, buffers = i * 60,
             alloc_failures = i % 3 }
  end
  return t
end

local function udso_entries(n)
  local t = {}
  for i = 1, n do
    t[i] = { subtype = i % 2 == 0 and "udso" or "vaso", action = 1, ruleId = i,
             expiredUtcTime = 1700000000 + i, riskLevel = 2,
             data = format("10.%d.%d.%d", math.floor(i / 65536) % 256, math.floor(i / 256) % 256,
                           i % 256) }
  end
  return t
end

local function sessions(n)
  local tls12 = { tls12SecretMk = rep("\x5a", 48) }
  local tls13 = { tls13SecretChts = rep("\x11", 48), tls13SecretShts = rep("\x22", 48),
                  tls13SecretCts0 = rep("\x33", 48), tls13SecretSts0 = rep("\x44", 48) }
  local t = {}
  for i = 1, n do
    local v13 = i % 2 == 0
    t[i] = { major = 3, minor = v13 and 4 or 3, crandom = u32(i) .. rep("\xab", 28),
             libName = "openssl", libVer = "3.0.11", secret = v13 and tls13 or tls12 }
  end
  return t
end

local function ports(n)
  local t = {}
  for i = 1, n do t[i] = (i - 1) % 65536 end
  return t
end

-- ---- the calls ----

local h = assert(kyi.open())
sim.fast(true)

-- A runner calls f with the given arguments n times, in a Lua loop; with a set, one more
-- argument after them, the records of the set in turn.
local function runner(set, f, ...)
  local n = select("#", ...)
  local names = {}
  for i = 1, n do names[i] = "a" .. i end
  local head = table.concat(names, ", ")
  if set then names[n + 1] = "set[i % k + 1]" end
  local list = table.concat(names, ", ")
  local src = format("local set, f%s = ...\nlocal k = set and #set\n"
    .. "return function(n) for i = 1, n do f(%s) end end", n > 0 and ", " .. head or "", list)
  return assert(load(src))(set, f, ...)
end

-- One measured call. Its setup steers the engine and returns its variants (module,
-- plain, limit and, where there is one, peer), each {f, args...}; the lists they take are
-- made there, so that they are garbage once the call has been measured and every call is
-- measured with a small live heap (the collector's share of a call then stays the same
-- from run to run). count is the number of calls of the shorter counted loop; per, when
-- set, the number of list elements a call takes (its figures are then per element).
local LINK = "https://cfg.example.test/policy/42?tenant=7"
local m = getmetatable(h).__index

-- the variants of a call f of each implementation, with the same arguments
local function of(name, ...)
  return { module = { m[name], ... }, plain = { plain[name], ... }, limit = { limit[name], ... } }
end

local LOG_ENTRIES = log_entries(SET_SIZE, 26)
local URL_EVENTS = url_events(SET_SIZE, 2026)
local URL_EVENTS_V1 = url_events_v1(SET_SIZE, 1026)
local TELEMETRIES, TELEMETRIES_RECORDS = telemetries(TELEMETRY_SET_SIZE, 8192)

-- The engine hands out the records of set in turn, one per call (see bench.feed).
local function feed(call, set)
  sim.set(call, { record = set[1] })
  bench.feed(call, set)
end

-- A variant whose last argument goes through the records of set in turn, one per call.
local function cycling(f, set, ...)
  local v = { f, ... }
  v.cycle = set
  return v
end

local calls = {
  { key = "logparse", name = format("`logparse` (%d different entries)", SET_SIZE), count = 1000,
    set = LOG_ENTRIES,
    setup = function()
      return { module = cycling(m.logparse, LOG_ENTRIES, h), plain = cycling(plain.logparse, LOG_ENTRIES, h),
               limit = cycling(limit.logparse, LOG_ENTRIES, h), peer = cycling(peer.logparse, LOG_ENTRIES, h) }
    end },
  { key = "logparse_one", name = "`logparse` (one entry, over and over)", count = 1000,
    setup = function()
      local v = of("logparse", h, LOG_ENTRY)
      v.peer = { peer.logparse, h, LOG_ENTRY }
      return v
    end },
  { key = "get_log", name = "`get_log` + `logparse` (one entry)", count = 1000,
    setup = function()
      sim.set("kyi_get_log", { record = LOG_ENTRY, blocks = { BLOCK1, false, BLOCK3 }, data = LOG_DATA })
      local v = {}
      for name, lib in pairs({ module = m, plain = plain, limit = limit }) do
        v[name] = { function(x) return lib.logparse(x, (lib.get_log(x))) end, h }
      end
      v.peer = { function(x) return peer.logparse(x, (m.get_log(x))) end, h }
      return v
    end },
  { key = "event_get", name = format("`event_get` (version 2, %d different events)", SET_SIZE), count = 1000,
    set = URL_EVENTS, fed = true,
    setup = function()
      feed("kyi_ioctl", URL_EVENTS)
      local v = of("event_get", h)
      v.peer = cycling(peer.event, URL_EVENTS)
      return v
    end },
  { key = "event_get_one", name = "`event_get` (version 2, one event)", count = 1000,
    setup = function()
      sim.set("kyi_ioctl", { record = URL_EVENT })
      local v = of("event_get", h)
      v.peer = { peer.event, URL_EVENT }
      return v
    end },
  { key = "event_get1", name = format("`event_get` (version 1, %d different events)", SET_SIZE), count = 1000,
    set = URL_EVENTS_V1, fed = true,
    setup = function()
      feed("kyi_ioctl", URL_EVENTS_V1)
      return of("event_get", h, 1)
    end },
  { key = "event_get1_one", name = "`event_get` (version 1, one event)", count = 1000,
    setup = function()
      sim.set("kyi_ioctl", { record = URL_EVENT_V1 })
      return of("event_get", h, 1)
    end },
  { key = "wrs_rate", name = "`wrs_rate`", count = 1000,
    setup = function()
      sim.set("kyi_wrs_rate", {})
      return of("wrs_rate", h, 1001, 3, 1, 0, LINK)
    end },
  { key = "telemetry",
    name = format("`get_wrs_telemetric` (%d different 8 KiB buffers, %.1f records each)", TELEMETRY_SET_SIZE,
                  TELEMETRIES_RECORDS),
    count = 50, set = TELEMETRIES, fed = true,
    setup = function()
      feed("kyi_ioctl", TELEMETRIES)
      local v = of("get_wrs_telemetric", h)
      v.peer = cycling(function(buf) return peer.telemetry(buf, #buf) end, TELEMETRIES)
      return v
    end },
  { key = "telemetry_one", name = format("`get_wrs_telemetric` (one 8 KiB buffer, %d records)", TELEMETRY_RECORDS),
    count = 50,
    setup = function()
      sim.set("kyi_ioctl", { record = TELEMETRY, returned = #TELEMETRY })
      local v = of("get_wrs_telemetric", h)
      v.peer = { peer.telemetry, TELEMETRY, #TELEMETRY }
      return v
    end },
  { key = "get_metrics", name = "`get_metrics` (200 counters, 20 pools)", count = 50,
    setup = function()
      sim.set("kyi_ioctl", nil)
      sim.control("stats_counters", counters(200))
      sim.control("stats_pools", pools(20))
      return of("get_metrics", h)
    end,
    -- the header handed over holds the block's own address
    journal = function(j) j[1].header = j[1].header:sub(1, 40) end },
  { key = "ssl_master_secret", name = "`ssl_master_secret` (100 sessions)", count = 20,
    setup = function()
      sim.set("kyi_ssl_master_secret", {})
      return of("ssl_master_secret", h, sessions(100))
    end },
  { key = "set_udso", name = "`set_udso`, per entry (of 10,000)", count = 2, per = 10000,
    setup = function()
      sim.set("kyi_set_udso", {})
      return of("set_udso", h, { "ipv4" }, udso_entries(10000))
    end },
  { key = "ports", name = "`set_scan_limit_ports`, per port (of 65,536)", count = 2, per = 65536,
    setup = function()
      sim.set("kyi_set_scan_limit_ports", {})
      return of("set_scan_limit_ports", h, ports(65536), {}, { "clear" })
    end },
}

-- inet_ntop_ is called from C, in C loops; its reference is the C library's inet_ntop
-- (in the plain column).
bench.ntop_open(package.searchpath("kyi", package.cpath))
for _, f in ipairs({ 4, 6 }) do
  calls[#calls + 1] = { key = "ntop" .. f, name = format("`inet_ntop_` (IPv%d, from C)", f),
    count = 2000, loop = true,
    setup = function()
      return { module = { function(n) bench.ntop_loop("kyi", f, n) end },
               plain = { function(n) bench.ntop_loop("libc", f, n) end } }
    end }
end

local VARIANTS = { "module", "plain", "limit", "peer" }

-- The variants of call c, with the engine steered for it (and nothing fed unless it feeds).
local function prepare(c)
  bench.feed()
  return c.setup()
end

-- The runner of one variant of a call, or nil.
local function run_of(c, variants, v)
  local call_args = variants[v]
  if call_args == nil then return nil end
  if c.loop then return call_args[1] end
  return runner(call_args.cycle, table.unpack(call_args))
end

-- The list-taking calls at growing lengths, for the scaling table.
local SIZES = { 10, 1000, 100000, 1000000 }
local scaled = {
  { key = "set_udso", name = "`set_udso`", make = udso_entries,
    setup = function() sim.set("kyi_set_udso", {}) end,
    args = function(lib, list) return lib.set_udso, h, { "ipv4" }, list end },
  { key = "ssl_master_secret", name = "`ssl_master_secret`", make = sessions,
    setup = function() sim.set("kyi_ssl_master_secret", {}) end,
    args = function(lib, list) return lib.ssl_master_secret, h, list end },
  { key = "ports", name = "`set_scan_limit_ports`", make = ports,
    setup = function() sim.set("kyi_set_scan_limit_ports", {}) end,
    args = function(lib, list) return lib.set_scan_limit_ports, h, list, {}, { "clear" } end },
}
local SCALED_LIBS = { module = m, limit = limit }
-- calls per counted loop; 0: one call alone (its fixed costs are lost in its size)
local function scale_count(n) return n <= 10 and 50 or n <= 1000 and 5 or 0 end

-- ---- counting (under callgrind) ----

-- Full collections until the heap stops shrinking: objects with finalizers (kyi's record
-- guards) are freed in the cycle after the one that finalizes them, and Lua halves its
-- string table at most once per cycle after many strings have gone.
local function collect()
  local last
  for _ = 1, 40 do
    collectgarbage()
    local now = collectgarbage("count")
    if now == last then return end
    last = now
  end
end

-- Counted: calls with the collector stopped, then one full collection, which frees what
-- they left behind. Two loops of n and 2n calls, after a warm-up (strings interned,
-- tables grown, the C heap settled after what came before): their difference is n calls
-- and the freeing of their garbage, without any fixed cost of the loop, the markers or
-- the marking of the live heap (the same in both). This way a call pays for its garbage
-- and for nothing else, the same in every run. n = 0 counts one call alone, for calls
-- large enough to make the loop's costs vanish; a collection alone is then counted too,
-- to be taken off.
local function count_loop(label, run, n)
  collect()
  collectgarbage("stop")
  if n == 0 then
    bench.mark_start()
    run(1)
    collectgarbage()
    bench.mark(label .. "/once")
    bench.mark_start()
    collectgarbage()
    bench.mark(label .. "/gc")
  else
    run(math.min(n, 10))
    for k = 1, 2 do
      collect()
      bench.mark_start()
      run(n * k)
      collectgarbage()
      bench.mark(label .. "/" .. k)
    end
  end
  collectgarbage("restart")
end

if mode == "profile" then
  local key, variant = arg2, arg3 or "module"
  for _, c in ipairs(calls) do
    if c.key == key then
      local run = assert(run_of(c, prepare(c), variant), "no such variant: " .. variant)
      run(math.min(c.count, 10))
      collect()
      bench.mark_start()
      run(c.count * 5)
      bench.mark("profile")
      return
    end
  end
  error("no such call: " .. tostring(key))
end

if mode == "count" then
  assert(bench.on_valgrind(), "run.lua count runs under valgrind --tool=callgrind")
  if arg2 ~= "scale" then
    for _, c in ipairs(calls) do
      local variants = prepare(c)
      for _, v in ipairs(VARIANTS) do
        local run = run_of(c, variants, v)
        if run then count_loop(c.key .. "/" .. v, run, c.count) end
      end
    end
    return
  end
  -- each length right after the same call with one element (before the long list is
  -- made: a full collection with it alive costs minutes under callgrind)
  for _, s in ipairs(scaled) do
    if arg3 and s.key ~= arg3 then goto next_call end
    bench.feed()
    s.setup()
    for _, n in ipairs(SIZES) do
      for v, lib in pairs(SCALED_LIBS) do
        if v == (arg4 or v) then
          local one = runner(nil, s.args(lib, s.make(1)))
          count_loop(format("scale/%s/%s/%d/base", s.key, v, n), one, scale_count(1))
        end
      end
      local list = s.make(n)
      for v, lib in pairs(SCALED_LIBS) do
        if v == (arg4 or v) then
          count_loop(format("scale/%s/%s/%d", s.key, v, n), runner(nil, s.args(lib, list)), scale_count(n))
        end
      end
      list = nil
      collect()
    end
    ::next_call::
  end
  return
end

assert(mode == "report", "usage: run.lua count [scale] | run.lua report COUNTS")

-- ---- checks: the references and the peer give kyi's results ----

local function same(a, b, path)
  if type(a) ~= type(b) then return false, path end
  if type(a) ~= "table" then return a == b, path end
  for k, v in pairs(a) do
    local ok, where = same(v, b[k], path .. "." .. tostring(k))
    if not ok then return false, where end
  end
  for k in pairs(b) do
    if a[k] == nil then return false, path .. "." .. tostring(k) end
  end
  return true
end

-- The results of one call of a variant; with a set, that of its i-th record (fed to the
-- engine or handed in).
local function results(call_args, i)
  local args = table.pack(table.unpack(call_args, 2))
  if call_args.cycle then args[args.n + 1], args.n = call_args.cycle[i], args.n + 1 end
  return table.pack(call_args[1](table.unpack(args, 1, args.n)))
end

-- Results of the same call by every variant, for every record of its set; the records
-- handed to the engine, with the journal on, must be the same bytes too.
local function check(c)
  local variants = prepare(c)
  if c.loop then return end
  for i = 1, c.set and #c.set or 1 do
    if c.fed then bench.feed_at(i) end
    local want = results(variants.module, i)
    for _, v in ipairs({ "plain", "limit", "peer" }) do
      if variants[v] then
        if c.fed then bench.feed_at(i) end
        local got = results(variants[v], i)
        local ok, where = same(want, got, "")
        assert(ok, format("%s: the %s's result differs from kyi's at %s (record %d)", c.key, v, where, i))
      end
    end
  end
  local journals = {}
  for _, v in ipairs({ "module", "plain", "limit" }) do
    sim.fast(false)
    sim.clear_journal()
    results(variants[v], 1)
    journals[v] = sim.journal()
    if c.journal then c.journal(journals[v]) end
    sim.fast(true)
  end
  for _, v in ipairs({ "plain", "limit" }) do
    local ok, where = same(journals.module, journals[v], "")
    assert(ok, format("%s: the %s's engine calls differ from kyi's at %s", c.key, v, where))
  end
end

for _, c in ipairs(calls) do check(c) end
bench.feed()
-- the IPv6 texts of the pure Lua decoder and of the references, for the forms inet_ntop knows
for _, a in ipairs({ "20010db8000000000000000000000001", "fe800000000000000000000000000000",
                     "00000000000000000000ffffc0a80001", "00000000000000000000000001020304",
                     "00000000000000000000000000000000", "20010db8000000010000000000000001",
                     "20010000000100000000000100010001", "20010db8000100010001000100000001" }) do
  local event = url_event(hex(a))
  sim.set("kyi_ioctl", { record = event })
  local want = m.event_get(h)
  for name, got in pairs({ peer = peer.event(event), plain = plain.event_get(h), limit = limit.event_get(h) }) do
    assert(same(want, got, ""), format("%s's IPv6 text %s, kyi's %s", name, got.ip, want.ip))
  end
end
local ntop_mismatch = bench.ntop_check()
assert(ntop_mismatch == nil, ntop_mismatch)

-- ---- counts ----

local counts, seeds = {}, {}
for line in io.lines(arg2) do   -- the counts file
  local seed, label, ir = line:match("^(%S+)\t(%S+)\t(%d+)$")
  if seed then
    if not counts[seed] then counts[seed] = {}; seeds[#seeds + 1] = seed end
    counts[seed][label] = tonumber(ir)
  end
end

-- instructions per call under a seed: the difference of the two counted loops, per call
local function ir(label, n, seed)
  local c = counts[seed or seeds[1]]
  if n == 0 then
    local once, gc = c[label .. "/once"], c[label .. "/gc"]
    assert(once and gc, "no instruction count for " .. label)
    return once - gc
  end
  local a, b = c[label .. "/1"], c[label .. "/2"]
  assert(a and b, "no instruction count for " .. label .. " (run the count pass)")
  return (b - a) / n
end

-- ---- wall time ----

local REPS = 15

local function median(t)
  table.sort(t)
  return t[math.floor((#t + 1) / 2)]
end

-- Calls per timed run: enough for about 3 ms of the first variant.
local function calibrate(run)
  local n = 1
  while true do
    collect()
    local t0 = bench.now()
    run(n)
    local dt = bench.now() - t0
    if dt >= 0.003 or n >= 1e7 then return n end
    n = dt > 0.0003 and math.ceil(n * 0.003 / dt) or n * 10
  end
end

-- Median seconds per call of each run, the runs interleaved so that a noisy moment
-- hits them alike.
local function wall(runs)
  local n = calibrate(runs[1])
  local times = {}
  for i = 1, #runs do times[i] = {} end
  for r = 1, REPS do
    for i, run in ipairs(runs) do
      collect()
      local t0 = bench.now()
      run(n)
      times[i][r] = (bench.now() - t0) / n
    end
  end
  for i = 1, #runs do times[i] = median(times[i]) end
  return times
end

-- ---- the tables ----

local function fmt_count(x)
  local s = format(x < 1000 and x % 1 ~= 0 and "%.1f" or "%.0f", x)
  local int, frac = s:match("^(%d+)(.*)$")
  local out = int:reverse():gsub("(%d%d%d)", "%1,"):reverse()
  return (out:gsub("^,", "")) .. frac
end

local function fmt_time(sec)
  local ns = sec * 1e9
  if ns >= 1e6 then return format("%.2f ms", ns / 1e6) end
  if ns >= 1e4 then return format("%.1f µs", ns / 1e3) end
  if ns >= 100 then return format("%.0f ns", ns) end
  return format("%.1f ns", ns)
end

local function machine()
  local model = "unknown CPU"
  for line in io.lines("/proc/cpuinfo") do
    local v = line:match("^model name%s*:%s*(.-)%s*$")
    if v then model = v break end
  end
  local p = io.popen("nproc")
  local nproc = p:read("*l")
  p:close()
  return format("%s, nproc %s", model, nproc)
end

local function cell(x, fmtx) return x and format(fmtx or "%.2f", x) or "—" end

print(format("Measured %s on %s; Lua %s, kyi against the simulated engine in fast canned mode.",
  os.date("!%Y-%m-%d %H:%M UTC"), machine(), _VERSION:match("%d.%d")))
print()
print("Instructions are callgrind's, per call (per element for the list rows), the freeing of")
print("the call's garbage included, under the first of " .. #seeds .. " fixed string-hash seeds; wall time")
print("is the median of " .. REPS .. " interleaved timed runs, on a machine shared with other work, so it")
print("moves by several per cent from run to run. kyi ÷ plain C and kyi ÷ limit are kyi's cost")
print("over that of the reference (below 1: kyi does less); pure Lua ÷ kyi is how many times")
print("kyi's cost the pure Lua decoder spends. For inet_ntop_ the plain C column is the C")
print("library's inet_ntop.")
print()
print("| Call | Instructions | kyi ÷ plain C | kyi ÷ limit | Pure Lua ÷ kyi | Wall time | kyi ÷ plain C | kyi ÷ limit | Pure Lua ÷ kyi |")
print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
local figures = {}
for _, c in ipairs(calls) do
  local variants = prepare(c)
  local runs, have = {}, {}
  for _, v in ipairs(VARIANTS) do
    local run = run_of(c, variants, v)
    if run then runs[#runs + 1] = run; have[v] = #runs end
  end
  variants = nil
  local t = wall(runs)
  runs = nil
  local per = c.per or 1
  local i, w = {}, {}
  for v, k in pairs(have) do
    i[v] = ir(c.key .. "/" .. v, c.count) / per
    w[v] = t[k] / per
  end
  local f = { plain = i.plain and i.module / i.plain, limit = i.limit and i.module / i.limit,
              peer = i.peer and i.peer / i.module,
              wplain = w.plain and w.module / w.plain, wlimit = w.limit and w.module / w.limit,
              wpeer = w.peer and w.peer / w.module, spread = {} }
  if i.limit then
    for _, seed in ipairs(seeds) do
      f.spread[#f.spread + 1] = { ir(c.key .. "/module", c.count, seed) / ir(c.key .. "/limit", c.count, seed),
                                  ir(c.key .. "/module", c.count, seed) / ir(c.key .. "/plain", c.count, seed) }
    end
  end
  figures[c.key] = f
  print("| " .. table.concat({ c.name, fmt_count(i.module), cell(f.plain), cell(f.limit), cell(f.peer),
    fmt_time(w.module), cell(f.wplain), cell(f.wlimit), cell(f.wpeer) }, " | ") .. " |")
end

local function verdict(ok) return ok and "met" or "**missed**" end
local names = {}
for _, c in ipairs(calls) do names[c.key] = c.name end
print()
print("Targets (instructions against the limit, in the same run; wall time against plain C):")
for _, key in ipairs({ "logparse", "event_get", "event_get1", "wrs_rate", "telemetry", "get_metrics",
                       "set_udso", "ports" }) do
  local f = figures[key]
  local most = (key == "set_udso" or key == "ports") and 1.2 or 1.15
  print(format("- %s: %.2f times the limit (at most %.2f), %s; %.2f times plain C in wall time (at most 1), %s.",
    names[key], f.limit, most, verdict(f.limit <= most), f.wplain, verdict(f.wplain <= 1)))
end
for _, key in ipairs({ "ntop4", "ntop6" }) do
  local f = figures[key]
  print(format("- %s at least as fast as the C library's inet_ntop, with identical text: %.2f of its "
    .. "instructions (wall %.2f), %s.", names[key], f.plain, f.wplain, verdict(f.plain <= 1 and f.wplain <= 1)))
end
print()
print("Checked before measuring: the plain C reference, the limit and the pure Lua decoders give")
print("kyi's results, both references hand the engine the same bytes as kyi (journal on), and")
print("inet_ntop_ writes inet_ntop's text.")
print()
print(format("Spread over %d fixed string-hash seeds (%s): kyi ÷ limit and kyi ÷ plain C in instructions,",
  #seeds, table.concat(seeds, ", ")))
print("lowest to highest.")
print()
print("| Call | kyi ÷ limit | kyi ÷ plain C |")
print("|---|--:|--:|")
for _, c in ipairs(calls) do
  local sp = figures[c.key].spread
  if #sp > 0 then
    local lo1, hi1, lo2, hi2 = math.huge, 0, math.huge, 0
    for _, x in ipairs(sp) do
      lo1, hi1 = math.min(lo1, x[1]), math.max(hi1, x[1])
      lo2, hi2 = math.min(lo2, x[2]), math.max(hi2, x[2])
    end
    print(format("| %s | %.2f – %.2f | %.2f – %.2f |", c.name, lo1, hi1, lo2, hi2))
  end
end
print()
print("The list-taking calls by list length: cost per element beyond the same call with one")
print("element, kyi's in instructions and as a ratio to the limit's, and the most Lua stack slots")
print("kyi's frame held at any allocation of the Lua state or engine call made while it ran.")
print()
print("| Call | Elements | Instructions per element | kyi ÷ limit | Peak Lua stack depth |")
print("|---|--:|--:|--:|--:|")
for _, s in ipairs(scaled) do
  bench.feed()
  s.setup()
  for _, n in ipairs(SIZES) do
    local list = s.make(n)
    local per = {}
    for v in pairs(SCALED_LIBS) do
      local label = format("scale/%s/%s/%d", s.key, v, n)
      per[v] = (ir(label, scale_count(n)) - ir(label .. "/base", scale_count(1))) / (n - 1)
    end
    print(format("| %s | %s | %.1f | %.2f | %d |", s.name, fmt_count(n), per.module,
      per.module / per.limit, bench.depth(s.args(m, list))))
    list = nil
    collect()
  end
end
