-- Logs: take the waiting log records, decode each one, and show the entries in two
-- tables (what the filter did, and the addresses of the packet), then flush the log.
local PART_NAMES = { "data", "b1", "b2", "b3", "b4", "b5" }

-- "data 16, b1 20" for the parts of a record that get_log returned.
local function parts_text(parts)
  local out = {}
  for i = 1, 6 do
    if parts[i] then out[#out + 1] = ("%s %d"):format(PART_NAMES[i], #parts[i]) end
  end
  return #out > 0 and table.concat(out, ", ") or "-"
end

local function flags_text(e)
  local out = {}
  for _, f in ipairs({ "ignore", "ssl", "merged" }) do
    if e[f] then out[#out + 1] = f end
  end
  return #out > 0 and table.concat(out, ",") or "-"
end

return function(h, kyi, ui)
  ui.section("logs")
  local done, seen, limit = {}, 0, 20   -- a busy engine could log without end
  while seen < limit and h:log_available() do
    local rec, data, b1, b2, b3, b4, b5, merged, value, pid = h:get_log()
    if not rec then
      ui.row("get_log", ui.result(false, data))
      break
    end
    seen = seen + 1
    local msg, list = h:logparse(rec)
    done[#done + 1] = { n = seen, msg = msg, e = list and list[1], value = value, pid = pid,
                        parts = { data, b1, b2, b3, b4, b5 } }
  end
  ui.row("records taken", seen)
  if seen == 0 then return end

  local what, where = {}, {}
  for _, d in ipairs(done) do
    local e = d.e
    if d.msg then
      what[#what + 1] = { d.n, nil, nil, nil, nil, d.pid, "not decoded: " .. d.msg }
    else
      what[#what + 1] = { d.n, e.action, e.status, e.policyId, e.id, e.pid,
                          ("%q"):format(ui.text(e.note)), flags_text(e), e.count, d.value,
                          parts_text(d.parts) }
      where[#where + 1] = { d.n, e.smac, e.sip, e.dmac, e.dip, e.interfaceType }
    end
  end
  ui.table({ ">#", ">action", ">status", ">policy", ">id", ">pid", "note", "flags", ">count",
             ">value", "parts" }, what)
  ui.table({ ">#", "source mac", "source ipv4", "destination mac", "destination ipv4",
             ">if type" }, where)
  local ok, ferr = h:log_flush()
  ui.row("log_flush", ui.result(ok, ferr))
  ui.row("waiting after the flush", h:log_available())
end
