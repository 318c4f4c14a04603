-- Scan monitoring: watch one inbound TCP port and read its metrics.
return function(h, kyi, ui)
  ui.section("scan monitoring")
  local port = 443
  local ok, err = h:set_scan_metrics({}, { port }, {})
  if not ok then
    ui.row("monitor port " .. port, "refused: " .. err)
    return
  end
  ui.row("monitored port", port)
  local got, msg, flags, entries = h:get_scan_metrics({ "single_port_tcp_in" }, port)
  if not got then
    ui.row("metrics", "unavailable: " .. msg)
    return
  end
  ui.row("direction flags", flags)
  ui.row("entries", #entries)
  for _, e in ipairs(entries) do
    ui.row("port " .. e.dst_port, ("flags %d, values %s"):format(e.flags, table.concat(e, " ")))
  end
end
