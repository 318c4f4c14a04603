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
--   lua5.2 bench/run.lua report COUNTS PERTURBED LIBC LIBC_PERTURBED   the same, and
--                                       a table of the first seed's kyi ÷ limit with
--                                       unmeasured code changed (KYI_BENCH_PERTURB) and
--                                       with the C library's allocator (KYI_BENCH_ALLOC)
--   lua5.2 bench/run.lua profile KEY VARIANT   under callgrind: one loop of one call
--                                       (KEY as in the calls below, VARIANT module, plain,
--                                       limit or peer) between markers, for callgrind_annotate
--
-- Every kyi call runs against the simulated engine in fast canned mode: no journal, the
-- standing answer of each engine call handed back on every call, or, for the rows with
-- different records, the next record of a set (bench.feed). Each call is measured beside
-- its references, made the same way: a local function called in a Lua for loop with the
-- same arguments.
local mode, arg2, arg3, arg4, arg5 = ...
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
local H = require "harness"
local runner, collect, count_loop, same, run_of = H.runner, H.collect, H.count_loop, H.same, H.run_of
local cycling, results = H.cycling, H.results
local fmt_count, fmt_time, machine, cell = H.fmt_count, H.fmt_time, H.machine, H.cell

-- KYI_BENCH_PERTURB=N changes only what is never measured: N blocks of assorted sizes are
-- allocated and freed, and a helper nobody calls is compiled, before anything is measured.
-- The instruction ratios must not move: scripts/bench.sh counts once with it set, and
-- docs/benchmarks.md shows the ratios beside those of the plain run.
local perturb = tonumber(os.getenv("KYI_BENCH_PERTURB") or "")
if perturb then
  local junk = {}
  for i = 1, perturb do junk[i] = string.rep("x", i * 37 % 1500) .. i end
  for i = 1, perturb, 3 do junk[i] = nil end
  _G.unused_helper = assert(load("return function(t) local s = 0 for _, v in ipairs(t) do s = s + #v end return s end"))()
  junk = nil
end

local rep, format = string.rep, string.format

local R = require "records"
local u32, hex, url_event = R.u32, R.hex, R.url_event
local BLOCK1, BLOCK3, LOG_DATA, LOG_ENTRY = R.BLOCK1, R.BLOCK3, R.LOG_DATA, R.LOG_ENTRY
local URL_EVENT, URL_EVENT_V1, TELEMETRY, TELEMETRY_RECORDS = R.URL_EVENT, R.URL_EVENT_V1, R.TELEMETRY,
  R.TELEMETRY_RECORDS
local SET_SIZE, TELEMETRY_SET_SIZE = R.SET_SIZE, R.TELEMETRY_SET_SIZE
local LOG_ENTRIES, URL_EVENTS, URL_EVENTS_V1 = R.LOG_ENTRIES, R.URL_EVENTS, R.URL_EVENTS_V1
local TELEMETRIES, TELEMETRIES_RECORDS = R.TELEMETRIES, R.TELEMETRIES_RECORDS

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
local function feed(call, set) H.feed(sim, call, set) end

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

-- Results of the same call by every variant, for every record of its set; the records
-- handed to the engine, with the journal on, must be the same bytes too.
local function check(c)
  local variants = prepare(c)
  if c.loop then return end
  H.check_results(c, variants, { "plain", "limit", "peer" })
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

local ir, seeds = H.read_counts(arg2)

-- ---- the tables ----

local REPS, wall = H.REPS, H.wall

print(format("Measured %s on %s; Lua %s, kyi against the simulated engine in fast canned mode.",
  os.date("!%Y-%m-%d %H:%M UTC"), machine(), _VERSION:match("%d.%d")))
print()
print("Instructions are callgrind's, per call (per element for the list rows), the freeing of")
print("the call's garbage included, under the first of " .. #seeds .. " fixed string-hash seeds, with the")
print("Lua state's memory from the benchmark's fixed allocator; wall time is the median of " .. REPS)
print("interleaved timed runs, on a machine shared with other work, so it moves by several per")
print("cent from run to run. kyi ÷ plain C and kyi ÷ limit are kyi's cost over that of the")
print("reference (below 1: kyi does less); pure Lua ÷ kyi is how many times kyi's cost the pure")
print("Lua decoder spends. For inet_ntop_ the plain C column is the C library's inet_ntop. Rows")
print("with different records go through a fixed seeded set, one record per call; the")
print("one-record rows hand over the same record on every call.")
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

local TARGET = 1.10
local function verdict(ok) return ok and "met" or "**missed**" end
local names = {}
for _, c in ipairs(calls) do names[c.key] = c.name end
print()
print(format("Targets: every call at most %.2f times the limit in instructions (same run), and no", TARGET))
print("slower than plain C in wall time. Where one is missed, `bash scripts/bench.sh profile KEY`")
print("against `profile KEY limit` shows where kyi's remaining work goes.")
print()
for _, c in ipairs(calls) do
  local f = figures[c.key]
  if f.limit then
    print(format("- %s (%s): %.2f times the limit, %s; %.2f times plain C in wall time, %s.",
      c.name, c.key, f.limit, verdict(f.limit <= TARGET), f.wplain, verdict(f.wplain <= 1)))
  end
end
for _, key in ipairs({ "ntop4", "ntop6" }) do
  local f = figures[key]
  print(format("- %s at least as fast as the C library's inet_ntop, with identical text: %.2f of its "
    .. "instructions (wall %.2f), %s.", names[key], f.plain, f.wplain, verdict(f.plain <= 1 and f.wplain <= 1)))
end
print()
print("Checked before measuring: the plain C reference, the limit and the pure Lua decoders give")
print("kyi's results for every record of every set, both references hand the engine the same")
print("bytes as kyi (journal on), and inet_ntop_ writes inet_ntop's text.")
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
-- The same counts with unmeasured code changed, and with the C library's allocator.
if arg3 then
  local variants = {
    { "fixed allocator", ir },
    { "fixed, driver changed", (H.read_counts(arg3)) },
    { "C library's", (H.read_counts(arg4)) },
    { "C library's, driver changed", (H.read_counts(arg5)) },
  }
  print("kyi ÷ limit in instructions when only unmeasured code changes (KYI_BENCH_PERTURB: blocks of")
  print("assorted sizes allocated and freed and a helper compiled before anything is measured),")
  print("with the Lua state on the benchmark's fixed allocator and on the C library's; first seed.")
  print()
  local head = {}
  for i, v in ipairs(variants) do head[i] = v[1] end
  print("| Call | " .. table.concat(head, " | ") .. " |")
  print("|---|" .. string.rep("--:|", #variants))
  for _, c in ipairs(calls) do
    if figures[c.key].limit then
      local row = { c.name }
      for _, v in ipairs(variants) do
        row[#row + 1] = format("%.3f", v[2](c.key .. "/module", c.count) / v[2](c.key .. "/limit", c.count))
      end
      print("| " .. table.concat(row, " | ") .. " |")
    end
  end
  print()
end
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
