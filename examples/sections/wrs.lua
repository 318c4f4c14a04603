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
  local rows = {}
  for _ = 1, 32 do                      -- the engine may keep a long queue: take a few
    local ok, ev, err = pcall(h.event_get, h)
    if not ok then
      ui.row("url event", "unreadable record: " .. tostring(ev))
      break
    end
    if not ev then
      if #rows == 0 then ui.row("url events", "none waiting (" .. tostring(err) .. ")") end
      break
    end
    local url = ("%s://%s%s"):format(ev.is_https and "https" or "http", ev.host, ev.url)
    local from = ("%s:%d"):format(ev.ip_v6 and ("[" .. ev.ip .. "]") or ev.ip, ev.port)
    local rating, block = verdict(ev)
    local r, rerr = h:wrs_rate(ev.req_id, rating, block, 0, block == 1 and CFG_LINK or "")
    local answer = r and (r.block == 1 and "blocked" or "allowed") or ("refused: " .. tostring(rerr))
    rows[#rows + 1] = { ev.req_id, method(ev), ui.text(url), from, ev.pid,
                        r and r.rating or rating, answer }
  end
  if #rows > 0 then
    ui.table({ ">req", "method", "url", "from", ">pid", ">rating", "answer" }, rows)
  end

  local list, terr = h:get_wrs_telemetric()
  if list then
    ui.row("telemetry records", #list)
    if #list > 0 then
      local trows = {}
      for _, t in ipairs(list) do
        trows[#trows + 1] = { t.action, t.method ~= "" and t.method or nil,
                              ui.text(t.domain .. t.uri), t.status_code, t.pid }
      end
      ui.table({ "action", "method", "request", ">status", ">pid" }, trows)
    end
  else
    ui.row("telemetry", "unavailable: " .. tostring(terr))
  end

  local page, perr = h:wrs_getpage("block", 0)
  if page then
    local shown = #page > 48 and page:sub(1, 45) .. "..." or page
    ui.row("block page", ("%d bytes: %s"):format(#page, ui.text(shown)))
  else
    ui.row("block page", "unavailable: " .. tostring(perr))
  end
end
