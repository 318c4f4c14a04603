-- Suspicious objects: a small list per type, handed over in two batches for the
-- domains, then the counts the engine holds; a file-hash list and a hash event.
return function(h, kyi, ui)
  ui.section("suspicious objects")
  local function show(what, ok, err) ui.row(what, ok and "sent" or "failed: " .. err) end
  show("ipv4 list", h:set_udso({ "ipv4" }, {
    { subtype = "udso", action = 1, riskLevel = 3, data = "203.0.113.7" },
    { subtype = "vaso", action = 1, expiredUtcTime = -1, data = "198.51.100.20" },
  }))
  show("ipv6 list", h:set_udso({ "ipv6" }, {
    { subtype = "udso", ruleId = 4100, data = "2001:db8::bad" },
  }))
  show("domain batch 1", h:set_udso({ "domain", "more" }, {
    { subtype = "udso", data = "malware.example" },
    { subtype = "udso", data = "phish.example" },
  }))
  show("domain batch 2", h:set_udso({ "domain" }, {
    { subtype = "vaso", riskLevel = 2, data = "c2.example" },
  }))
  local ok, msg, counts = h:get_udso()
  if ok then
    ui.row("objects held", ("%d ipv4, %d ipv6, %d domains"):format(
      counts.ipv4, counts.ipv6, counts.domain))
  else
    ui.row("objects held", "unavailable: " .. msg)
  end
  show("ipv6 cleanup", h:set_udso({ "cleanup", "ipv6" }))
  ok, msg, counts = h:get_udso()
  if ok then ui.row("ipv6 after cleanup", counts.ipv6) end

  ui.section("file hashes")
  local list = string.char(1, 0, 0, 0) .. string.rep("\0", 4)   -- version 1, no hashes
  show("file-hash list", h:set_file_hash(list))
  show("file-hash clear", h:set_file_hash())
  local event = string.rep("\0", 44) .. string.char(6, 0) .. string.rep("\0", 16)
    .. string.char(0x10, 0) .. string.rep("\0", 92) .. string.char(192, 0, 2, 33)
    .. string.rep("\0", 48) .. string.char(0x39, 0x30, 0, 0)
  local e = kyi.parse_hashevent(event)
  ui.row("hash event", ("%s pid %d%s"):format(e.ip, e.pid, e.detectOnly == 1 and " (detect only)" or ""))
end
