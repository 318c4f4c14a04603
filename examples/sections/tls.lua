-- TLS inspection: answer a key request, hand over the secrets of a TLS 1.3 session, add
-- a scan rule and read the rules back, show the connection metrics. Key material is
-- never printed.

local DIRECTIONS = { "outbound_bypass", "outbound_scan", "inbound_bypass", "inbound_scan" }

-- One line for the rules of one process.
local function describe_rules(r)
  local parts = {}
  for _, key in ipairs(DIRECTIONS) do
    local d = r[key]
    if d then
      local what = d.all and "all ports" or ("ports " .. table.concat(d.port, ","))
      parts[#parts + 1] = ("%s %s%s"):format(key, what, d.reversed and " (reversed)" or "")
    end
  end
  return #parts > 0 and table.concat(parts, "; ") or "none"
end

-- Placeholder key material for the tour; an agent gets it from the TLS library's hook.
local function placeholder(n)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

return function(h, kyi, ui)
  ui.section("tls inspection")

  -- The engine asks for the pre-master secret of a connection whose key exchange used one
  -- of the agent's private keys. This tour holds no private keys: it declines with an
  -- empty answer. An agent holding the key answers with the decrypted bytes.
  local private_keys = {}      -- keyId -> function(request) returning the answer
  local req, err = h:get_ssl_request()
  if req then
    ui.row("key request", ("key %d, %s, version %d.%d, %d bytes of data"):format(
      req.keyId, req.algorithm or ("algorithm " .. req.algorithmId), req.major, req.minor,
      #req.data))
    local decrypt = private_keys[req.keyId]
    local ok, rerr = h:ssl_response(req, decrypt and decrypt(req) or nil)
    ui.row("key response", ok and (decrypt and "answered" or "declined: no such key")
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
  if ok then
    ui.row("session secrets", ("handed over: code %d, %d connections"):format(
      results[1].code, results[1].conncnt))
  else
    ui.row("session secrets", "failed: " .. msg)
  end

  -- A scan rule for outbound port 443 of one process, read back, then taken out again.
  local pid = 4242
  local rule = { action = "add_scan", pid = pid, dstport = 443, flag_outbound = true }
  local added, serr = h:set_ssl_app_control({ rule })
  ui.row("scan rule", added and ("added for pid %d, outbound port 443"):format(pid)
    or ("failed: " .. serr))
  local failure, rules, count = h:get_ssl_app_control()
  if rules then
    for i = 1, count do
      if rules[i] then ui.row("rules of pid " .. rules[i].pid, describe_rules(rules[i])) end
    end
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
    for _, c in ipairs(conns) do
      ui.row("connection", ("pid %d port %d, TLS 0x%04x, cipher 0x%04x, alpn '%s', %s %s, count %d")
        :format(c.pid, c.dst_port, c.tls_version, c.cipher, c.alpn, c.lib_name, c.lib_ver,
          c.count))
    end
  else
    ui.row("connections", "none reported")
  end
end
