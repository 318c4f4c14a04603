-- Engine statistics: the counters (with the detail counters), grouped by the part of
-- the engine that keeps them, and the memory pools.
return function(h, kyi, ui)
  ui.section("engine statistics")
  local m = h:get_metrics(true)
  if m.error_code then
    ui.row("statistics", "unavailable: error " .. m.error_code)
    return
  end
  -- "tcp: drops" arrives as stats.tcp__drops: split the group off again
  local counters, zero = {}, 0
  for name, value in pairs(m.stats) do
    if value == 0 then
      zero = zero + 1
    else
      local group, counter = name:match("^(.-)__(.*)$")
      if not group then group, counter = name:match("^(%w+):(.*)$") end
      counters[#counters + 1] = { group = group or "", name = counter or name, value = value }
    end
  end
  table.sort(counters, function(a, b)
    if a.group ~= b.group then return a.group < b.group end
    return a.name < b.name
  end)
  local rows, group = {}, nil
  for _, c in ipairs(counters) do
    rows[#rows + 1] = { c.group ~= group and ui.text(c.group) or "", ui.text(c.name),
                        ui.count(c.value) }
    group = c.group
  end
  ui.row("counters", ("%d, of which %d are zero (not shown)"):format(#counters + zero, zero))
  ui.table({ "group", "counter", ">value" }, rows)

  ui.section("memory pools")
  local names = {}
  for name in pairs(m.memory_stats) do names[#names + 1] = name end
  table.sort(names)
  local pools = {}
  for _, name in ipairs(names) do
    local p = m.memory_stats[name]
    pools[#pools + 1] = { ui.text(name), ui.count(p.buffers), ui.count(p.total_buffers),
                          p.bytes_per_buf and ui.count(p.bytes_per_buf) or nil,
                          ui.count(p.total_bytes), ui.count(p.alloc_failures) }
  end
  ui.table({ "pool", ">buffers", ">of", ">buffer size", ">total bytes", ">alloc failures" },
           pools)
end
