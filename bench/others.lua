-- The benchmark on the Luas other than 5.2 (scripts/bench.sh runs it with the kyi.so built
-- for each): kyi's decoders against the pure Lua decoders (bench/peer.lua) and, on
-- LuaJIT, against a decoder written with the ffi library (bench/peer_ffi.lua), on the same
-- records as bench/run.lua, the sets of different records and the one-record rows.
--
--   LUA bench/others.lua count          under callgrind: every loop between markers
--   LUA bench/others.lua report [COUNTS]   natively: checks that every decoder gives kyi's
--                                       results, times the loops and prints this Lua's
--                                       table (with COUNTS, kyi's instructions too)
--
-- KYI_BENCH_JIT=off turns LuaJIT's compiler off before anything runs. LuaJIT keeps its own
-- allocator (its state's memory cannot be handed to another); the other Luas get the
-- benchmark's fixed allocator, as on 5.2.
local mode, counts_path = ...
local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
package.path = here .. "/?.lua;" .. package.path

local bench = require "kyibench"
if jit then
  if os.getenv("KYI_BENCH_JIT") == "off" then jit.off() end
else
  bench.fix_allocator()
end

local kyi = require "kyi"
local sim = require "kyisim"
local peer = require "peer"
local peer_ffi = jit and require "peer_ffi"
local H = require "harness"
local R = require "records"
local format = string.format

local h = assert(kyi.open())
sim.fast(true)
local m = getmetatable(h).__index

local VARIANTS = { "module", "peer", "ffi" }

-- The decoder rows; each setup steers the engine and returns the variants.
local function decoders(lib, ...)
  return lib and H.cycling(lib, ...)
end
local function telemetry_of(lib)
  return lib and function(buf) return lib.telemetry(buf, #buf) end
end
local calls = {
  { key = "logparse", name = format("`logparse` (%d different entries)", R.SET_SIZE), count = 1000,
    set = R.LOG_ENTRIES,
    setup = function()
      return { module = H.cycling(m.logparse, R.LOG_ENTRIES, h), peer = H.cycling(peer.logparse, R.LOG_ENTRIES, h),
               ffi = peer_ffi and H.cycling(peer_ffi.logparse, R.LOG_ENTRIES, h) }
    end },
  { key = "logparse_one", name = "`logparse` (one entry)", count = 1000,
    setup = function()
      return { module = { m.logparse, h, R.LOG_ENTRY }, peer = { peer.logparse, h, R.LOG_ENTRY },
               ffi = peer_ffi and { peer_ffi.logparse, h, R.LOG_ENTRY } }
    end },
  { key = "event_get", name = format("`event_get` (version 2, %d different events)", R.SET_SIZE),
    count = 1000, set = R.URL_EVENTS, fed = true,
    setup = function()
      H.feed(sim, "kyi_ioctl", R.URL_EVENTS)
      return { module = { m.event_get, h }, peer = H.cycling(peer.event, R.URL_EVENTS),
               ffi = decoders(peer_ffi and peer_ffi.event, R.URL_EVENTS) }
    end },
  { key = "event_get_one", name = "`event_get` (version 2, one event)", count = 1000,
    setup = function()
      sim.set("kyi_ioctl", { record = R.URL_EVENT })
      return { module = { m.event_get, h }, peer = { peer.event, R.URL_EVENT },
               ffi = peer_ffi and { peer_ffi.event, R.URL_EVENT } }
    end },
  { key = "telemetry",
    name = format("`get_wrs_telemetric` (%d different 8 KiB buffers)", R.TELEMETRY_SET_SIZE),
    count = 50, set = R.TELEMETRIES, fed = true,
    setup = function()
      H.feed(sim, "kyi_ioctl", R.TELEMETRIES)
      return { module = { m.get_wrs_telemetric, h }, peer = H.cycling(telemetry_of(peer), R.TELEMETRIES),
               ffi = decoders(telemetry_of(peer_ffi), R.TELEMETRIES) }
    end },
  { key = "telemetry_one", name = "`get_wrs_telemetric` (one 8 KiB buffer)", count = 50,
    setup = function()
      sim.set("kyi_ioctl", { record = R.TELEMETRY, returned = #R.TELEMETRY })
      return { module = { m.get_wrs_telemetric, h }, peer = { peer.telemetry, R.TELEMETRY, #R.TELEMETRY },
               ffi = peer_ffi and { peer_ffi.telemetry, R.TELEMETRY, #R.TELEMETRY } }
    end },
}

local function prepare(c)
  bench.feed()
  return c.setup()
end

if mode == "count" then
  assert(bench.on_valgrind(), "others.lua count runs under valgrind --tool=callgrind")
  for _, c in ipairs(calls) do
    local variants = prepare(c)
    for _, v in ipairs(VARIANTS) do
      local run = H.run_of(c, variants, v)
      if run then H.count_loop(c.key .. "/" .. v, run, c.count) end
    end
  end
  return
end

assert(mode == "report", "usage: others.lua count | others.lua report [COUNTS]")

for _, c in ipairs(calls) do H.check_results(c, prepare(c), { "peer", "ffi" }) end
bench.feed()

local ir = counts_path and H.read_counts(counts_path)
local lua = jit and format("%s, JIT %s", jit.version, jit.status() and "on" or "off") or _VERSION

-- columns: [instructions: kyi, pure Lua ÷ kyi], wall: kyi, pure Lua ÷ kyi[, FFI ÷ kyi]
local head = { "Call" }
if ir then head[#head + 1] = "Instructions"; head[#head + 1] = "Pure Lua ÷ kyi" end
head[#head + 1] = "Wall time"
head[#head + 1] = "Pure Lua ÷ kyi"
if jit then head[#head + 1] = "FFI ÷ kyi" end
print(format("%s%s:", lua, ir and "" or " (wall time alone: LuaJIT's instruction counts change from run to run)"))
print()
print("| " .. table.concat(head, " | ") .. " |")
print("|---|" .. string.rep("--:|", #head - 1))
for _, c in ipairs(calls) do
  local variants = prepare(c)
  local runs, have = {}, {}
  for _, v in ipairs(VARIANTS) do
    local run = H.run_of(c, variants, v)
    if run then runs[#runs + 1] = run; have[v] = #runs end
  end
  variants = nil
  local t = H.wall(runs)
  runs = nil
  local row = { c.name }
  if ir then
    local im = ir(c.key .. "/module", c.count)
    row[#row + 1] = H.fmt_count(im)
    row[#row + 1] = format("%.2f", ir(c.key .. "/peer", c.count) / im)
  end
  local tm = t[have.module]
  row[#row + 1] = H.fmt_time(tm)
  row[#row + 1] = format("%.2f", t[have.peer] / tm)
  if have.ffi then row[#row + 1] = format("%.2f", t[have.ffi] / tm) end
  print("| " .. table.concat(row, " | ") .. " |")
end
