-- What export.metrics costs against h:get_metrics itself, in instructions: the engine
-- holds 200 counters and 20 memory pools, and each call is counted under callgrind in
-- the same run. scripts/bench.sh runs it in two modes:
--
--   lua5.2 bench/export.lua count          under callgrind (--collect-atstart=no): the
--                                          loops between the markers of kyibench.so
--   lua5.2 bench/export.lua report FILE    the table from the counts, lines of
--                                          "label<TAB>instructions", and the verdict:
--                                          the ratio, the target (at most twice
--                                          get_metrics) and "target met" or "target
--                                          missed"; a missed target is no failure of
--                                          the run, so that it is printed, not hidden
--
-- Each call is counted as the difference of two loops of N and 2N calls, each followed
-- by a full collection, so that a call pays for its own garbage and for nothing else.
local mode, file = ...
local N = 20
local LIMIT = 2

if mode == "report" then
  local per = {}
  for line in assert(io.lines(file)) do
    local label, total = line:match("^(%S+)\t(%d+)$")
    if label then per[label] = tonumber(total) end
  end
  local function cost(key)
    local one, two = per[key .. "/1"], per[key .. "/2"]
    assert(one and two, "no counts for " .. key)
    return (two - one) / N
  end
  local base, export = cost("get_metrics"), cost("export_metrics")
  local ratio = export / base
  print("| Call (200 counters, 20 pools) | Instructions per call |")
  print("|---|---:|")
  print(("| `h:get_metrics()` | %.0f |"):format(base))
  print(("| `export.metrics(h)` | %.0f |"):format(export))
  print(("\nexport.metrics / get_metrics: %.2f (target: at most %d), target %s"):format(
    ratio, LIMIT, ratio <= LIMIT and "met" or "missed"))
  return
end

assert(mode == "count", "usage: lua5.2 bench/export.lua count | report FILE")
local kyi = require "kyi"
local sim = require "kyisim"
local bench = require "kyibench"
local export = require "kyi.export"
assert(bench.on_valgrind(), "bench/export.lua count runs under valgrind --tool=callgrind")

sim.reset()
sim.fast(true)   -- no journal: the engine's own costs stay small and equal for both
local counters, pools = {}, {}
for i = 1, 200 do
  counters[i] = { name = ("group%d: counter %d"):format(i % 12, i), value = i * 12345 }
end
for i = 1, 20 do
  pools[i] = { name = ("pool %d"):format(i), count = 1, bytes_per_buf = i % 2 * 512,
               total_buffers = i * 64, total_bytes = i * 32768, buffers = i * 60,
               alloc_failures = i % 3 }
end
assert(sim.stats_counters(counters) == 200 and sim.stats_pools(pools) == 20)
local h = assert(kyi.open())

local function collect()
  for _ = 1, 4 do collectgarbage() end
end

local loops = {
  get_metrics = function(n) for _ = 1, n do h:get_metrics() end end,
  export_metrics = function(n) for _ = 1, n do export.metrics(h) end end,
}
for _, key in ipairs { "get_metrics", "export_metrics" } do
  local run = loops[key]
  run(5)   -- warm-up: strings interned, tables grown
  collectgarbage("stop")
  for k = 1, 2 do
    collect()
    bench.mark_start()
    run(N * k)
    collectgarbage()
    bench.mark(key .. "/" .. k)
  end
  collectgarbage("restart")
end
h:close()
