-- Runs the example agent, then prints the engine journal: the whole output of one run.
--   lua5.2 agent_driver.lua AGENT [SESSION]
-- With a session, the simulated engine replays it (strict); without one, it runs as
-- it is (under the recorder, the steering module reads the engine the recorder drives).
local sim = require "kyisim"
local agent, session = arg[1], arg[2]
if session then sim.replay(session) end

local real_arg = arg
arg = { [0] = agent }
dofile(agent)
arg = real_arg

-- the journal, one line per entry, keys sorted, bytes as hex
local function show(v)
  if type(v) == "string" then
    return '"' .. v:gsub(".", function(c) return ("%02x"):format(c:byte()) end) .. '"'
  elseif type(v) ~= "table" then
    return tostring(v)
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(out, ",") .. "}"
end
-- The statistics block holds the addresses of its areas, which differ from run to run.
print("== journal")
for _, e in ipairs(sim.journal()) do
  if e.call == "kyi_get_stats" and e.header then
    e.header = e.header:sub(1, 40) .. ("\0"):rep(24) .. e.header:sub(65)
  end
  print(show(e))
end
if session then
  local r = sim.replay_report()
  print(("== replay: %d calls, %d matched, %d remaining, diverged %s"):format(
    r.calls, r.matched, r.remaining, tostring(r.diverged and r.diverged.detail)))
end
