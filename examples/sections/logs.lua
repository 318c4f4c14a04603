-- Logs: poll the engine's log, fetch each waiting record and show its decoded entry.
return function(h, kyi, ui)
  ui.section("logs")
  local shown, limit = 0, 20           -- a busy engine could log without end
  while shown < limit and h:log_available() do
    local rec, data, b1, b2, b3, b4, b5, merged, value, pid = h:get_log()
    if not rec then
      ui.row("get_log", "failed: " .. tostring(data))
      break
    end
    shown = shown + 1
    local err, list = h:logparse(rec)
    if err then
      ui.row(("record %d"):format(shown), "not decoded: " .. err)
    else
      local e = list[1]
      local flags = {}
      for _, f in ipairs({ "ignore", "ssl", "merged" }) do
        if e[f] then flags[#flags + 1] = f end
      end
      ui.row(("record %d"):format(shown), ("action %d status %d policy %d id %d"):format(
        e.action, e.status, e.policyId, e.id))
      ui.row("  note", ("%q"):format(e.note))
      ui.row("  flags", #flags > 0 and table.concat(flags, ",") or "-")
      ui.row("  ethernet", e.smac .. " -> " .. e.dmac)
      ui.row("  ipv4", e.sip .. " -> " .. e.dip)
      ui.row("  process", ("pid %d, interface type %d, count %d"):format(
        e.pid, e.interfaceType, e.count))
    end
    local sizes = {}
    for i, part in ipairs({ data or false, b1 or false, b2 or false, b3 or false,
                            b4 or false, b5 or false }) do
      if part then sizes[#sizes + 1] = (i == 1 and "data" or "block" .. (i - 1)) .. "=" .. #part end
    end
    ui.row("  parts", #sizes > 0 and table.concat(sizes, " ") or "none")
    ui.row("  get_log", ("merged %s, value %d, pid %d"):format(tostring(merged), value, pid))
  end
  ui.row("records shown", shown)
  local ok, ferr = h:log_flush()
  ui.row("log_flush", ok and "ok" or ferr)
  ui.row("log available after flush", h:log_available())
end
