-- TLS inspection: answer a key request, hand over the secrets of a TLS 1.3 session, add
-- a scan rule and read the rules back, show the connection metrics. Key material is
-- never printed.

local DIRECTIONS = {
  { "outbound_bypass", "outbound", "bypass" }, { "outbound_scan", "outbound", "scan" },
  { "inbound_bypass", "inbound", "bypass" }, { "inbound_scan", "inbound", "scan" },
}

local PROTOCOLS = { [0x0300] = "SSL 3.0", [0x0301] = "TLS 1.0", [0x0302] = "TLS 1.1",
                    [0x0303] = "TLS 1.2", [0x0304] = "TLS 1.3" }

local function protocol(major, minor)
  return PROTOCOLS[major * 256 + minor] or ("version %d.%d"):format(major, minor)
end

-- Placeholder key material for the tour; an agent gets it from the TLS library's hook.
local function placeholder(n)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

-- The table rows for the rules of one process: one per direction and action it has.
local function rule_rows(rows, r)
  for _, d in ipairs(DIRECTIONS) do
    local ports = r[d[1]]
    if ports then
      local what = ports.all and "all ports" or table.concat(ports.port or {}, ",")
      rows[#rows + 1] = { r.pid, d[2], d[3], what .. (ports.reversed and " (reversed)" or "") }
    end
  end
end

return function(h, kyi, ui)
  ui.section("tls inspection")

  -- The engine asks for the pre-master secret of a connection whose key exchange used one
  -- of the agent's private keys. This tour holds no private keys: it declines with an
  -- empty answer. An agent holding the key answers with the decrypted bytes.
  local private_keys = {}      -- keyId -> function(request) returning the answer
  local req, err = h:get_ssl_request()
  if req then
    ui.row("key request", ("key %d, %s, %s, %d bytes of data"):format(req.keyId,
      req.algorithm or ("algorithm " .. req.algorithmId), protocol(req.major, req.minor),
      #req.data))
    ui.row("  lookup key", ui.hex(req.lookupKey, 8))
    local decrypt = private_keys[req.keyId]
    local ok, rerr = h:ssl_response(req, decrypt and decrypt(req) or nil)
    ui.row("  answer", ok and (decrypt and "answered" or "declined: no such key")
      or ("failed: " .. rerr))
  else
    ui.row("key request", "none pending (" .. err .. ")")
  end

  -- The secrets of one TLS 1.3 session, by its client random.
  local ok, msg, results = h:ssl_master_secret({ {
    major = 3, minor = 4, crandom = placeholder(32), libName = "simtls", libVer = "3.1.4",
    secret = {
      tls13SecretChts = placeholder(32), tls13SecretShts = placeholder(32),
      tls13SecretCts0 = placeholder(32), tls13SecretSts0 = placeholder(32),
      tls13SecretXs = placeholder(32),
    },
  } })
  ui.row("session secrets", ok and ("TLS 1.3 session handed over: code %d, %d connections")
    :format(results[1].code, results[1].conncnt) or ("failed: " .. msg))

  -- A scan rule for outbound port 443 of one process, read back, then taken out again.
  local pid = 4242
  local rule = { action = "add_scan", pid = pid, dstport = 443, flag_outbound = true }
  local added, serr = h:set_ssl_app_control({ rule })
  ui.row("scan rule", added and ("added for pid %d, outbound port 443"):format(pid)
    or ("failed: " .. serr))
  local failure, rules, count = h:get_ssl_app_control()
  if rules then
    local rows = {}
    for i = 1, count do
      if rules[i] then rule_rows(rows, rules[i]) end
    end
    ui.row("rules read back", ("%d process(es)"):format(count))
    if #rows > 0 then ui.table({ ">pid", "direction", "action", "ports" }, rows) end
    if failure then ui.row("rules", "incomplete: " .. failure) end
  else
    ui.row("rules", "unavailable: " .. failure)
  end
  if added then
    rule.action = "del_scan"
    h:set_ssl_app_control({ rule })
  end

  local conns = h:get_conn_metrics()
  if conns and #conns > 0 then
    local rows = {}
    for _, c in ipairs(conns) do
      rows[#rows + 1] = { c.pid, c.dst_port,
        PROTOCOLS[c.tls_version] or ("0x%04x"):format(c.tls_version),
        ("0x%04x"):format(c.cipher), ui.text(c.alpn),
        ui.text(c.lib_name .. " " .. c.lib_ver), c.count }
    end
    ui.row("tls connections", #conns)
    ui.table({ ">pid", ">port", "protocol", "cipher", "alpn", "library", ">count" }, rows)
  else
    ui.row("tls connections", "none reported")
  end
end
