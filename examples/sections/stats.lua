-- Engine statistics: the counters (with the detail counters) and the memory pools.
return function(h, kyi, ui)
  ui.section("engine statistics")
  local m = h:get_metrics(true)
  if m.error_code then
    ui.row("statistics", "unavailable: error " .. m.error_code)
    return
  end
  local names = {}
  for name in pairs(m.stats) do names[#names + 1] = name end
  table.sort(names)
  ui.row("counters", #names)
  for _, name in ipairs(names) do
    if m.stats[name] ~= 0 then ui.row(name, ("%.0f"):format(m.stats[name])) end
  end

  ui.section("memory pools")
  local pools = {}
  for name in pairs(m.memory_stats) do pools[#pools + 1] = name end
  table.sort(pools)
  for _, name in ipairs(pools) do
    local p = m.memory_stats[name]
    local size = p.bytes_per_buf and (" of %.0f bytes"):format(p.bytes_per_buf) or ""
    ui.row(name, ("%.0f/%.0f buffers%s, %.0f bytes, %.0f failures"):format(
      p.buffers, p.total_buffers, size, p.total_bytes, p.alloc_failures))
  end
end
