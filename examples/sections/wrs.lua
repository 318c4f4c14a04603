-- Web reputation: take the queued URL events, rate each one, then read the telemetry
-- of the rated requests and the block page.
local BLOCKED_WORDS = { "malware", "phish" }
local CFG_LINK = "https://wrs.example.com/policy"

local function verdict(ev)
  for _, w in ipairs(BLOCKED_WORDS) do
    if ev.host:find(w, 1, true) then return 90, 1 end
  end
  return 10, 0
end

local function method(ev)
  if ev.method_post then return "POST" end
  if ev.method_get then return "GET" end
  if ev.is_sni then return "SNI" end
  return "?"
end

return function(h, kyi, ui)
  ui.section("web reputation")
  local seen = 0
  for _ = 1, 32 do                      -- the engine may keep a long queue: take a few
    local ok, ev, err = pcall(h.event_get, h)
    if not ok then
      ui.row("url event", "unreadable record: " .. tostring(ev))
      break
    end
    if not ev then
      ui.row("queue", seen == 0 and ("empty: " .. tostring(err)) or "empty")
      break
    end
    seen = seen + 1
    local from = ev.ip_v6 and ("[" .. ev.ip .. "]") or ev.ip
    ui.row("url event " .. ev.req_id, ("%s %s://%s%s from %s:%d%s"):format(method(ev),
      ev.is_https and "https" or "http", ev.host, ev.url, from, ev.port,
      ev.pid and (" pid " .. ev.pid) or ""))
    local rating, block = verdict(ev)
    local r, rerr = h:wrs_rate(ev.req_id, rating, block, 0, CFG_LINK)
    if r then
      ui.row("  rated", ("rating %d, %s"):format(r.rating, r.block == 1 and "blocked" or "allowed"))
    else
      ui.row("  rated", "refused: " .. tostring(rerr))
    end
  end

  local list, terr = h:get_wrs_telemetric()
  if list then
    ui.row("telemetry records", #list)
    for _, t in ipairs(list) do
      ui.row("  " .. t.action, ("%s %s%s -> %d (pid %d)"):format(
        t.method ~= "" and t.method or "-", t.domain, t.uri, t.status_code, t.pid))
    end
  else
    ui.row("telemetry", "unavailable: " .. tostring(terr))
  end

  local page, perr = h:wrs_getpage("block", 0)
  ui.row("block page", page and (#page .. " bytes") or ("unavailable: " .. tostring(perr)))
end
