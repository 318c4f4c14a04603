-- Scan monitoring: watch one inbound TCP port and read its metrics; set the scan port
-- limits.
return function(h, kyi, ui)
  ui.section("scan monitoring")
  local port = 443
  local ok, err = h:set_scan_metrics({}, { port }, {})
  ui.row("monitored port", ok and port or ("refused: " .. err))
  if ok then
    local got, msg, flags, entries = h:get_scan_metrics({ "single_port_tcp_in" }, port)
    if not got then
      ui.row("metrics", "unavailable: " .. msg)
    elseif #entries == 0 then
      ui.row("metrics", ("none yet (direction flags %d)"):format(flags))
    else
      ui.row("direction flags", flags)
      local rows = {}
      for _, e in ipairs(entries) do
        local row = { e.dst_port, ("0x%x"):format(e.flags) }
        for i = 1, #e do row[#row + 1] = e[i] end
        rows[#rows + 1] = row
      end
      local columns = { ">port", ">flags" }
      for i = 1, #entries[1] do columns[#columns + 1] = ">v" .. i end
      ui.table(columns, rows)
    end
  end

  local first, second = { 22, 80, 443 }, { 3389 }
  local limited, lerr = h:set_scan_limit_ports(first, second, { "clear" })
  ui.row("scan port limits", ui.result(limited, lerr, ("first set %s, second set %s")
    :format(table.concat(first, ","), table.concat(second, ","))))
end
