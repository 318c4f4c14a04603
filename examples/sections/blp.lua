-- Driver failure-count protection: its settings, the failure count, the driver status.
return function(h, kyi, ui)
  ui.section("driver failure-count protection")
  for _, name in ipairs({ "BLPEnabled", "BLPFailureCountThreshold", "BLPAutoResetSecond",
                          "StatusCode" }) do
    local ok, value, msg = kyi.blp_get_config(name)
    ui.row(name, ok and value or "unavailable: " .. msg)
  end
  local ok, count, msg = kyi.blp_get_failure_count()
  ui.row("failure count", ok and count or "unavailable: " .. msg)
  local status, info = kyi.blp_query_driver_status()
  if status then
    ui.row("driver status", status)
    ui.row("query", info)
  else
    ui.row("driver status", "unavailable: " .. info)
  end
end
