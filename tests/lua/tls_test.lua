-- TLS inspection: key requests and responses, session secrets, per-process scan and
-- bypass rules (setting and reading), connection metrics.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

-- The default engine starts with a demo request and demo connections: tests start empty.
local function fresh()
  H.fresh()
  sim.control("tls_clear")
end

-- A 72-byte lookup key with zero bytes in it.
local function lookup_key(c) return (c .. "\0"):rep(36) end

local function count_fields(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

describe("every TLS method", function()
  before_each(fresh)

  it("checks the handle first", function()
    local h = kyi.open()
    local mt = debug.getmetatable(h)
    h:close()
    for _, m in ipairs({ "get_ssl_request", "ssl_response", "ssl_master_secret",
      "set_ssl_app_control", "get_ssl_app_control", "get_conn_metrics" }) do
      assert.error_matches(function() mt[m](h, {}, {}) end, "kyi handle already closed")
      assert.error_matches(function() mt[m]({}, {}) end, "kyi handle expected")
    end
    assert.equal(0, sim.handles().bad_handle)
  end)
end)

describe("get_ssl_request", function()
  local h
  before_each(function() fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  -- A key request record built field by field at its offsets.
  local function request(t)
    return H.record(96, {
      { 0, H.u32(t.preMasterLen or 0) }, { 4, H.u32(t.keyId or 0) },
      { 8, t.lookupKey or lookup_key("k") }, { 80, H.u32(t.algorithmId or 0) },
      { 84, H.u8(t.major or 0) }, { 85, H.u8(t.minor or 0) },
      { 86, "\255\255" }, { 88, H.u32(t.data_pos or 0) }, { 92, "\255\255\255\255" } })
  end

  it("reads the record's fields and copies the request data", function()
    local key = lookup_key("\7")
    sim.push("kyi_get_ssl_request", { record = request({ preMasterLen = 48,
      keyId = 4294967295, lookupKey = key, algorithmId = 1, major = 3, minor = 255,
      data_pos = 17 }), data = "enc\0rypted" })
    assert.same({ preMasterLen = 48, keyId = 4294967295, major = 3, minor = 255,
      data_pos = 17, algorithmId = 1, lookupKey = key, data = "enc\0rypted",
      algorithm = "rsa" }, h:get_ssl_request())
    local e = H.only(sim, "kyi_get_ssl_request")
    assert.same({ 1, 0 }, { e.data_null, e.data_length })   -- preset before the call
  end)

  it("names the algorithm codes 0 to 3 only", function()
    local names = { [0] = "none", "rsa", "diffie_hellman", "fortezza" }
    for _, id in ipairs({ 0, 1, 2, 3, 4, 4294967295 }) do
      sim.push("kyi_get_ssl_request", { record = request({ algorithmId = id }) })
      local r = h:get_ssl_request()
      assert.equal(id, r.algorithmId)
      assert.equal(names[id], r.algorithm)
      assert.equal(names[id] and 9 or 8, count_fields(r))
    end
  end)

  it("yields empty data when the engine returns none", function()
    local cases = {
      {},                                   -- pointer and length left as the module set them
      { data_null = 1, data_length = 5 },   -- a null pointer with a length
      { data = "" },
    }
    for _, c in ipairs(cases) do
      c.record = request({})
      sim.push("kyi_get_ssl_request", c)
      assert.equal("", h:get_ssl_request().data)
    end
  end)

  it("takes the queued requests in order from the default engine", function()
    sim.control("tls_request", { keyId = 1, lookupKey = lookup_key("a"), data = "d1" })
    sim.control("tls_request", { keyId = 2, lookupKey = lookup_key("b") })
    local r1, r2 = h:get_ssl_request(), h:get_ssl_request()
    assert.same({ 1, lookup_key("a"), "d1" }, { r1.keyId, r1.lookupKey, r1.data })
    assert.same({ 2, lookup_key("b"), "" }, { r2.keyId, r2.lookupKey, r2.data })
    assert.same({ n = 2, nil, "no key request pending" }, table.pack(h:get_ssl_request()))
  end)

  it("returns nil and the error text when the engine fails", function()
    sim.push("kyi_get_ssl_request", { status = 5, error = "queue closed",
      record = request({ keyId = 9 }) })
    assert.same({ n = 2, nil, "queue closed" }, table.pack(h:get_ssl_request()))
  end)
end)

describe("ssl_response", function()
  local h
  before_each(function() fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  it("answers a request with its lookup key and the response bytes", function()
    local key = lookup_key("\1")
    sim.control("tls_request", { lookupKey = key })
    local req = h:get_ssl_request()
    assert.is_true(h:ssl_response(req, "pre\0master"))
    local e = H.only(sim, "kyi_ssl_response")
    assert.equal(98, e.length)
    assert.equal(H.u32(10) .. H.u32(0) .. key .. "pre\0master" .. H.zeros(8), e.record)
    assert.equal("pre\0master", sim.control("tls_response", { lookupKey = key }))
  end)

  it("sends an 88-byte record without response data", function()
    local key = lookup_key("z")
    for _, data in ipairs({ false, {}, true }) do
      sim.control("tls_request", { lookupKey = key })
      h:get_ssl_request()
      assert.is_true(h:ssl_response({ lookupKey = key }, data or nil))
    end
    sim.control("tls_request", { lookupKey = key })
    h:get_ssl_request()
    assert.is_true(h:ssl_response({ lookupKey = key }))
    for _, e in ipairs(sim.journal("kyi_ssl_response")) do
      assert.equal(88, e.length)
      assert.equal(H.zeros(8) .. key .. H.zeros(8), e.record)
    end
  end)

  it("takes a number as response data in its text form", function()
    sim.push("kyi_ssl_response", {})
    assert.is_true(h:ssl_response({ lookupKey = lookup_key("n") }, 12.5))
    local e = H.only(sim, "kyi_ssl_response")
    assert.equal("12.5", H.field(e.record, 80, 4))
    assert.equal(4, H.rd_u32(e.record, 0))
  end)

  it("raises its argument errors before anything reaches the engine", function()
    local cases = {
      { { nil }, "bad argument #1 to '[^']*' %(ssl request expected%)" },
      { { "key" }, "%(ssl request expected%)" },
      { { {} }, "bad argument #1 to '[^']*' %(string expected, got nil%)" },
      { { { lookupKey = {} } }, "string expected, got table" },
      { { { lookupKey = lookup_key("a"):sub(2) } }, "%(lookupKey is invalid size%)" },
      { { { lookupKey = lookup_key("a") .. "x" } }, "%(lookupKey is invalid size%)" },
    }
    for _, c in ipairs(cases) do
      assert.error_matches(function() h:ssl_response(c[1][1], "data") end, c[2])
    end
    assert.equal(0, #sim.journal("kyi_ssl_response"))
  end)

  it("returns nil and the error text when the engine refuses the answer", function()
    assert.same({ n = 2, nil, "no key request with this lookup key" },
      table.pack(h:ssl_response({ lookupKey = lookup_key("u") }, "x")))
    sim.push("kyi_ssl_response", { status = -1, error = "late answer" })
    assert.same({ n = 2, nil, "late answer" },
      table.pack(h:ssl_response({ lookupKey = lookup_key("u") })))
  end)
end)

describe("ssl_master_secret", function()
  local h
  before_each(function() fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  local function tls12(c)
    return { major = 3, minor = 3, crandom = string.rep(c or "r", 32), libName = "simtls",
      libVer = "3.1", secret = { tls12SecretMk = string.rep("m", 48) } }
  end
  local function tls13(secret, c)
    return { major = 3, minor = 4, crandom = string.rep(c or "q", 32), secret = secret or {} }
  end
  local function entry(record, i) return H.field(record, 8 + 452 * (i - 1), 452) end
  local function sent() return H.only(sim, "kyi_ssl_master_secret").record end

  it("packs the list into one record and returns each session's result", function()
    sim.control("tls_session", { crandom = string.rep("a", 32), code = 0, conncnt = 2 })
    sim.control("tls_session", { crandom = string.rep("c", 32), code = -7, conncnt = 0 })
    local secrets = {
      tls13SecretCets = string.rep("0", 32), tls13SecretChts = string.rep("1", 48),
      tls13SecretShts = string.rep("2", 64), tls13SecretCts0 = string.rep("3", 32),
      tls13SecretSts0 = string.rep("4", 48), tls13SecretXs = string.rep("5", 64),
    }
    local r = table.pack(h:ssl_master_secret({ tls12("a"), tls13(secrets, "b"), tls12("c") }))
    assert.same({ n = 3, true, nil, { { code = 0, conncnt = 2 }, { code = 0, conncnt = 0 },
      { code = -7, conncnt = 0 } } }, r)

    local e = H.only(sim, "kyi_ssl_master_secret")
    assert.equal(1364, e.length)
    assert.equal(1364, #e.record)
    assert.equal(H.u16(1) .. H.u16(0) .. H.u32(3), H.field(e.record, 0, 8))
    assert.equal("\3\3" .. string.rep("a", 32) .. "simtls" .. H.zeros(10) .. "3.1"
      .. H.zeros(13) .. H.zeros(2) .. string.rep("m", 48) .. H.zeros(336), entry(e.record, 1))
    local slots = { string.rep("0", 32) .. H.zeros(32), string.rep("1", 48) .. H.zeros(16),
      string.rep("2", 64), string.rep("3", 32) .. H.zeros(32),
      string.rep("4", 48) .. H.zeros(16), string.rep("5", 64) }
    assert.equal("\3\4" .. string.rep("b", 32) .. H.zeros(34) .. table.concat(slots),
      entry(e.record, 2))
    assert.equal(string.rep("c", 32), H.field(entry(e.record, 3), 2, 32))
  end)

  it("reads each session's result as signed 32-bit values at offsets 68 and 72", function()
    sim.push("kyi_ssl_master_secret", { results = { { code = -1, conncnt = 2147483647 },
      { code = 17, conncnt = -2 } } })
    local ok, none, results = h:ssl_master_secret({ tls12(), tls12() })
    assert.same({ true, nil }, { ok, none })
    assert.same({ { code = -1, conncnt = 2147483647 }, { code = 17, conncnt = -2 } }, results)
  end)

  it("takes the version bytes modulo 256 and returns a wrong version", function()
    local cases = {
      { 3, 3, true }, { 3, 0, true }, { 259, 3, true }, { 3, 260, true },
      { 3, 5, false }, { 2, 3, false }, { 4, 4, false }, { 3, 255, false },
    }
    for _, c in ipairs(cases) do
      fresh()
      local e = tls12()
      e.major, e.minor = c[1], c[2]
      local r = table.pack(h:ssl_master_secret({ e }))
      if c[3] then
        assert.is_true(r[1])
        assert.equal(string.char(c[1] % 256, c[2] % 256), H.field(sent(), 8, 2))
      else
        assert.same({ n = 2, nil, "incorrect ssl version" }, r)
        assert.equal(0, #sim.journal("kyi_ssl_master_secret"))
      end
    end
  end)

  it("sends TLS 1.3 entries without secrets, and skips values that are not strings", function()
    local secret = { tls13SecretChts = {}, tls13SecretXs = true, tls12SecretMk = "x" }
    assert.is_true((h:ssl_master_secret({ tls13({}), tls13(secret) })))
    local rec = sent()
    assert.equal(H.zeros(384), H.field(entry(rec, 1), 68, 384))
    assert.equal(H.zeros(384), H.field(entry(rec, 2), 68, 384))
  end)

  it("copies the library texts to their 16-byte fields", function()
    local cases = {
      { string.rep("n", 20), string.rep("n", 16) },
      { string.rep("x", 16), string.rep("x", 16) },   -- full field, no terminating zero
      { "", H.zeros(16) },
      { nil, H.zeros(16) },
      { 12, "12" .. H.zeros(14) },
      { "ab\0cd", "ab" .. H.zeros(14) },
    }
    for _, c in ipairs(cases) do
      fresh()
      local e = tls12()
      e.libName, e.libVer = c[1], c[1]
      assert.is_true((h:ssl_master_secret({ e })))
      local rec = entry(sent(), 1)
      assert.equal(c[2], H.field(rec, 34, 16))
      assert.equal(c[2], H.field(rec, 50, 16))
      assert.equal("\0\0", H.field(rec, 66, 2))
    end
  end)

  it("raises for a faulty entry and sends nothing", function()
    local function with(k, v) return function(e) e[k] = v end end
    local function secret(k, v) return function(e) e.secret[k] = v end end
    local cases = {
      { function(e) return 5 end, "table expected, got number" },
      { with("major", nil), "number expected, got nil" },
      { with("minor", "x"), "number expected, got string" },
      { with("crandom", nil), "string expected, got nil" },
      { with("crandom", string.rep("r", 31)), "incorrect random size" },
      { with("crandom", string.rep("r", 33)), "incorrect random size" },
      { with("libName", {}), "string expected, got table" },
      { with("libVer", true), "string expected, got boolean" },
      { with("secret", nil), "%(ssl master secret expected%)" },
      { with("secret", "s"), "%(ssl master secret expected%)" },
      { secret("tls12SecretMk", nil), "tls12SecretMk incorrect secret size" },
      { secret("tls12SecretMk", string.rep("m", 47)), "tls12SecretMk incorrect secret size" },
      { secret("tls12SecretMk", {}), "tls12SecretMk incorrect secret size" },
    }
    for _, key in ipairs({ "tls13SecretChts", "tls13SecretShts", "tls13SecretCts0",
      "tls13SecretSts0", "tls13SecretCets", "tls13SecretXs" }) do
      for _, len in ipairs({ 0, 31, 40, 65 }) do
        cases[#cases + 1] = { function(e)
          e.minor = 4
          e.secret = { [key] = string.rep("s", len) }
        end, key .. " incorrect secret size" }
      end
    end
    for _, c in ipairs(cases) do
      local bad = tls12("b")
      bad = c[1](bad) or bad
      assert.error_matches(function() h:ssl_master_secret({ tls12(), bad, tls12() }) end, c[2])
    end
    collectgarbage()   -- the records of the raised calls go back with their guards
    assert.equal(0, #sim.journal("kyi_ssl_master_secret"))
  end)

  it("decides by the first faulty entry", function()
    local wrong = tls12()
    wrong.minor = 9
    local short = tls12()
    short.crandom = "r"
    assert.same({ nil, "incorrect ssl version" }, { h:ssl_master_secret({ tls12(), wrong, short }) })
    assert.error_matches(function() h:ssl_master_secret({ short, wrong }) end,
      "incorrect random size")
    assert.equal(0, #sim.journal("kyi_ssl_master_secret"))
  end)

  it("refuses an empty list and a list that is no table", function()
    assert.same({ n = 2, nil, "no master secret" }, table.pack(h:ssl_master_secret({})))
    assert.same({ n = 2, nil, "no master secret" },
      table.pack(h:ssl_master_secret({ x = tls12() })))
    assert.error_matches(function() h:ssl_master_secret("list") end,
      "bad argument #1 to '[^']*' %(table expected, got string%)")
    assert.equal(0, #sim.journal("kyi_ssl_master_secret"))
  end)

  it("returns nil and the error text when the engine fails", function()
    sim.push("kyi_ssl_master_secret", { status = -1, error = "driver refused" })
    assert.same({ n = 2, nil, "driver refused" }, table.pack(h:ssl_master_secret({ tls12() })))
  end)
end)

describe("set_ssl_app_control", function()
  local h
  before_each(function() fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  local function sent() return H.only(sim, "kyi_set_ssl_app_ctrl") end
  local function entry(action, flags, pid, port)
    return H.u32(action) .. H.u32(flags) .. H.u32(pid) .. H.u16(port) .. H.u16(0)
  end

  it("packs the list into one record", function()
    assert.is_true(h:set_ssl_app_control({
      { action = "add_scan", pid = 100, dstport = 443, flag_outbound = true },
      { action = "add_bypass", pid = "200", dstport = 65537, flag_inbound = true,
        flag_allport = true },
      { action = "cleanup_all", flag_inbound = true },
      { action = "del_bypass", pid = -1, dstport = "80", flag_inbound = true,
        flag_outbound = true, flag_allport = false },
      { action = "del_scan", pid = 7, dstport = {}, flag_outbound = true, flag_inbound = 1,
        flag_allport = "yes" },
    }))
    local e = sent()
    assert.equal(8 + 16 * 5, e.length)
    assert.equal(H.u32(1) .. H.u32(5) .. entry(0, 4, 100, 443) .. entry(1, 3, 200, 1)
      .. entry(6, 2, 0, 0) .. entry(3, 6, 4294967295, 80) .. entry(2, 4, 7, 0), e.record)
  end)

  it("codes the seven actions", function()
    local actions = { "add_scan", "add_bypass", "del_scan", "del_bypass", "cleanup_bypass",
      "cleanup_scan", "cleanup_all" }
    local list = {}
    for i, a in ipairs(actions) do list[i] = { action = a, pid = i, flag_outbound = true } end
    assert.is_true(h:set_ssl_app_control(list))
    local rec = sent().record
    for i = 1, #actions do assert.equal(i - 1, H.rd_u32(rec, 8 + 16 * (i - 1))) end
  end)

  it("returns the first faulty entry's failure and sends nothing", function()
    local cases = {
      { { action = "add_scan", flag_inbound = true }, "invalid_argument" },
      { { action = "add_scan", pid = "abc", flag_inbound = true }, "invalid_argument" },
      { { action = "add_bypass", pid = 5, flag_allport = true }, "invalid_argument" },
      { { action = "del_scan", pid = 5, flag_outbound = 1 }, "invalid_argument" },
      { { action = "cleanup_scan" }, "invalid_argument" },
      { { action = "ADD_SCAN", pid = 5, flag_inbound = true }, "invalid_action" },
      { { action = "add_scan\0", pid = 5, flag_inbound = true }, "invalid_action" },
      { { action = "add", pid = 5, flag_inbound = true }, "invalid_action" },
      { { action = 0, pid = 5, flag_inbound = true }, "invalid_action" },
      { { action = "ADD_SCAN", flag_inbound = true }, "invalid_argument" },
      { { action = "ADD_SCAN", pid = 5 }, "invalid_argument" },
    }
    local good = { action = "add_scan", pid = 1, dstport = 443, flag_inbound = true }
    for _, c in ipairs(cases) do
      assert.same({ n = 2, nil, c[2] },
        table.pack(h:set_ssl_app_control({ good, good, c[1], "never read" })))
    end
    assert.equal(0, #sim.journal("kyi_set_ssl_app_ctrl"))
  end)

  it("raises for an element that is no table or an action that is no string", function()
    local cases = {
      { { 1 }, "table expected, got number" },
      { { { pid = 1, flag_inbound = true } }, "string expected, got nil" },
      { { { action = true, pid = 1, flag_inbound = true } }, "string expected, got boolean" },
    }
    for _, c in ipairs(cases) do
      assert.error_matches(function() h:set_ssl_app_control(c[1]) end, c[2])
    end
    assert.error_matches(function() h:set_ssl_app_control() end,
      "bad argument #1 to '[^']*' %(table expected, got no value%)")
    collectgarbage()
    assert.equal(0, #sim.journal("kyi_set_ssl_app_ctrl"))
  end)

  it("takes up to 255 entries and sends an empty list as a bare header", function()
    local list = {}
    for i = 1, 256 do list[i] = { action = "add_scan", pid = i, dstport = i, flag_inbound = true } end
    assert.same({ n = 2, nil, "table size cannot be larger than 256" },
      table.pack(h:set_ssl_app_control(list)))
    assert.equal(0, #sim.journal("kyi_set_ssl_app_ctrl"))
    list[256] = nil
    assert.is_true(h:set_ssl_app_control(list))
    assert.equal(8 + 16 * 255, sent().length)
    sim.clear_journal()
    assert.is_true(h:set_ssl_app_control({}))
    assert.same({ 8, H.u32(1) .. H.u32(0) }, { sent().length, sent().record })
  end)

  it("returns nil and the error text when the engine fails", function()
    sim.push("kyi_set_ssl_app_ctrl", { status = 2, error = "rule table full" })
    assert.same({ n = 2, nil, "rule table full" }, table.pack(h:set_ssl_app_control({})))
  end)
end)

describe("get_ssl_app_control", function()
  local h
  before_each(function() fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  local function pid_list(count, total, pids)
    local t = { H.u32(1), H.u32(0), H.u32(count), H.u32(total) }
    for _, p in ipairs(pids or {}) do t[#t + 1] = H.u32(p) end
    return table.concat(t)
  end
  -- A pid rule reply: counts are {outbound bypass, outbound scan, inbound bypass, inbound scan}.
  local function rules(r)
    local c = r.counts or { 0, 0, 0, 0 }
    local t = { H.u32(1), H.u32(1), H.u32(0), H.u8(r.status or 0), H.zeros(3),
      H.u8(r.out_flags or 0), H.zeros(3), H.u32(c[1]), H.u32(c[2]),
      H.u8(r.in_flags or 0), H.zeros(3), H.u32(c[3]), H.u32(c[4]) }
    for _, p in ipairs(r.ports or {}) do t[#t + 1] = H.u16(p) end
    return table.concat(t)
  end
  local function queries()
    local q = {}
    for i, e in ipairs(sim.journal("kyi_get_ssl_app_ctrl")) do
      q[i] = { e.length, e.kind, e.pid }
    end
    return q
  end

  it("reads back the rules set_ssl_app_control made", function()
    assert.is_true(h:set_ssl_app_control({
      { action = "add_bypass", pid = 300, flag_outbound = true, flag_allport = true },
      { action = "add_scan", pid = 300, dstport = 443, flag_outbound = true },
      { action = "add_scan", pid = 300, dstport = 8443, flag_outbound = true },
      { action = "add_scan", pid = 301, dstport = 25, flag_inbound = true },
    }))
    local r = table.pack(h:get_ssl_app_control())
    assert.same({ n = 3, nil, {
      { pid = 300, outbound_bypass = { all = true }, outbound_scan = { port = { 443, 8443 } } },
      { pid = 301, inbound_scan = { port = { 25 } } },
    }, 2 }, r)
    assert.same({ { 416, 0 }, { 240, 1, 300 }, { 240, 1, 301 } }, queries())
    for _, e in ipairs(sim.journal("kyi_get_ssl_app_ctrl")) do assert.equal(1, e.one) end
  end)

  it("returns an empty table and 0 when no process has rules", function()
    assert.same({ n = 3, nil, {}, 0 }, table.pack(h:get_ssl_app_control()))
    assert.same({ { 416, 0 } }, queries())
  end)

  it("asks again with room for every port of a long port list", function()
    local list, ports = {}, {}
    for i = 1, 150 do
      ports[i] = 1000 + i
      list[i] = { action = "add_scan", pid = 7, dstport = ports[i], flag_outbound = true }
    end
    assert.is_true(h:set_ssl_app_control(list))
    local _, t, n = h:get_ssl_app_control()
    assert.equal(1, n)
    assert.same({ pid = 7, outbound_scan = { port = ports } }, t[1])
    assert.same({ { 416, 0 }, { 240, 1, 7 }, { 340, 1, 7 } }, queries())
  end)

  it("asks for the pid list again when it was cut", function()
    local list = {}
    for i = 1, 120 do list[i] = { action = "add_bypass", pid = i, dstport = i, flag_inbound = true } end
    assert.is_true(h:set_ssl_app_control(list))
    local none, t, n = h:get_ssl_app_control()
    assert.is_nil(none)
    assert.equal(120, n)
    for i = 1, 120 do assert.same({ pid = i, inbound_bypass = { port = { i } } }, t[i]) end
    local q = queries()
    assert.same({ { 416, 0 }, { 4 * (120 + 4), 0 } }, { q[1], q[2] })
    assert.equal(2 + 120, #q)
  end)

  it("reads the flags and consumes the ports in record order", function()
    sim.control("tls_rule", { pid = 9, out_flags = 4, out_bypass = { 80, 81 }, in_flags = 2 + 8,
      in_bypass = { 82 } })
    assert.same({ pid = 9, outbound_bypass = { reversed = true, port = { 80, 81 } },
      inbound_bypass = { port = { 82 } }, inbound_scan = { all = true } },
      select(2, h:get_ssl_app_control())[1])

    sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(1, 1, { 9 }) })
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ out_flags = 1 + 8, in_flags = 4,
      counts = { 2, 1, 0, 1 }, ports = { 40, 42, 44 } }) })
    -- a list that covers all ports steps over none of its own
    assert.same({ pid = 9, outbound_bypass = { all = true },
      outbound_scan = { reversed = true, port = { 40 } }, inbound_scan = { port = { 42 } } },
      select(2, h:get_ssl_app_control())[1])
  end)

  it("leaves the index of a skipped pid empty", function()
    sim.control("tls_rule", { pid = 10, out_flags = 1 })
    sim.control("tls_rule", { pid = 30, in_flags = 2 })
    sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(3, 3, { 10, 20, 30 }) })
    local r = table.pack(h:get_ssl_app_control())
    assert.same({ n = 3, nil, { [1] = { pid = 10, outbound_bypass = { all = true } },
      [3] = { pid = 30, inbound_scan = { all = true } } }, 3 }, r)
    -- the skip of an ask-again reply counts as well
    sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(1, 1, { 5 }) })
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ status = 2, counts = { 200, 0, 0, 0 } }) })
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ status = 1 }) })
    assert.same({ n = 3, nil, {}, 1 }, table.pack(h:get_ssl_app_control()))
  end)

  it("returns the failure, the rules read so far and the pid count", function()
    local scan_all = { record = rules({ out_flags = 2 }) }
    local first = { pid = 1, outbound_scan = { all = true } }
    local cases = {
      { "pid list fails", { { status = -1 } }, { n = 1, "getting pid list failed" } },
      { "second pid list fails", { { record = pid_list(100, 150) }, { status = -1 } },
        { n = 1, "getting pid list failed" } },
      { "rules of the second pid fail", { { record = pid_list(3, 3, { 1, 2, 3 }) }, scan_all,
        { status = -1 } }, { n = 3, "getting pid details failed", { first }, 3 } },
      { "second rules request fails", { { record = pid_list(2, 2, { 1, 2 }) }, scan_all,
        { record = rules({ status = 2, counts = { 150, 0, 0, 0 } }) }, { status = 7 } },
        { n = 3, "getting pid details failed", { first }, 2 } },
    }
    for _, c in ipairs(cases) do
      fresh()
      for _, a in ipairs(c[2]) do sim.push("kyi_get_ssl_app_ctrl", a) end
      assert.same(c[3], table.pack(h:get_ssl_app_control()), c[1])
      assert.equal(#c[2], #sim.journal("kyi_get_ssl_app_ctrl"), c[1])
    end
    assert.equal(0, #sim.journal("kyi_get_error"))   -- the error text is not used
  end)

  it("never reads more pids than its buffer has room for", function()
    local pids = {}
    for i = 1, 100 do pids[i] = i end
    local cases = {
      -- first reply claims more pids than its 100 places, and no more in total
      { { { record = pid_list(500, 0, pids) } }, 100, { 416 } },
      -- second reply claims more pids than the 120 it was given room for
      { { { record = pid_list(100, 120) }, { record = pid_list(1000, 1000, pids) } }, 120,
        { 416, 496 } },
      -- a total that no buffer can hold is refused without asking again
      { { { record = pid_list(100, 4294967295) } }, nil, { 416 } },
    }
    for _, c in ipairs(cases) do
      fresh()
      for _, a in ipairs(c[1]) do sim.push("kyi_get_ssl_app_ctrl", a) end
      sim.set("kyi_get_ssl_app_ctrl", { record = rules({ status = 1 }) })
      local r = table.pack(h:get_ssl_app_control())
      if c[2] then
        assert.same({ n = 3, nil, {}, c[2] }, r)
      else
        assert.same({ n = 1, "getting pid list failed" }, r)
      end
      local lengths = {}
      for i, e in ipairs(sim.journal("kyi_get_ssl_app_ctrl")) do
        if e.kind == 0 then lengths[i] = e.length end
      end
      assert.same(c[3], lengths)
      assert.equal(c[2] or 0, #sim.journal("kyi_get_ssl_app_ctrl") - #c[3])
      sim.set("kyi_get_ssl_app_ctrl", nil)
    end
  end)

  it("never reads more ports than the reply holds", function()
    local many = {}
    for i = 1, 100 do many[i] = i end
    sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(3, 3, { 1, 2, 3 }) })
    -- no ask-again: 5000 announced ports, 100 in the 240-byte buffer
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ counts = { 5000, 0, 0, 3 }, ports = many }) })
    -- ask again for 3 ports, then a reply that announces 1000
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ status = 2, counts = { 1, 1, 1, 0 } }) })
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ counts = { 0, 1000, 0, 0 },
      ports = { 7, 8, 9, 10, 11 } }) })
    -- ask again for more ports than any buffer can hold
    sim.push("kyi_get_ssl_app_ctrl", { record = rules({ status = 2,
      counts = { 4294967295, 4294967295, 2, 0 } }) })
    local msg, t, n = h:get_ssl_app_control()
    assert.same({ "getting pid details failed", 3 }, { msg, n })
    assert.same({ pid = 1, outbound_bypass = { port = many }, inbound_scan = { port = {} } }, t[1])
    assert.same({ pid = 2, outbound_scan = { port = { 7, 8, 9 } } }, t[2])
    assert.is_nil(t[3])
    local q = queries()
    assert.same({ 46, 1, 2 }, q[4])
    assert.equal(5, #q)                 -- the last pid is not asked again
  end)
end)

describe("get_conn_metrics", function()
  local h
  before_each(function() fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  local function text(s) return s .. H.zeros(16 - #s) end
  local function conn(e)
    return H.u32(e.pid or 0) .. H.u16(e.dst_port or 0) .. H.u16(e.tls_version or 0)
      .. H.u16(e.cipher or 0) .. H.u16(e.flags or 0) .. (e.alpn or text(""))
      .. (e.lib_name or text("")) .. (e.lib_ver or text("")) .. H.u32(e.count or 0)
  end
  local function calls()
    local c = {}
    for i, e in ipairs(sim.journal("kyi_get_conntrack_metrics")) do
      c[i] = { e.length, e.header, e.reply_length }
    end
    return c
  end

  it("probes for the count, then reads that many entries", function()
    sim.control("tls_conn", { pid = 1201, dst_port = 443, tls_version = 0x0304,
      cipher = 0x1301, flags = 1, alpn = "h2", lib_name = "simtls", lib_ver = "3.1.4", count = 12 })
    sim.control("tls_conn", { pid = 1377, dst_port = 8443, tls_version = 0x0303 })
    local r = table.pack(h:get_conn_metrics())
    assert.same({ n = 1, {
      { pid = 1201, dst_port = 443, tls_version = 0x0304, cipher = 0x1301, flags = 1,
        alpn = "h2", lib_name = "simtls", lib_ver = "3.1.4", count = 12 },
      { pid = 1377, dst_port = 8443, tls_version = 0x0303, cipher = 0, flags = 0,
        alpn = "", lib_name = "", lib_ver = "", count = 0 },
    } }, r)
    assert.same({
      { 76, H.u16(1) .. H.u16(0) .. H.u32(0) .. H.u32(0), 0 },
      { 12 + 64 * 2, H.u16(1) .. H.u16(0) .. H.u32(2) .. H.u32(0), 0 },
    }, calls())
  end)

  it("reads each field at its offset", function()
    sim.push("kyi_get_conntrack_metrics", { count = 1 })
    sim.push("kyi_get_conntrack_metrics", { record = H.zeros(12) .. conn({ pid = 4294967295,
      dst_port = 65535, tls_version = 0x0301, cipher = 0xc030, flags = 0x8001,
      alpn = string.rep("a", 16), lib_name = "lib\0garbage\1\1\1\1\1", lib_ver = text("9"),
      count = 4000000000 }), reply_length = 76 })
    assert.same({ pid = 4294967295, dst_port = 65535, tls_version = 0x0301, cipher = 0xc030,
      flags = 0x8001, alpn = string.rep("a", 16), lib_name = "lib", lib_ver = "9",
      count = 4000000000 }, h:get_conn_metrics()[1])
  end)

  it("reads as many whole entries as the reply length says, at most the probe's count", function()
    local entries = {}
    for i = 1, 10 do entries[i] = conn({ pid = i }) end
    local body = H.zeros(12) .. table.concat(entries, "", 1, 4)
    local cases = {
      { 12, 0 }, { 75, 0 }, { 76, 1 }, { 12 + 64 * 3 + 10, 3 }, { 12 + 64 * 4, 4 },
      { 12 + 64 * 10, 4 }, { 4294967295, 4 },
    }
    for _, c in ipairs(cases) do
      sim.push("kyi_get_conntrack_metrics", { count = 4 })
      sim.push("kyi_get_conntrack_metrics", { record = body, reply_length = c[1] })
      local r = h:get_conn_metrics()
      assert.equal(c[2], #r)
      for k = 1, c[2] do assert.equal(k, r[k].pid) end
    end
  end)

  it("returns no values when anything goes wrong or there is nothing", function()
    local cases = {
      { "no connections", {}, 1 },
      { "probe fails", { { status = -1, count = 3 } }, 1 },
      { "second call fails", { { count = 3 }, { status = -1, reply_length = 76 } }, 2 },
      { "reply shorter than the header", { { count = 3 }, { reply_length = 11 } }, 2 },
      -- an engine that leaves the reply length alone on the second call
      { "reply length not reported", { { count = 3, reply_length = 76 }, {} }, 2 },
      { "count that no buffer can hold", { { count = 4294967295 } }, 1 },
    }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      for _, a in ipairs(c[2]) do sim.push("kyi_get_conntrack_metrics", a) end
      assert.equal(0, select("#", h:get_conn_metrics()), c[1])
      assert.equal(c[3], #sim.journal("kyi_get_conntrack_metrics"), c[1])
    end
    assert.equal(0, #sim.journal("kyi_get_error"))
  end)
end)
