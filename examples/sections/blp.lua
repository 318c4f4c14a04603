-- Driver failure-count protection: its settings, the failure count, the driver status.
return function(h, kyi, ui)
  ui.section("driver failure-count protection")
  local rows = {}
  for _, name in ipairs({ "BLPEnabled", "BLPFailureCountThreshold", "BLPAutoResetSecond",
                          "StatusCode" }) do
    local ok, value, msg = kyi.blp_get_config(name)
    rows[#rows + 1] = { name, ok and value or ("unavailable: " .. msg) }
  end
  local ok, count, msg = kyi.blp_get_failure_count()
  rows[#rows + 1] = { "failure count", ok and count or ("unavailable: " .. msg) }
  ui.table({ "setting", ">value" }, rows)
  local status, info = kyi.blp_query_driver_status()
  ui.row("driver status", status and ui.text(status) or ("unavailable: " .. info))
end
