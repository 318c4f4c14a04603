-- A small agent script, the worked example of docs/testing-scripts.md: it reads what the
-- engine's filter logged and answers the engine's URL events with ratings from a host
-- block list. Its test, examples/tests/agent_script_test.lua, runs it against the
-- simulated engine and checks what it sent to the engine.
--
-- Use it as a module (require "agent_script") or run one pass of it:
--   lua5.2 examples/agent_script.lua
-- with kyi.so (and the engine library beside it) on package.cpath.
local M = {}

-- The rating policy: a host on the block list, or any host below one of its entries,
-- is rated block_rating and blocked; every other host is rated pass_rating. The link is
-- the page the engine shows with a block.
M.policy = {
  blocked = { "malware.example.test", "phish.example" },
  block_rating = 90,
  pass_rating = 10,
  link = "https://portal.example/why-blocked",
}

-- How many log records and URL events one pass takes at most: a busy engine has more
-- waiting than a pass should handle.
M.max_records = 64
M.max_events = 64

local function on_list(host, list)
  for _, entry in ipairs(list) do
    if host == entry or host:sub(-#entry - 1) == "." .. entry then return true end
  end
  return false
end

-- The rating and the block decision (0 or 1) for one URL event.
function M.verdict(event, policy)
  if on_list(event.host:lower(), policy.blocked) then return policy.block_rating, 1 end
  return policy.pass_rating, 0
end

-- Takes up to max waiting log records and decodes them. Returns the list of decoded
-- entries (the tables of h:logparse, with the record's process id as pid) and the
-- number of records that could not be fetched or decoded.
function M.read_log(h, max)
  local entries, bad = {}, 0
  for _ = 1, max do
    if not h:log_available() then break end
    local record = h:get_log()
    local msg, list = nil, nil
    if record then msg, list = h:logparse(record) end
    if record and msg == nil then
      entries[#entries + 1] = list[1]
    else
      bad = bad + 1
      if not record then break end     -- the engine had nothing after all
    end
  end
  return entries, bad
end

-- Takes up to max URL events and rates each one. Returns a list of
-- {req_id=, host=, rating=, block=, err=}: err is the engine's text when it refused the
-- rating.
function M.rate_events(h, policy, max)
  local rated = {}
  for _ = 1, max do
    local event = h:event_get()
    if not event then break end        -- no event waiting
    local rating, block = M.verdict(event, policy)
    local ok, err = h:wrs_rate(event.req_id, rating, block, 0, block == 1 and policy.link or "")
    rated[#rated + 1] = { req_id = event.req_id, host = event.host, rating = rating,
                          block = block, err = not ok and err or nil }
  end
  return rated
end

-- One pass: the log, then the URL events. Reports through out (print by default) and
-- returns the decoded log entries and the ratings.
function M.run(h, out)
  out = out or print
  local entries, bad = M.read_log(h, M.max_records)
  for _, e in ipairs(entries) do
    if e.action ~= 0 then
      out(("log     policy %-5d action %d  %s -> %s  pid %d  %s"):format(
        e.policyId, e.action, e.sip, e.dip, e.pid, (e.note:gsub("[^ -~]", "?"))))
    end
  end
  if bad > 0 then out(("log     %d record(s) not decoded"):format(bad)) end
  local rated = M.rate_events(h, M.policy, M.max_events)
  for _, r in ipairs(rated) do
    out(("url     %-7s %-28s rating %2d%s"):format(r.block == 1 and "blocked" or "passed",
      r.host, r.rating, r.err and ("  (not taken: " .. r.err .. ")") or ""))
  end
  return entries, rated
end

if ... ~= "agent_script" then          -- run as a script, not required
  local kyi = require "kyi"
  local h = assert(kyi.open())
  M.run(h)
  h:close()
end

return M
