-- What the benchmark drivers share (bench/run.lua on Lua 5.2, bench/others.lua on the
-- other Luas): the measured loops, the counting between callgrind markers, the reading of
-- the counts, the timing, the result comparison and the number formats. Written for every
-- Lua the module builds for.
local bench = require "kyibench"
local format = string.format
local unpack = table.unpack or unpack

local H = {}

-- A runner calls f with the given arguments n times, in a Lua loop; with a set, one more
-- argument after them, the records of the set in turn. The first two results of a call are
-- kept until the next call, so that no compiler (LuaJIT's) can drop a call whose result
-- goes unused.
function H.runner(set, f, ...)
  local n = select("#", ...)
  local names = {}
  for i = 1, n do names[i] = "a" .. i end
  local head = table.concat(names, ", ")
  if set then names[n + 1] = "set[i % k + 1]" end
  local list = table.concat(names, ", ")
  local src = format("local set, f%s = ...\nlocal k, kept, kept2 = set and #set\n"
    .. "return function(n) for i = 1, n do kept, kept2 = f(%s) end end", n > 0 and ", " .. head or "", list)
  return assert((loadstring or load)(src))(set, f, ...)
end

-- The engine hands out the records of set in turn, one per call (see bench.feed).
function H.feed(sim, call, set)
  sim.set(call, { record = set[1] })
  bench.feed(call, set)
end

-- A variant of a call is {f, args...}: f called with the arguments. A cycling variant's
-- last argument goes through the records of set in turn, one per call.
function H.cycling(f, set, ...)
  local v = { f, ... }
  v.cycle = set
  return v
end

-- The runner of variant v of call c, or nil (a loop call's variant is its runner).
function H.run_of(c, variants, v)
  local call_args = variants[v]
  if call_args == nil then return nil end
  if c.loop then return call_args[1] end
  return H.runner(call_args.cycle, unpack(call_args))
end

local function pack(...) return { n = select("#", ...), ... } end

-- The results of one call of a variant; with a set, that of its i-th record (fed to the
-- engine or handed in).
function H.results(call_args, i)
  local args = pack(unpack(call_args, 2))
  if call_args.cycle then args[args.n + 1], args.n = call_args.cycle[i], args.n + 1 end
  return pack(call_args[1](unpack(args, 1, args.n)))
end

-- Every variant of names gives the module's results for every record of c's set.
function H.check_results(c, variants, names)
  for i = 1, c.set and #c.set or 1 do
    if c.fed then bench.feed_at(i) end
    local want = H.results(variants.module, i)
    for _, v in ipairs(names) do
      if variants[v] then
        if c.fed then bench.feed_at(i) end
        local ok, where = H.same(want, H.results(variants[v], i), "")
        assert(ok, format("%s: the %s's result differs from kyi's at %s (record %d)", c.key, v, where, i))
      end
    end
  end
end

-- Full collections until the heap stops shrinking: objects with finalizers (kyi's record
-- guards) are freed in the cycle after the one that finalizes them, and Lua halves its
-- string table at most once per cycle after many strings have gone.
function H.collect()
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
function H.count_loop(label, run, n)
  H.collect()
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
      H.collect()
      bench.mark_start()
      run(n * k)
      collectgarbage()
      bench.mark(label .. "/" .. k)
    end
  end
  collectgarbage("restart")
end

function H.same(a, b, path)
  if type(a) ~= type(b) then return false, path end
  if type(a) ~= "table" then return a == b, path end
  for k, v in pairs(a) do
    local ok, where = H.same(v, b[k], path .. "." .. tostring(k))
    if not ok then return false, where end
  end
  for k in pairs(b) do
    if a[k] == nil then return false, path .. "." .. tostring(k) end
  end
  return true
end

-- The instruction counts of a counts file ("seed<TAB>label<TAB>Ir" lines, the first seed
-- the one of the main tables): a function ir(label, n[, seed]) and the list of seeds.
function H.read_counts(path)
  local counts, seeds = {}, {}
  for line in io.lines(path) do
    local seed, label, ir = line:match("^(%S+)\t(%S+)\t(%d+)$")
    if seed then
      if not counts[seed] then counts[seed] = {}; seeds[#seeds + 1] = seed end
      counts[seed][label] = tonumber(ir)
    end
  end
  -- instructions per call of label's loops under a seed (by default the first): the
  -- difference of the two counted loops, per call
  return function(label, n, seed)
    local c = counts[seed or seeds[1]]
    if n == 0 then
      local once, gc = c[label .. "/once"], c[label .. "/gc"]
      assert(once and gc, "no instruction count for " .. label)
      return once - gc
    end
    local a, b = c[label .. "/1"], c[label .. "/2"]
    assert(a and b, "no instruction count for " .. label .. " (run the count pass)")
    return (b - a) / n
  end, seeds
end

-- ---- wall time ----

H.REPS = 15

local function median(t)
  table.sort(t)
  return t[math.floor((#t + 1) / 2)]
end

-- Calls per timed run: enough for about 3 ms of the first variant.
local function calibrate(run)
  local n = 1
  while true do
    H.collect()
    local t0 = bench.now()
    run(n)
    local dt = bench.now() - t0
    if dt >= 0.003 or n >= 1e7 then return n end
    n = dt > 0.0003 and math.ceil(n * 0.003 / dt) or n * 10
  end
end

-- Median seconds per call of each run, the runs interleaved so that a noisy moment
-- hits them alike.
function H.wall(runs)
  local n = calibrate(runs[1])
  local times = {}
  for i = 1, #runs do times[i] = {} end
  for r = 1, H.REPS do
    for i, run in ipairs(runs) do
      H.collect()
      local t0 = bench.now()
      run(n)
      times[i][r] = (bench.now() - t0) / n
    end
  end
  for i = 1, #runs do times[i] = median(times[i]) end
  return times
end

-- ---- number formats ----

function H.fmt_count(x)
  local s = format(x < 1000 and x % 1 ~= 0 and "%.1f" or "%.0f", x)
  local int, frac = s:match("^(%d+)(.*)$")
  local out = int:reverse():gsub("(%d%d%d)", "%1,"):reverse()
  return (out:gsub("^,", "")) .. frac
end

function H.fmt_time(sec)
  local ns = sec * 1e9
  if ns >= 1e6 then return format("%.2f ms", ns / 1e6) end
  if ns >= 1e4 then return format("%.1f µs", ns / 1e3) end
  if ns >= 100 then return format("%.0f ns", ns) end
  return format("%.1f ns", ns)
end

function H.machine()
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

function H.cell(x, fmtx) return x and format(fmtx or "%.2f", x) or "—" end

return H
