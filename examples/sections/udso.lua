-- Suspicious objects: a small list per type, the domains handed over in two batches,
-- then the counts the engine holds; a file-hash list and a hash event.

-- A hash event as the engine logs it: a log entry record (212 bytes are enough) with
-- action 6 (detected only), an IPv4 packet to 192.0.2.33, and the process id.
local EVENT_SIZE, ACTION, ADDR_FLAGS, DIP, PID = 212, 44, 62, 156, 208

local function le(v, n)
  local b = {}
  for i = 1, n do b[i] = string.char(math.floor(v / 256 ^ (i - 1)) % 256) end
  return table.concat(b)
end

local function hash_event(action, ipv4, pid)
  local fields = { [ACTION] = le(action, 2), [ADDR_FLAGS] = le(0x0010, 2), [DIP] = ipv4,
                   [PID] = le(pid, 4) }
  local parts, at = {}, 0
  for _, off in ipairs({ ACTION, ADDR_FLAGS, DIP, PID }) do
    parts[#parts + 1] = ("\0"):rep(off - at) .. fields[off]
    at = off + #fields[off]
  end
  parts[#parts + 1] = ("\0"):rep(EVENT_SIZE - at)
  return table.concat(parts)
end

return function(h, kyi, ui)
  ui.section("suspicious objects")
  local sent = {}
  local function send(what, options, entries)
    local ok, status = h:set_udso(options, entries)
    sent[#sent + 1] = { what, entries and #entries or nil, ok and "taken" or ("refused: " .. status) }
  end
  send("ipv4", { "ipv4" }, {
    { subtype = "udso", action = 1, riskLevel = 3, data = "203.0.113.7" },
    { subtype = "vaso", action = 1, expiredUtcTime = -1, data = "198.51.100.20" },
  })
  send("ipv6", { "ipv6" }, {
    { subtype = "udso", ruleId = 4100, data = "2001:db8::bad" },
  })
  send("domain, batch 1 of 2", { "domain", "more" }, {
    { subtype = "udso", data = "malware.example" },
    { subtype = "udso", data = "phish.example" },
  })
  send("domain, batch 2 of 2", { "domain" }, {
    { subtype = "vaso", riskLevel = 2, data = "c2.example" },
  })
  ui.table({ "list", ">objects", "result" }, sent)

  local counts = {}
  local function held(when)
    local ok, msg, n = h:get_udso()
    if ok then
      counts[#counts + 1] = { when, n.ipv4, n.ipv6, n.domain }
    else
      counts[#counts + 1] = { when, nil, nil, nil, msg }
    end
  end
  held("after the lists")
  local cleaned, cstatus = h:set_udso({ "cleanup", "ipv6" })
  held(cleaned and "after an ipv6 cleanup" or ("ipv6 cleanup refused: " .. cstatus))
  ui.table({ "objects held", ">ipv4", ">ipv6", ">domain" }, counts)

  ui.section("file hashes")
  local list = le(1, 4) .. le(0, 4)                -- version 1, no hashes
  ui.row("file-hash list", ui.result(h:set_file_hash(list)))
  ui.row("file-hash clear", ui.result(h:set_file_hash()))
  local e = kyi.parse_hashevent(hash_event(6, string.char(192, 0, 2, 33), 12345))
  ui.row("hash event", ("destination %s, pid %d, %s"):format(e.ip, e.pid,
    e.detectOnly == 1 and "detected only" or "acted on"))
end
