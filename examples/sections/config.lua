-- Configuration and control: load a filter configuration and list what the engine holds,
-- write and read back a table entry and a variable, list the network interfaces.
return function(h, kyi, ui)
  ui.section("configuration")
  local config = table.concat({
    "packet allow tcp 22",
    "packet deny udp 137-139",
    "payload match \"GET /admin\"",
  }, "\n")
  local ok, err = h:load_config(config)
  ui.row("load_config", ok and ("%d bytes"):format(#config) or ("failed: " .. err))
  local listed, list = h:list_config()
  if listed then
    for _, c in ipairs(list) do
      ui.row(("config %d"):format(c.sequence), ("%q, %d bytes, %d packet and %d payload rules")
        :format(c.name:match("^[^%z]*"), c.length, c.packet_rules, c.payload_rules))
    end
  else
    ui.row("list_config", "failed: " .. list)
  end

  ui.section("tables and variables")
  local set, serr = h:table_set("blocked_hosts", "192.0.2.7", 3600)
  if set then
    ui.row("blocked_hosts[192.0.2.7]", h:table_get("blocked_hosts", "192.0.2.7"))
  else
    ui.row("table_set", "failed: " .. serr)
  end
  local var = h.VAR_LOG_RATE
  if var then
    local before = h:var_get(var)
    h:var_set(var, 250)
    ui.row("VAR_LOG_RATE", ("%s -> %s"):format(tostring(before), tostring(h:var_get(var))))
  end
  ui.row("driver available", h:driver_available())

  ui.section("interfaces")
  local ifs, ierr = h:ifconfig()
  if not ifs then
    ui.row("ifconfig", "failed: " .. ierr)
    return
  end
  for _, i in ipairs(ifs) do
    local mac = i.mac:gsub(".", function(c) return ("%02x:"):format(c:byte()) end):sub(1, -2)
    ui.row(("%d %s"):format(i.id, i.name), mac ~= "" and mac or "(no address)")
  end
end
