-- Configuration and control: load a filter configuration and list what the engine
-- holds, write and read back a table entry, a variable and the trace settings, isolate
-- an application, list the network interfaces.
local function utc(t)
  return t ~= 0 and os.date("!%Y-%m-%d %H:%M:%S", t) or "-"
end

local function mac_text(bytes)
  if bytes == "" then return "(none)" end
  return (bytes:gsub(".", function(c) return ("%02x:"):format(c:byte()) end):sub(1, -2))
end

return function(h, kyi, ui)
  ui.section("configuration")
  local config = table.concat({
    "packet allow tcp 22",
    "packet deny udp 137-139",
    "payload match \"GET /admin\"",
  }, "\n")
  local ok, err = h:load_config(config)
  ui.row("load_config", ui.result(ok, err, ("%d bytes"):format(#config)))
  local listed, list = h:list_config()
  if listed then
    local rows = {}
    for _, c in ipairs(list) do
      rows[#rows + 1] = { c.sequence, ui.text(c.name:match("^[^%z]*")), c.length,
                          c.packet_rules, c.payload_rules, utc(c.loadtime), utc(c.cleartime) }
    end
    ui.table({ ">seq", "name", ">bytes", ">packet", ">payload", "loaded (UTC)", "cleared" },
             rows)
  else
    ui.row("list_config", ui.result(false, list))
  end

  ui.section("tables, variables and trace")
  local set, serr = h:table_set("blocked_hosts", "192.0.2.7", 3600)
  ui.row("blocked_hosts[192.0.2.7]",
         set and tostring(h:table_get("blocked_hosts", "192.0.2.7")) or ui.result(false, serr))
  local var = h.VAR_LOG_RATE
  if var then
    local before = h:var_get(var)
    h:var_set(var, 250)
    ui.row(("VAR_LOG_RATE (%d)"):format(var),
           ("%s -> %s"):format(tostring(before), tostring(h:var_get(var))))
  end
  local traced, terr = h:set_trace("filter=2 log=1")
  ui.row("trace settings", traced and ("%q"):format(h:get_trace()) or ui.result(false, terr))
  ui.row("driver available", h:driver_available())
  local isolated, ierr = h:set_app_isolation({ 4242 }, { "check_tcp_out", "check_udp_out" })
  ui.row("isolate pid 4242", ui.result(isolated, ierr, "outbound TCP and UDP checked"))

  ui.section("interfaces")
  local ifs, ferr = h:ifconfig()
  if not ifs then
    ui.row("ifconfig", ui.result(false, ferr))
    return
  end
  local rows = {}
  for _, i in ipairs(ifs) do rows[#rows + 1] = { i.id, ui.text(i.name), mac_text(i.mac) } end
  ui.table({ ">id", "name", "mac" }, rows)
end
