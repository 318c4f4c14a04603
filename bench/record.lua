-- The cost of recording: one engine call of the module, n times in a Lua loop, with
-- whatever engine library the module finds (scripts/record-bench.sh runs it once on the
-- simulated engine, once with the recorder in front of it, under callgrind and natively).
--   lua5.2 bench/record.lua CALL N     prints the loop's processor time per call (ns)
--                                      and the size of the record the call reads (the
--                                      URL event of event_get; 0 for the others)
-- CALL is one of var_set, wrs_rate, get_log, event_get, get_metrics.
local call, n = arg[1], tonumber(arg[2])
local kyi = require "kyi"
local sim = require "kyisim"
local char, rep = string.char, string.rep

local function le(v, size)
  local t = {}
  for i = 1, size do t[i] = char(v % 256); v = math.floor(v / 256) end
  return table.concat(t)
end
-- a record of size zero bytes with pieces {offset, bytes} over it
local function record(size, pieces)
  local s = rep("\0", size)
  for _, p in ipairs(pieces) do s = s:sub(1, p[1]) .. p[2] .. s:sub(p[1] + #p[2] + 1) end
  return s
end

-- a log entry with its first and third data block and 16 bytes of data
local BLOCK1, BLOCK3 = rep("\xd4", 20), "/usr/sbin/sshd"
local LOG_ENTRY = record(288, {
  { 40, le(224, 4) }, { 44, le(2, 2) }, { 48, le(40001, 4) }, { 82, le(#BLOCK1, 2) },
  { 84, "block ssh" }, { 124, le(1007, 2) }, { 140, rep("\x45", 20) }, { 240, le(#BLOCK3, 2) },
})
-- a URL event (version 2) of its 96-byte head and four texts
local TEXTS = "/search?q=kyi+lua&lang=en\0www.example.com\0" ..
  "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\0https://www.example.org/start.html\0"
local URL_EVENT = record(96, {
  { 0, le(2, 4) }, { 4, le(96 + #TEXTS, 4) }, { 12, le(1001, 4) }, { 16, le(4242, 4) },
  { 20, "\1\187" }, { 24, le(0xC000020A, 4) }, { 44, le(15, 4) }, { 48, le(25, 4) },
  { 52, le(70, 4) }, { 56, le(34, 4) }, { 92, le(0x12, 4) },
}) .. TEXTS

local h = assert(kyi.open())
sim.fast(true)
local f, a
if call == "var_set" then
  f, a = function(x) return x:var_set(7, 3) end, h
elseif call == "wrs_rate" then
  sim.set("kyi_wrs_rate", {})
  f = function(x) return x:wrs_rate(1001, 3, 1, 0, "https://cfg.example.test/policy/42?tenant=7") end
elseif call == "get_log" then
  sim.set("kyi_get_log", { record = LOG_ENTRY, blocks = { BLOCK1, false, BLOCK3 }, data = rep("d", 16) })
  f = function(x) return x:get_log() end
elseif call == "event_get" then
  sim.set("kyi_ioctl", { record = URL_EVENT })
  f = function(x) return x:event_get() end
elseif call == "get_metrics" then
  local counters, pools = {}, {}
  for i = 1, 200 do counters[i] = { name = ("group%d: counter %d"):format(i % 12, i), value = i * 12345 } end
  for i = 1, 20 do
    pools[i] = { name = "pool " .. i, count = i % 4 + 1, bytes_per_buf = i % 2 * 512, total_buffers = i * 64,
                 total_bytes = i * 32768, buffers = i * 60, alloc_failures = i % 3 }
  end
  sim.control("stats_counters", counters)
  sim.control("stats_pools", pools)
  f = function(x) return x:get_metrics() end
else
  error("unknown call " .. tostring(call))
end
assert(f(h), call .. " failed")
local start = os.clock()
for _ = 1, n do f(h) end
print(("%.0f\t%d"):format((os.clock() - start) / n * 1e9, call == "event_get" and #URL_EVENT or 0))
