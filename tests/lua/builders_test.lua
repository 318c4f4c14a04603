-- The record builders of kyisim: each builds a record from named fields, and the module
-- decodes those bytes back into the same fields. Builders and module share the layout
-- headers, so a layout change that only one of them followed shows up here.
local kyi = require "kyi"
local sim = require "kyisim"
local T = require "helper"

local h

before_each(function()
  T.fresh()
  sim.control("log_clear")
  sim.control("wrs_clear_events")
  sim.control("tls_clear")
  h = assert(kyi.open())
  sim.clear_journal()
end)

after_each(function() h:close() end)

describe("log entries", function()
  it("log_entry: every field of logparse comes back as given", function()
    local fields = {
      ignore = true, ssl = true, merged = false, policyId = 7, interfaceType = 3,
      action = -2, status = 5, id = 77, count = 3, pos = 9, note = "sixteen bytes ok",
      pid = 4321, smac = "02-00-00-00-00-01", dmac = "02-00-00-00-00-02",
      sip = "10.0.0.5", dip = "192.0.2.1",
    }
    local record = sim.log_entry(fields)
    assert.equal(288, #record)
    local msg, list = h:logparse(record)
    assert.is_nil(msg)
    assert.same(fields, list[1])
  end)

  it("log_entry: an IPv6 packet carries both addresses and the IPv6 address flag", function()
    local record = sim.log_entry { sip = "2001:db8::1", dip = "2001:db8::2" }
    assert.equal(0x20, T.rd_u16(record, 62))
    assert.equal("\134\221\96", T.field(record, 138, 3))          -- ether type 86dd, version 6
    assert.equal("2001:db8:0:0:0:0:0:2", kyi.parse_hashevent(record).ip)
    assert.equal(" \1\13\184" .. ("\0"):rep(11) .. "\1", T.field(record, 148, 16))
    assert.is_nil((h:logparse(record)))
  end)

  it("log_push: queues the built entry with its data part and blocks", function()
    assert.equal(1, sim.log_push { sip = "10.0.0.5", dip = "192.0.2.1", policyId = 7,
                                    action = 2, count = 3, note = "nine",
                                    blocks = { "b1", false, "block3" }, data = "d" })   -- false: no block
    local record, data, b1, b2, b3 = h:get_log()
    assert.same({ "d", "b1", nil, "block3" }, { data, b1, b2, b3 })
    local msg, list = h:logparse(record)
    assert.is_nil(msg)                                            -- the record size fits the blocks
    assert.same({ "10.0.0.5", "192.0.2.1", 7, 2, 3, "nine" },
                { list[1].sip, list[1].dip, list[1].policyId, list[1].action, list[1].count,
                  list[1].note })
  end)

  it("log_entry: lying sizes are written as given, and the module refuses them", function()
    local cases = {
      { { entry_size = 200 }, "sizeof log entry is unexpected" },
      { { record_size = 1 }, "corruption detected by log and packet data sizes" },
      { { note = "x", note_length = 17 }, "note size is too large" },
    }
    for _, c in ipairs(cases) do assert.equal(c[2], (h:logparse(sim.log_entry(c[1])))) end
  end)

  it("hash_event: parse_hashevent gives back ip, detectOnly and pid", function()
    for _, fields in ipairs {
      { ip = "198.51.100.4", detectOnly = 1, pid = 99 },
      { ip = "2001:db8:0:0:0:0:0:7", detectOnly = 0, pid = 1 },
    } do
      assert.same(fields, kyi.parse_hashevent(sim.hash_event(fields)))
    end
  end)

  it("refuses fields the record cannot hold, naming the field", function()
    local cases = {
      { sim.log_entry, { note = ("n"):rep(17) }, "note: 17 bytes, the record holds 16" },
      { sim.log_entry, { sip = "300.1.1.1" }, "sip: '300.1.1.1' is neither" },
      { sim.log_entry, { sip = "::1" }, "one IPv4 and one IPv6 address" },
      { sim.log_entry, { smac = "01:02" }, "smac: '01:02' is not a MAC address" },
      { sim.log_push, { note = ("n"):rep(17) }, "log_push: note" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(c[1], c[2])
      assert.is_false(ok)
      assert.truthy(err:find(c[3], 1, true), err)
    end
    assert.equal(0, sim.control("log_state").ready)               -- nothing was queued
  end)
end)

describe("web reputation", function()
  it("url_event: event_get gives back the fields, in both versions", function()
    local fields = {
      req_id = 5005, pid = 77, port = 8443, host = "shop.example.net", url = "/pay",
      ip = "198.51.100.7", user_agent = "curl/8", referer = "http://r.example/",
      method_post = true, is_https = true, is_proxy = true,
    }
    for _, version in ipairs { 1, 2 } do
      fields.version = version
      sim.push("kyi_ioctl", { record = sim.url_event(fields) })
      local e = assert(h:event_get(version))
      assert.same({ version, 5005, 8443, "shop.example.net", "/pay", "198.51.100.7", true,
                    true, true, false },
                  { e.event_type, e.req_id, e.port, e.host, e.url, e.ip, e.method_post,
                    e.is_https, e.is_proxy, e.method_get })
      if version == 2 then
        assert.same({ 77, "curl/8", "http://r.example/", false },
                    { e.pid, e.user_agent, e.referer, e.is_sni })
      end
    end
  end)

  it("url_event: a record that lies about its lengths or version is refused by the module", function()
    sim.push("kyi_ioctl", { record = sim.url_event { host = "a.example", domain_len = 9000 } })
    assert.is_false(pcall(h.event_get, h))
    sim.push("kyi_ioctl", { record = sim.url_event { version = 1 } })
    local ok, err = pcall(h.event_get, h, 2)
    assert.is_false(ok)
    assert.truthy(err:find("mismatch event type 1. expected 2", 1, true))
  end)

  it("telemetry: get_wrs_telemetric gives back the fields of each record", function()
    local a = { method = "POST", uri = "/x", domain = "a.example", pid = 4, status_code = 403,
                request_time = 1700000123000, action = "Block" }
    local b = { method = "GET", uri = "/", domain = "b.example", pid = 5, status_code = 200,
                request_time = 1700000124000, action = "Pass" }
    sim.push("kyi_ioctl", { record = sim.telemetry(a) .. sim.telemetry(b) })
    assert.same({ a, b }, h:get_wrs_telemetric())
  end)

  it("wrs_event refuses an event too long for the module's buffer, and the queue goes on", function()
    local ok, err = pcall(sim.wrs_event, { host = ("h"):rep(9000) })
    assert.is_false(ok)
    assert.truthy(err:find("the module's buffer holds 8192", 1, true), err)
    local id = sim.wrs_event { host = "next.example" }
    assert.equal(id, assert(h:event_get()).req_id)
  end)
end)

describe("TLS inspection", function()
  local lookup = ("k"):rep(72)

  it("key_request: get_ssl_request gives back the fields", function()
    local fields = { preMasterLen = 48, keyId = 9, lookupKey = lookup, algorithmId = 2,
                     major = 3, minor = 4, data_pos = 16 }
    sim.push("kyi_get_ssl_request", { record = sim.key_request(fields), data = "payload" })
    local r = assert(h:get_ssl_request())
    fields.data, fields.algorithm = "payload", "diffie_hellman"
    assert.same(fields, r)
  end)

  it("session_results: ssl_master_secret gives back code and conncnt per session", function()
    local results = { { code = 5, conncnt = 2 }, { code = -22, conncnt = 0 } }
    sim.push("kyi_ssl_master_secret", { record = sim.session_results { results = results } })
    local session = { major = 3, minor = 3, crandom = ("r"):rep(32), libName = "l", libVer = "1",
                      secret = { tls12SecretMk = ("m"):rep(48) } }
    local ok, _, got = h:ssl_master_secret({ session, session })
    assert.is_true(ok)
    assert.same(results, got)
  end)

  it("conn_metrics: get_conn_metrics gives back the entries", function()
    local entries = {
      { pid = 1, dst_port = 443, tls_version = 0x0304, cipher = 0x1301, flags = 1, alpn = "h2",
        lib_name = "simtls", lib_ver = "3.1", count = 12 },
      { pid = 2, dst_port = 8443, tls_version = 0x0303, cipher = 0xc02f, flags = 0,
        alpn = "http/1.1", lib_name = "other", lib_ver = "1", count = 3 },
    }
    local reply = sim.conn_metrics { entries = entries }
    sim.push("kyi_get_conntrack_metrics", { record = sim.conn_metrics { count = 2 } })
    sim.push("kyi_get_conntrack_metrics", { record = reply, reply_length = #reply })
    assert.same(entries, h:get_conn_metrics())
  end)

  it("pid_list and pid_rules: get_ssl_app_control gives back the rules of each pid", function()
    sim.push("kyi_get_ssl_app_ctrl", { record = sim.pid_list { pids = { 10, 20 } } })
    sim.push("kyi_get_ssl_app_ctrl", { record = sim.pid_rules {
      pid = 10, outbound_bypass = { 80, 81 }, inbound_scan = { 443 } } })
    sim.push("kyi_get_ssl_app_ctrl", { record = sim.pid_rules { pid = 20, status = 1 } })
    local failure, rules, count = h:get_ssl_app_control()
    assert.is_nil(failure)
    assert.equal(2, count)
    assert.equal(1, #rules)                                       -- pid 20 was skipped
    assert.same({ 10, { port = { 80, 81 } }, { port = { 443 } } },
                { rules[1].pid, rules[1].outbound_bypass, rules[1].inbound_scan })
  end)
end)

describe("configuration, objects and scans", function()
  it("interface_list: ifconfig gives back the interfaces", function()
    local list = { { id = 3, mac = "\2\0\0\0\0\9", name = "eth9" }, { id = 4, mac = "", name = "tun0" } }
    sim.push("kyi_ifconfig", { record = sim.interface_list { interfaces = list } })
    assert.same(list, h:ifconfig())
  end)

  it("config_list: list_config gives back the entries", function()
    local configs = { { sequence = 4, length = 100, loadtime = 1700000000, cleartime = 0,
                        packet_rules = 2, payload_rules = 1, name = "base.conf" } }
    local record = sim.config_list { configs = configs }
    sim.push("kyi_list_config", { record = record })
    local ok, list = h:list_config()
    assert.is_true(ok)
    assert.equal(4, list[1].sequence)
    assert.same({ 100, 2, 1 }, { list[1].length, list[1].packet_rules, list[1].payload_rules })
    assert.equal("base.conf", (list[1].name:gsub("%z+$", "")))
  end)

  it("udso_counts: get_udso gives back the counts", function()
    local counts = { ipv4 = 3, ipv6 = 1, domain = 250 }
    sim.push("kyi_get_udso", { record = sim.udso_counts(counts) })
    local ok, _, got = h:get_udso()
    assert.is_true(ok)
    assert.same(counts, got)
  end)

  it("udso_entry: the record set_udso sends for an entry", function()
    local entry = { subtype = "vaso", data = "bad.example", action = 2, ruleId = 7,
                    expiredUtcTime = 1800000000, riskLevel = 3 }
    assert.is_true(h:set_udso({ "domain", "more" }, { entry }))
    entry.type = "domain"
    assert.equal(sim.udso_entry(entry), sim.journal("kyi_set_udso")[1].record)
  end)

  it("scan_metrics: get_scan_metrics gives back flags and entries", function()
    local values = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }
    sim.push("kyi_get_scan_metrics", { record = sim.scan_metrics {
      flags = 2, port = 22, entries = { { dst_port = 22, flags = 5, values = values } } } })
    local ok, _, flags, entries = h:get_scan_metrics({ "single_port_tcp_out" }, 22)
    assert.is_true(ok)
    assert.equal(2, flags)
    assert.same({ 22, 5, values }, { entries[1].dst_port, entries[1].flags,
                                     { table.unpack(entries[1], 1, 10) } })
  end)

  it("stats_counters and stats_pools: get_metrics gives back counters and pools", function()
    sim.stats_counters { { name = "tcp: packets", value = 5 } }
    sim.stats_pools { { name = "pool0", count = 1, bytes_per_buf = 64, total_buffers = 8,
                        total_bytes = 512, buffers = 2, alloc_failures = 1 } }
    local m = h:get_metrics()
    assert.equal(5, m.stats.tcp__packets)
    assert.same({ total_bytes = 512, buffers = 2, total_buffers = 8, alloc_failures = 1,
                  bytes_per_buf = 64 }, m.memory_stats.pool0)
  end)
end)
