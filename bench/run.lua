-- The benchmark driver; scripts/bench.sh runs it twice:
--
--   lua5.2 bench/run.lua count          under callgrind: runs every measured loop at two
--                                       lengths between callgrind markers
--   lua5.2 bench/run.lua report COUNTS  natively: checks that floor and peer give kyi's
--                                       results, times every loop, measures the Lua stack
--                                       depth, and prints the tables with the
--                                       instruction counts of COUNTS ("label<TAB>Ir" lines)
--   lua5.2 bench/run.lua profile KEY VARIANT   under callgrind: one loop of one call
--                                       (KEY as in the calls below, VARIANT module, floor
--                                       or peer) between markers, for callgrind_annotate
--
-- Every kyi call runs against the simulated engine in fast canned mode: no journal, the
-- standing answer of each engine call handed back on every call. Each call is measured
-- beside its baselines, made the same way: a local function called in a Lua for loop
-- with the same arguments.
local mode, arg2, arg3 = ...
local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
package.path = here .. "/?.lua;" .. package.path

local kyi = require "kyi"
local sim = require "kyisim"
local floor = require "kyifloor"
local bench = require "kyibench"
local peer = require "peer"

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

-- Telemetry records filling the whole 8 KiB buffer.
local function telemetry()
  local methods = { 2, 12, 6, 10, 17, 2, 21 }
  local recs, size, i = {}, 0, 0
  while true do
    i = i + 1
    local uri = format("/assets/%d/app.bundle.js?v=%d", i, i * 7)
    local domain = format("cdn%d.example.net", i % 5)
    local texts = uri .. "\0" .. domain .. "\0"
    local n = 72 + #texts
    n = n + (4 - n % 4) % 4
    if size + n + 120 > 8192 then n = 8192 - size end   -- the last record takes the rest
    local blocked = i % 3 == 0 and 0x20 or 0
    local request = methods[i % #methods + 1] + blocked + (blocked ~= 0 and 403 or 200) * 64
    local r = record(72, {
      { 4, u32(n - 8) }, { 8, u32(#uri) }, { 12, u32(#domain) }, { 16, u32(3000 + i) },
      { 24, u64(1700000000000 + i * 1000) }, { 64, u16(request) },
    }) .. texts
    recs[#recs + 1] = r .. rep("\0", n - #r)
    size = size + n
    if size == 8192 then break end
  end
  return table.concat(recs), #recs
end
local TELEMETRY, TELEMETRY_RECORDS = telemetry()
assert(#TELEMETRY == 8192)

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

-- A runner calls f with the given arguments n times, in a Lua loop.
local function runner(f, ...)
  local n = select("#", ...)
  local names = {}
  for i = 1, n do names[i] = "a" .. i end
  local list = table.concat(names, ", ")
  local src = n == 0 and "local f = ...\nreturn function(n) for _ = 1, n do f() end end"
    or format("local f, %s = ...\nreturn function(n) for _ = 1, n do f(%s) end end", list, list)
  return assert(load(src))(f, ...)
end

-- One measured call. Its setup steers the engine and returns its variants (module,
-- floor and, where there is one, peer), each {f, args...}; the lists they take are made
-- there, so that they are garbage once the call has been measured and every call is
-- measured with a small live heap (the collector's share of a call then stays the same
-- from run to run). count is the number of calls of the shorter counted loop.
local LINK = "https://cfg.example.test/policy/42?tenant=7"
local m = getmetatable(h).__index

local calls = {
  { key = "logparse", name = "`logparse`", count = 1000,
    setup = function()
      return { module = { m.logparse, h, LOG_ENTRY }, floor = { floor.logparse, h, LOG_ENTRY },
               peer = { peer.logparse, h, LOG_ENTRY } }
    end },
  { key = "get_log", name = "`get_log` + `logparse`", count = 1000,
    setup = function()
      sim.set("kyi_get_log", { record = LOG_ENTRY, blocks = { BLOCK1, false, BLOCK3 }, data = LOG_DATA })
      return { module = { function(x) return m.logparse(x, (m.get_log(x))) end, h },
               floor = { function(x) return floor.logparse(x, (floor.get_log(x))) end, h },
               peer = { function(x) return peer.logparse(x, (m.get_log(x))) end, h } }
    end },
  { key = "event_get", name = "`event_get` (version 2)", count = 1000,
    setup = function()
      sim.set("kyi_ioctl", { record = URL_EVENT })
      return { module = { m.event_get, h }, floor = { floor.event_get, h },
               peer = { peer.event, URL_EVENT } }
    end },
  { key = "wrs_rate", name = "`wrs_rate`", count = 1000,
    setup = function()
      sim.set("kyi_wrs_rate", {})
      return { module = { m.wrs_rate, h, 1001, 3, 1, 0, LINK },
               floor = { floor.wrs_rate, h, 1001, 3, 1, 0, LINK } }
    end },
  { key = "telemetry", name = format("`get_wrs_telemetric` (8 KiB, %d records)", TELEMETRY_RECORDS),
    count = 50,
    setup = function()
      sim.set("kyi_ioctl", { record = TELEMETRY, returned = #TELEMETRY })
      return { module = { m.get_wrs_telemetric, h }, floor = { floor.get_wrs_telemetric, h },
               peer = { peer.telemetry, TELEMETRY, #TELEMETRY } }
    end },
  { key = "get_metrics", name = "`get_metrics` (200 counters, 20 pools)", count = 50,
    setup = function()
      sim.set("kyi_ioctl", nil)
      sim.control("stats_counters", counters(200))
      sim.control("stats_pools", pools(20))
      return { module = { m.get_metrics, h }, floor = { floor.get_metrics, h } }
    end,
    -- the header handed over holds the block's own address
    journal = function(j) j[1].header = j[1].header:sub(1, 40) end },
  { key = "set_udso", name = "`set_udso` (10,000 entries)", count = 2,
    setup = function()
      sim.set("kyi_set_udso", {})
      local list = udso_entries(10000)
      return { module = { m.set_udso, h, { "ipv4" }, list },
               floor = { floor.set_udso, h, { "ipv4" }, list } }
    end },
  { key = "ssl_master_secret", name = "`ssl_master_secret` (100 sessions)", count = 20,
    setup = function()
      sim.set("kyi_ssl_master_secret", {})
      local list = sessions(100)
      return { module = { m.ssl_master_secret, h, list }, floor = { floor.ssl_master_secret, h, list } }
    end },
  { key = "ports", name = "`set_scan_limit_ports` (65,536 ports)", count = 2,
    setup = function()
      sim.set("kyi_set_scan_limit_ports", {})
      local list = ports(65536)
      return { module = { m.set_scan_limit_ports, h, list, {}, { "clear" } },
               floor = { floor.set_scan_limit_ports, h, list, {}, { "clear" } } }
    end },
}

-- inet_ntop_ is called from C, in C loops; its baseline is the C library's inet_ntop.
bench.ntop_open(package.searchpath("kyi", package.cpath))
for _, f in ipairs({ 4, 6 }) do
  calls[#calls + 1] = { key = "ntop" .. f, name = format("`inet_ntop_` (IPv%d, from C)", f),
    count = 2000, loop = true,
    setup = function()
      return { module = { function(n) bench.ntop_loop("kyi", f, n) end },
               floor = { function(n) bench.ntop_loop("libc", f, n) end } }
    end }
end

local VARIANTS = { "module", "floor", "peer" }

-- The runner of one variant of a call, or nil.
local function run_of(c, variants, v)
  local call_args = variants[v]
  if call_args == nil then return nil end
  if c.loop then return call_args[1] end
  return runner(table.unpack(call_args))
end

-- The list-taking calls at growing lengths, for the scaling table.
local SIZES = { 10, 1000, 100000 }
local scaled = {
  { key = "set_udso", name = "`set_udso`", make = udso_entries,
    setup = function() sim.set("kyi_set_udso", {}) end,
    args = function(list) return m.set_udso, h, { "ipv4" }, list end },
  { key = "ssl_master_secret", name = "`ssl_master_secret`", make = sessions,
    setup = function() sim.set("kyi_ssl_master_secret", {}) end,
    args = function(list) return m.ssl_master_secret, h, list end },
  { key = "ports", name = "`set_scan_limit_ports`", make = ports,
    setup = function() sim.set("kyi_set_scan_limit_ports", {}) end,
    args = function(list) return m.set_scan_limit_ports, h, list, {}, { "clear" } end },
}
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
      local run = assert(run_of(c, c.setup(), variant), "no such variant: " .. variant)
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
  for _, c in ipairs(calls) do
    local variants = c.setup()
    for _, v in ipairs(VARIANTS) do
      local run = run_of(c, variants, v)
      if run then count_loop(c.key .. "/" .. v, run, c.count) end
    end
  end
  -- each length right after the same call with one element, in the same state of the heap
  for _, s in ipairs(scaled) do
    s.setup()
    local one = runner(s.args(s.make(1)))
    for _, n in ipairs(SIZES) do
      local run = runner(s.args(s.make(n)))
      count_loop(format("scale/%s/%d/base", s.key, n), one, scale_count(1))
      count_loop(format("scale/%s/%d", s.key, n), run, scale_count(n))
    end
  end
  return
end

assert(mode == "report", "usage: run.lua count | run.lua report COUNTS")

-- ---- checks: floor and peer give kyi's results ----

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

local function results(call_args) return table.pack(call_args[1](table.unpack(call_args, 2))) end

-- Results of the same call by every variant; the records handed to the engine, with the
-- journal on, must be the same bytes too.
local function check(c)
  local variants = c.setup()
  if c.loop then return end
  local want = results(variants.module)
  for _, v in ipairs({ "floor", "peer" }) do
    if variants[v] then
      local got = results(variants[v])
      local ok, where = same(want, got, "")
      assert(ok, format("%s: the %s's result differs from kyi's at %s", c.key, v, where))
    end
  end
  if variants.floor then
    local journals = {}
    for _, v in ipairs({ "module", "floor" }) do
      sim.fast(false)
      sim.clear_journal()
      results(variants[v])
      journals[v] = sim.journal()
      if c.journal then c.journal(journals[v]) end
      sim.fast(true)
    end
    local ok, where = same(journals.module, journals.floor, "")
    assert(ok, format("%s: the floor's engine calls differ from kyi's at %s", c.key, where))
  end
end

for _, c in ipairs(calls) do check(c) end
-- the pure Lua decoder's IPv6 text, for the forms inet_ntop knows
for _, a in ipairs({ "20010db8000000000000000000000001", "fe800000000000000000000000000000",
                     "00000000000000000000ffffc0a80001", "00000000000000000000000001020304",
                     "00000000000000000000000000000000", "20010db8000000010000000000000001",
                     "20010000000100000000000100010001", "20010db8000100010001000100000001" }) do
  local event = url_event(hex(a))
  sim.set("kyi_ioctl", { record = event })
  local want, got = m.event_get(h), peer.event(event)
  assert(same(want, got, ""), format("pure Lua IPv6 text %s, kyi's %s", got.ip, want.ip))
end
local ntop_mismatch = bench.ntop_check()
assert(ntop_mismatch == nil, ntop_mismatch)

-- ---- counts ----

local counts = {}
for line in io.lines(arg2) do   -- the counts file
  local label, ir = line:match("^(%S+)\t(%d+)$")
  if label then counts[label] = tonumber(ir) end
end

-- instructions per call: the difference of the two counted loops, per call
local function ir(label, n)
  if n == 0 then
    local once, gc = counts[label .. "/once"], counts[label .. "/gc"]
    assert(once and gc, "no instruction count for " .. label)
    return once - gc
  end
  local a, b = counts[label .. "/1"], counts[label .. "/2"]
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
  local s = format("%.0f", x)
  local out = s:reverse():gsub("(%d%d%d)", "%1,"):reverse()
  return (out:gsub("^,", ""))
end

local function fmt_time(sec)
  local ns = sec * 1e9
  if ns >= 1e6 then return format("%.2f ms", ns / 1e6) end
  if ns >= 1e4 then return format("%.1f µs", ns / 1e3) end
  return format("%.0f ns", ns)
end

local function ratio(a, b) return format("%.2f", a / b) end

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

print(format("Measured %s on %s; Lua %s, kyi against the simulated engine in fast canned mode.",
  os.date("!%Y-%m-%d %H:%M UTC"), machine(), _VERSION:match("%d.%d")))
print()
print("Instructions are callgrind's, per call, the freeing of the call's garbage included; wall")
print("time is the median of " .. REPS .. " timed runs. kyi ÷ floor below 1 is kyi doing less than the")
print("plain C decoder; pure Lua ÷ kyi is how many times kyi's cost the pure Lua decoder spends")
print("(in brackets the same for the floor), and the lead kept is kyi's lead over pure Lua as a")
print("share of the floor's (instructions / wall time).")
print()
print("| Call | Instructions per call | kyi ÷ floor | Pure Lua ÷ kyi (floor) | Lead kept | Wall time per call | kyi ÷ floor | Pure Lua ÷ kyi (floor) |")
print("|---|--:|--:|--:|--:|--:|--:|--:|")
local figures = {}
for _, c in ipairs(calls) do
  local variants = c.setup()
  local runs, have = {}, {}
  for _, v in ipairs(VARIANTS) do
    local run = run_of(c, variants, v)
    if run then runs[#runs + 1] = run; have[v] = #runs end
  end
  variants = nil
  local t = wall(runs)
  runs = nil
  local i = {}
  for v in pairs(have) do i[v] = ir(c.key .. "/" .. v, c.count) end
  local f = { ir = i.module / i.floor, wall = t[have.module] / t[have.floor] }
  figures[c.key] = f
  local cells = { c.name, fmt_count(i.module), format("%.2f", f.ir) }
  if have.peer then
    local tp, tm, tf = t[have.peer], t[have.module], t[have.floor]
    f.kept_ir = (i.peer / i.module) / (i.peer / i.floor)
    f.kept_wall = (tp / tm) / (tp / tf)
    cells[#cells + 1] = format("%.2f (%.2f)", i.peer / i.module, i.peer / i.floor)
    cells[#cells + 1] = format("%.0f %% / %.0f %%", 100 * f.kept_ir, 100 * f.kept_wall)
    cells[#cells + 1] = fmt_time(tm)
    cells[#cells + 1] = format("%.2f", f.wall)
    cells[#cells + 1] = format("%.2f (%.2f)", tp / tm, tp / tf)
  else
    cells[#cells + 1] = "—"
    cells[#cells + 1] = "—"
    cells[#cells + 1] = fmt_time(t[have.module])
    cells[#cells + 1] = format("%.2f", f.wall)
    cells[#cells + 1] = "—"
  end
  print("| " .. table.concat(cells, " | ") .. " |")
end

local function verdict(ok) return ok and "met" or "**missed**" end
local names = {}
for _, c in ipairs(calls) do names[c.key] = c.name end
print()
print("Targets:")
for _, key in ipairs({ "logparse", "event_get", "wrs_rate" }) do
  local f = figures[key]
  print(format("- %s at most 1.2 times the floor's instructions: %.2f (wall %.2f), %s.",
    names[key], f.ir, f.wall, verdict(f.ir <= 1.2)))
end
for _, key in ipairs({ "logparse", "get_log", "event_get", "telemetry" }) do
  local f = figures[key]
  print(format("- %s keeps at least 90 %% of the floor's lead over pure Lua: %.0f %% (wall %.0f %%), %s.",
    names[key], 100 * f.kept_ir, 100 * f.kept_wall, verdict(f.kept_ir >= 0.9)))
end
for _, key in ipairs({ "ntop4", "ntop6" }) do
  local f = figures[key]
  print(format("- %s at least as fast as the C library's inet_ntop, with identical text: %.2f of its "
    .. "instructions (wall %.2f), the same text for every address, %s.", names[key], f.ir, f.wall,
    verdict(f.ir <= 1 and f.wall <= 1)))
end
print()
print("Checked before measuring: the floor and the pure Lua decoders give kyi's results, the floor")
print("hands the engine the same bytes as kyi (journal on), and inet_ntop_ writes inet_ntop's text.")
print()
print("The list-taking calls by list length: cost per element beyond the same call with one")
print("element (instructions and wall time, as above), and the most Lua stack slots the call's")
print("frame held at any allocation of the Lua state or engine call made while it ran.")
print()
print("| Call | Elements | Instructions per element | Wall time per element | Peak Lua stack depth |")
print("|---|--:|--:|--:|--:|")
for _, s in ipairs(scaled) do
  s.setup()
  local one = runner(s.args(s.make(1)))
  for _, n in ipairs(SIZES) do
    local list = s.make(n)
    local t = wall({ runner(s.args(list)), one })
    local label = format("scale/%s/%d", s.key, n)
    local per = (ir(label, scale_count(n)) - ir(label .. "/base", scale_count(1))) / (n - 1)
    print(format("| %s | %s | %.1f | %s | %d |", s.name, fmt_count(n), per,
      fmt_time((t[1] - t[2]) / (n - 1)), bench.depth(s.args(list))))
    list = nil
    collect()
  end
end
