-- Web reputation: URL events, ratings, block pages and web telemetry.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local BUF = 8192
local CODE_V1, CODE_V2, CODE_TELEMETRY = 0x6E47007A, 0x7647007A, 0x8147007A

-- s with bytes b written at offset off (0-based)
local function put(s, off, b)
  return s:sub(1, off) .. b .. s:sub(off + #b + 1)
end

-- A URL event record. t gives the texts (uri, host, ua, ref) and may override any
-- length, the event type, the separator byte and the filler of the unread bytes.
local function event(version, t)
  t = t or {}
  local uri, host, ua, ref = t.uri or "/p", t.host or "h.example", t.ua or "", t.ref or ""
  local v2 = version == 2
  local s = string.rep(t.junk or "\0", v2 and 96 or 52)
  s = put(s, 0, H.u32(t.type or version))
  s = put(s, 4, H.u32(t.msg_size or 0))
  s = put(s, 12, H.u32(t.req_id or 0))
  local o = 0
  if v2 then s = put(s, 16, H.u32(t.pid or 0)); o = 4 end
  s = put(s, 16 + o, t.port or "\0\0")
  s = put(s, 20 + o, t.ip4 or "\0\0\0\0")
  s = put(s, 24 + o, t.ip6 or H.zeros(16))
  s = put(s, 40 + o, H.u32(t.host_len or #host))
  s = put(s, 44 + o, H.u32(t.uri_len or #uri))
  if v2 then
    s = put(s, 52, H.u32(t.ua_len or #ua))
    s = put(s, 56, H.u32(t.ref_len or #ref))
    s = put(s, 92, H.u32(t.flags or 0))
  else
    s = put(s, 48, H.u32(t.flags or 0))
  end
  local sep = t.sep or "\0"
  s = s .. uri .. sep .. host .. sep
  if v2 and #ua > 0 then s = s .. ua .. sep end
  if v2 and #ref > 0 then s = s .. ref .. sep end
  return s
end

-- Calls f and returns its error message, failing when it does not raise.
local function raised(f)
  local ok, err = pcall(f)
  assert.is_false(ok, "expected an error")
  return tostring(err)
end

local function assert_raises(msg, f)
  local err = raised(f)
  assert.equal(msg, err:sub(-#msg), err)
end

local IP6_2001_DB8_1 = "\32\1\13\184" .. H.zeros(11) .. "\1"

describe("event_get", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("selects the record version from its second argument", function()
    local cases = {
      { { n = 0 }, CODE_V2 }, { { 2 }, CODE_V2 }, { { "7" }, CODE_V2 }, { { n = 1 }, CODE_V2 },
      { { {} }, CODE_V2 }, { { true }, CODE_V2 }, { { "x" }, CODE_V2 }, { { 0.5 }, CODE_V2 },
      { { -1 }, CODE_V2 }, { { 1 / 0 }, CODE_V2 }, { { 0 / 0 }, CODE_V2 },
      { { 1 }, CODE_V1 }, { { "1" }, CODE_V1 }, { { 1.9 }, CODE_V1 }, { { " 1 " }, CODE_V1 },
      { { 2 ^ 32 + 1 }, CODE_V1 },    -- truncated to 32 bits
    }
    for i, c in ipairs(cases) do
      sim.clear_journal()
      sim.push("kyi_ioctl", { status = -1, error = "none" })
      h:event_get(table.unpack(c[1], 1, c[1].n or 1))
      local e = H.only(sim, "kyi_ioctl")
      assert.equal(c[2], e.code, "case " .. i)
      assert.same({ 1, 0, BUF, 1 }, { e.in_null, e.in_len, e.out_len, e.returned_null })
    end
  end)

  it("decodes a version 2 record", function()
    local rec = event(2, {
      msg_size = 0xFFFFFFF0, req_id = 0xFFFFFFFF, pid = 0xFFFFFFFF, port = "\1\187",
      ip4 = "\1\0\168\192", uri = "/a?b=c", host = "www.example.com", ua = "UA/1",
      ref = "http://r.example/", flags = 0xFFFFFFC0 + 0x1B, junk = "\255", sep = "\255",
    })
    sim.push("kyi_ioctl", { record = rec, fill = 0xFF })
    assert.same({
      event_type = 2, msg_size = 4294967280, req_id = 4294967295, domain_len = 15,
      uri_len = 6, method_post = true, method_get = true, ip_v6 = false, is_proxy = true,
      is_https = true, is_sni = false, port = 443, pid = 4294967295, url = "/a?b=c",
      host = "www.example.com", ip = "192.168.0.1", user_agent = "UA/1",
      referer = "http://r.example/",
    }, h:event_get())
  end)

  it("decodes a version 1 record, IPv6 address included", function()
    local rec = event(1, {
      msg_size = 77, req_id = 9, port = "\0\80", ip6 = IP6_2001_DB8_1, uri = "/x",
      host = "v1.example", flags = 0x3F, junk = "\255", sep = "\7",
    })
    sim.push("kyi_ioctl", { record = rec, fill = 0x41 })
    assert.same({
      event_type = 1, msg_size = 77, req_id = 9, domain_len = 10, uri_len = 2,
      method_post = true, method_get = true, ip_v6 = true, is_proxy = true, is_https = true,
      port = 80, url = "/x", host = "v1.example", ip = "2001:db8::1",
    }, h:event_get(1))
  end)

  it("formats the address by the IPv6 flag", function()
    local cases = {
      { 0x04, "2001:db8::1" }, { 0x00, "10.0.0.255" }, { 0x04, "::", H.zeros(16) },
    }
    for _, c in ipairs(cases) do
      sim.push("kyi_ioctl", { record = event(2, { flags = c[1], ip4 = "\255\0\0\10",
        ip6 = c[3] or IP6_2001_DB8_1 }) })
      assert.equal(c[2], h:event_get().ip)
    end
  end)

  it("reports SNI only for an HTTPS event without URI", function()
    local cases = {
      { "", 0x30, true }, { "/abcd", 0x30, false }, { "", 0x20, false }, { "", 0x10, false },
    }
    for _, c in ipairs(cases) do
      sim.push("kyi_ioctl", { record = event(2, { uri = c[1], flags = c[2], host = "sni.example" }) })
      local ev = h:event_get()
      assert.equal(c[3], ev.is_sni)
      assert.equal(c[1], ev.url)
      assert.equal("sni.example", ev.host)
    end
  end)

  it("has user_agent and referer only when their lengths are not 0", function()
    local cases = {
      { "agent", "ref", "agent", "ref" },
      { "", "ref", nil, "ref" },        -- the referer follows the host's separator
      { "agent", "", "agent", nil },
      { "", "", nil, nil },
    }
    for _, c in ipairs(cases) do
      sim.push("kyi_ioctl", { record = event(2, { ua = c[1], ref = c[2], sep = "#" }), fill = 0x23 })
      local ev = h:event_get()
      assert.equal(c[3], ev.user_agent)
      assert.equal(c[4], ev.referer)
      assert.equal("h.example", ev.host)
    end
  end)

  it("ends a text at an embedded zero byte but reports its full length", function()
    sim.push("kyi_ioctl", { record = event(2, { uri = "/a\0cdef" }) })
    local ev = h:event_get()
    assert.equal("/a", ev.url)
    assert.equal(7, ev.uri_len)
  end)

  it("raises a mismatch for an event type other than the version asked for", function()
    sim.push("kyi_ioctl", { record = event(2) })
    assert_raises("mismatch event type 2. expected 1", function() h:event_get(1) end)
    sim.push("kyi_ioctl", { record = event(2, { type = 0xFFFFFFFF }) })
    assert_raises("mismatch event type -1. expected 2", function() h:event_get() end)
    sim.push("kyi_ioctl", { record = event(1) })
    assert_raises("mismatch event type 1. expected 2", function() h:event_get(2) end)
  end)

  it("reads an engine that reports success without writing as event type 0, never as the last event", function()
    for _, version in ipairs({ 1, 2 }) do
      sim.push("kyi_ioctl", { record = event(version) })
      assert.equal(version, h:event_get(version).event_type)
      sim.push("kyi_ioctl", {})   -- the buffer is left as it is
      assert_raises("mismatch event type 0. expected " .. version, function() h:event_get(version) end)
    end
  end)

  it("refuses texts that run to or past the end of the buffer, without wrap-around", function()
    local cases = {
      { 2, { uri_len = 8095, host_len = 0 }, "invalid length uri=8095 host=0 buf=8192" },
      { 2, { uri_len = 4294967295, host_len = 0 }, "invalid length uri=4294967295 host=0 buf=8192" },
      -- 96 + uri length is 2^32: a 32-bit sum would wrap to 0
      { 2, { uri_len = 4294967200, host_len = 10 }, "invalid length uri=4294967200 host=10 buf=8192" },
      { 2, { uri_len = 0, host_len = 8095 }, "invalid length uri=0 host=8095 buf=8192" },
      { 2, { uri_len = 0, host_len = 4294967199 }, "invalid length uri=0 host=4294967199 buf=8192" },
      { 1, { uri_len = 8139, host_len = 0 }, "invalid length uri=8139 host=0 buf=8192" },
      { 1, { uri_len = 4294967244, host_len = 0 }, "invalid length uri=4294967244 host=0 buf=8192" },
      { 2, { uri_len = 1, host_len = 1, ua_len = 8092 },
        "invalid length uri=1 host=1 uagent=8092 buf=8192" },
      { 2, { uri_len = 1, host_len = 1, ua_len = 4294967196 },
        "invalid length uri=1 host=1 uagent=4294967196 buf=8192" },
      { 2, { uri_len = 1, host_len = 1, ua_len = 0, ref_len = 8092 },
        "invalid length uri=1 host=1 uagent=0 referer=8092 buf=8192" },
      { 2, { uri_len = 1, host_len = 1, ua_len = 2, ref_len = 4294967295 },
        "invalid length uri=1 host=1 uagent=2 referer=4294967295 buf=8192" },
      { 2, { uri_len = 1, host_len = 1, ua_len = 2, ref_len = 4294967192 },
        "invalid length uri=1 host=1 uagent=2 referer=4294967192 buf=8192" },
    }
    for _, c in ipairs(cases) do
      local t = c[2]
      t.uri, t.host = "", ""
      sim.push("kyi_ioctl", { record = event(c[1], t) })
      assert_raises(c[3], function() h:event_get(c[1]) end)
    end
  end)

  it("accepts texts that end with their separator in the last byte", function()
    local cases = {
      { 2, { uri = ("u"):rep(8094), host = "" }, "url", ("u"):rep(8094) },
      { 2, { uri = "", host = ("h"):rep(8094) }, "host", ("h"):rep(8094) },
      { 1, { uri = ("u"):rep(8138), host = "" }, "url", ("u"):rep(8138) },
      { 2, { uri = "a", host = "b", ua = ("a"):rep(8091) }, "user_agent", ("a"):rep(8091) },
      { 2, { uri = "a", host = "b", ref = ("r"):rep(8091) }, "referer", ("r"):rep(8091) },
    }
    for _, c in ipairs(cases) do
      c[2].sep = "\255"
      local rec = event(c[1], c[2])
      assert.equal(BUF, #rec)
      sim.push("kyi_ioctl", { record = rec })
      assert.equal(c[4], h:event_get(c[1])[c[3]])
    end
  end)

  it("terminates every text itself when the engine leaves no zero byte", function()
    local rec = event(2, { uri_len = 3, host_len = 4, ua_len = 5, ref_len = 6, uri = "",
      host = "", sep = "A" })
    sim.push("kyi_ioctl", { record = rec:sub(1, 96), fill = 0x41 })
    local ev = h:event_get()
    assert.same({ "AAA", "AAAA", "AAAAA", "AAAAAA" }, { ev.url, ev.host, ev.user_agent, ev.referer })
  end)

  it("returns nil and the error text when the engine call fails", function()
    sim.push("kyi_ioctl", { status = 11, error = "no event" })
    assert.same({ n = 2, nil, "no event" }, table.pack(h:event_get()))
    assert.equal(H.only(sim, "kyi_ioctl").handle, H.only(sim, "kyi_get_error").handle)
  end)

  it("takes the default engine's events in either version", function()
    sim.control("wrs_clear_events")
    local id = sim.control("wrs_event", { host = "a.example", uri = "/q", ip = "203.0.113.5",
      port = 8080, pid = 77, flags = 0x01, user_agent = "ua", referer = "rf" })
    sim.control("wrs_event", { host = "b.example", uri = "", ip = "2001:db8::1", flags = 0x30 })
    local ev = h:event_get()
    assert.same({ id, 2, "a.example", "/q", "203.0.113.5", 8080, 77, true, false, "ua", "rf" },
      { ev.req_id, ev.event_type, ev.host, ev.url, ev.ip, ev.port, ev.pid, ev.method_post,
        ev.method_get, ev.user_agent, ev.referer })
    ev = h:event_get(1)
    assert.same({ 1, "b.example", "", "2001:db8::1", 443, true, true },
      { ev.event_type, ev.host, ev.url, ev.ip, ev.port, ev.ip_v6, ev.is_https })
    assert.is_nil(ev.is_sni)
    local r = table.pack(h:event_get())
    assert.same({ n = 2, nil, "no URL event queued" }, r)
  end)

  it("holds three URL events after a reset", function()
    local hosts = {}
    for _ = 1, 3 do hosts[#hosts + 1] = h:event_get().host end
    assert.same({ "www.example.com", "shop.example.net", "malware.example.test" }, hosts)
    assert.is_nil(h:event_get())
  end)
end)

describe("wrs_rate", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
    sim.set("kyi_wrs_rate", {})        -- the engine accepts every rating unchanged
  end)
  after_each(function() h:close() end)

  local function sent()
    return sim.journal("kyi_wrs_rate")[#sim.journal("kyi_wrs_rate")].record
  end

  it("hands the engine a 140-byte rating record and returns it", function()
    local r = h:wrs_rate(7, 3, 1, 1, "http://cfg.example/x", 6, true)
    local rec = sent()
    assert.equal(140, #rec)
    assert.equal(H.u32(7) .. H.u32(3) .. "\27" .. "http://cfg.example/x"
      .. H.zeros(128 - 20) .. H.zeros(3), rec)
    assert.same({ req_id = 7, rating = 3, block = 1, locale = 1, cfg_link = "http://cfg.example/x" }, r)
  end)

  it("builds the rating flags from arguments 4, 5, 7 and 8", function()
    local cases = {
      { { 3, 2 }, 0x01, 1, 0 },
      { { 0, 1 }, 0x02, 0, 1 },
      { { 1, 1, 6 }, 0x0B, 1, 1 },
      { { 0, 0, 6 }, 0x08, 0, 0 },
      { { 0, 0, 1 }, 0x04, 0, 0 },
      { { 0, 0, -1 }, 0x0C, 0, 0 },
      { { 0, 0, "6" }, 0x08, 0, 0 },
      { { 0, 0, "x" }, 0x00, 0, 0 },
      { { 0, 0, {} }, 0x00, 0, 0 },
      { { 0, 0, nil, true }, 0x10, 0, 0 },
      { { 0, 0, nil, 0 }, 0x10, 0, 0 },        -- 0 is true in Lua
      { { 0, 0, nil, false }, 0x00, 0, 0 },
      { { "1", 4294967297 }, 0x03, 1, 1 },
      { { -1, -2 }, 0x01, 1, 0 },
    }
    for i, c in ipairs(cases) do
      local a = c[1]
      local r = h:wrs_rate(1, 2, a[1], a[2], "l", a[3], a[4])
      assert.equal(c[2], H.rd_u8(sent(), 8), "case " .. i)
      assert.same({ c[3], c[4] }, { r.block, r.locale }, "case " .. i)
    end
  end)

  it("copies at most 127 bytes of the link and always ends it with a zero byte", function()
    local cases = {
      { ("L"):rep(200), ("L"):rep(127) },
      { ("L"):rep(127), ("L"):rep(127) },
      { ("L"):rep(126), ("L"):rep(126) },
      { "", "" },
      { "ab\0cd", "ab" },
      { 12, "12" },
    }
    for _, c in ipairs(cases) do
      local r = h:wrs_rate(1, 2, 0, 0, c[1])
      assert.equal(c[2], r.cfg_link)
      local rec = sent()
      assert.equal(c[2] .. H.zeros(128 - #c[2]), H.field(rec, 9, 128))
      assert.equal(H.zeros(3), H.field(rec, 137, 3))
    end
  end)

  it("reads request id and rating modulo 2^32", function()
    local r = h:wrs_rate(-1, "42", 0, 0, "")
    assert.equal(H.u32(0xFFFFFFFF) .. H.u32(42), H.field(sent(), 0, 8))
    assert.same({ 4294967295, 42 }, { r.req_id, r.rating })
    r = h:wrs_rate(2 ^ 32 + 5, 7, 0, 0, "")
    assert.same({ 5, 7 }, { r.req_id, r.rating })
  end)

  it("raises argument errors in argument order and sends nothing", function()
    local cases = {
      { {}, 2 },
      { { "x", 1, 1, 1, "l" }, 2 },
      { { 1 }, 3 },
      { { 1, 2, {}, 1, "l" }, 4 },
      { { 1, 2, 3, "four", "l" }, 5 },
      { { 1, 2, 3, "four" }, 5 },
      { { 1, 2, 3, 4 }, 6 },         -- arguments 2 to 5 are read first
      { { 1, 2, 3, 4, {} }, 6 },
      { { 1, 2, 3, 4, nil, 6, true }, 6 },
    }
    for _, c in ipairs(cases) do
      -- called as a field, not a method, so Lua reports the real argument numbers
      local err = raised(function() h.wrs_rate(h, table.unpack(c[1], 1, 7)) end)
      assert.matches("bad argument #" .. c[2], err)
    end
    assert.equal(0, #sim.journal("kyi_wrs_rate"))
  end)

  it("reports the record as the engine left it", function()
    local changed = H.u32(99) .. H.u32(5) .. "\2" .. ("C"):rep(131)
    sim.push("kyi_wrs_rate", { record = changed })
    local r = h:wrs_rate(1, 2, 1, 0, "link")
    -- a link the engine left without its zero byte is read within its 128-byte field
    assert.same({ req_id = 99, rating = 5, block = 0, locale = 1, cfg_link = ("C"):rep(128) }, r)
  end)

  it("returns nil and the handle's error text when the engine refuses", function()
    sim.push("kyi_wrs_rate", { status = -1, error = "request expired" })
    assert.same({ n = 2, nil, "request expired" }, table.pack(h:wrs_rate(1, 2, 0, 0, "")))
    assert.equal(H.only(sim, "kyi_wrs_rate").handle, H.only(sim, "kyi_get_error").handle)
  end)

  it("stores the default engine's ratings by request id", function()
    sim.set("kyi_wrs_rate", nil)
    local ev = h:event_get()
    assert.is_table(h:wrs_rate(ev.req_id, 12, 1, 0, "cfg"))
    assert.same({ rating = 12, flags = 1, cfg_link = "cfg" },
      sim.control("wrs_rating", { req_id = ev.req_id }))
    h:wrs_rate(ev.req_id, 13, 0, 0, "again")
    assert.equal(13, sim.control("wrs_rating", { req_id = ev.req_id }).rating)
    assert.same({ n = 2, nil, "unknown request id" }, table.pack(h:wrs_rate(424242, 1, 0, 0, "")))
  end)
end)

describe("block pages", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("stores a page and reads it back", function()
    assert.equal(0, h:wrs_setpage("mypage", 3, "<p>stop</p>"))
    assert.equal("number", type(h:wrs_setpage("other", 3, "x")))
    assert.equal("<p>stop</p>", h:wrs_getpage("mypage", 3))
    local s = sim.journal("kyi_wrs_setpage")[1]
    assert.same({ "mypage", 3, "<p>stop</p>" }, { s.name, s.type, s.text })
    local g = H.only(sim, "kyi_wrs_getpage")
    assert.same({ "mypage", 3, 2048 }, { g.name, g.type, g.size })
  end)

  it("cuts the page type to 8 bits", function()
    h:wrs_setpage("p", 258, "two")
    assert.equal(2, H.only(sim, "kyi_wrs_setpage").type)
    assert.equal("two", h:wrs_getpage("p", 2))
    assert.equal("two", h:wrs_getpage("p", 258))
    assert.equal(2, sim.journal("kyi_wrs_getpage")[2].type)
  end)

  it("reads the page text only within its buffer", function()
    sim.push("kyi_wrs_getpage", { text = ("P"):rep(3000) })
    assert.equal(("P"):rep(2048), h:wrs_getpage("big", 0))
    sim.push("kyi_wrs_getpage", { text = "short\0" .. ("x"):rep(100) })
    assert.equal("short", h:wrs_getpage("big", 0))
    -- success without a text written: an empty page, not what the stack held
    sim.push("kyi_wrs_getpage", { text = ("P"):rep(2048) })
    h:wrs_getpage("big", 0)
    sim.push("kyi_wrs_getpage", { status = 0 })
    assert.equal("", h:wrs_getpage("big", 0))
  end)

  it("returns nil and the error text asked without a handle", function()
    sim.push("kyi_wrs_getpage", { status = -1, error = "no page here" })
    assert.same({ n = 2, nil, "no page here" }, table.pack(h:wrs_getpage("x", 1)))
    sim.push("kyi_wrs_setpage", { status = -1, error = "store full" })
    assert.same({ n = 2, nil, "store full" }, table.pack(h:wrs_setpage("x", 1, "t")))
    for _, e in ipairs(sim.journal("kyi_get_error")) do assert.is_nil(e.handle) end
    assert.equal(2, #sim.journal("kyi_get_error"))
    assert.same({ n = 2, nil, "no such page" }, table.pack(h:wrs_getpage("missing", 9)))
  end)

  it("raises argument errors and sends nothing", function()
    local cases = {
      { "wrs_getpage", {}, 2 }, { "wrs_getpage", { "n" }, 3 }, { "wrs_getpage", { {}, 1 }, 2 },
      { "wrs_getpage", { "n", "x" }, 3 },
      { "wrs_setpage", { "n", 1 }, 4 }, { "wrs_setpage", { "n" }, 3 },
      { "wrs_setpage", { nil, 1, "t" }, 2 }, { "wrs_setpage", { "n", 1, {} }, 4 },
    }
    for _, c in ipairs(cases) do
      local err = raised(function() h[c[1]](h, table.unpack(c[2], 1, 3)) end)
      assert.matches("bad argument #" .. c[3], err)
    end
    assert.equal(0, #sim.journal("kyi_wrs_getpage"))
    assert.equal(0, #sim.journal("kyi_wrs_setpage"))
  end)

  it("holds the block page after a reset", function()
    assert.matches("blocked", h:wrs_getpage("block", 0))
  end)
end)

-- A telemetry record. Its size is exactly its fixed part and texts unless body_len or
-- pad says otherwise; uri_len and domain_len may lie.
local function tele(t)
  t = t or {}
  local uri, dom = t.uri or "/", t.domain or "d.example"
  local texts = uri .. (t.sep or "\0") .. dom .. (t.sep or "\0") .. ("\0"):rep(t.pad or 0)
  local s = string.rep(t.junk or "\0", 72)
  s = put(s, 4, H.u32(t.body_len or 64 + #texts))
  s = put(s, 8, H.u32(t.uri_len or #uri))
  s = put(s, 12, H.u32(t.domain_len or #dom))
  s = put(s, 16, H.u32(t.pid or 0))
  s = put(s, 24, H.u64(t.time or 0))
  s = put(s, 64, H.u16(t.word or 0x0002))
  return s .. texts
end

local function uris(list)
  local out = {}
  for i, r in ipairs(list) do out[i] = r.uri end
  return out
end

describe("get_wrs_telemetric", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("returns an empty list for a returned length of 0", function()
    sim.push("kyi_ioctl", { record = tele(), returned = 0 })
    local r = table.pack(h:get_wrs_telemetric("ignored"))
    assert.same({ n = 1, {} }, r)
    local e = H.only(sim, "kyi_ioctl")
    assert.same({ CODE_TELEMETRY, 1, 0, BUF, 0, 0 },
      { e.code, e.in_null, e.in_len, e.out_len, e.returned_null, e.returned_in })
  end)

  it("decodes a record", function()
    sim.push("kyi_ioctl", { record = tele({ uri = "/login", domain = "bank.example",
      pid = 0xFFFFFFFF, time = 2 ^ 40, word = 0x652C, junk = "\255", sep = "\255" }), fill = 0xFF })
    assert.same({ {
      method = "POST", uri = "/login", domain = "bank.example", pid = 4294967295,
      status_code = 404, request_time = 2 ^ 40, action = "Block",
    } }, h:get_wrs_telemetric())
  end)

  it("walks records up to the returned length", function()
    local a = tele({ uri = "/a", domain = "x", pad = 23 })
    local b = tele({ uri = "/b", domain = "y", pad = 23 })
    assert.equal(100, #a)
    for _, c in ipairs({ { 200, { "/a", "/b" } }, { 150, { "/a" } }, { 199, { "/a" } },
                         { 100, { "/a" } }, { 99, {} }, { 300, { "/a", "/b" } } }) do
      sim.push("kyi_ioctl", { record = a .. b, returned = c[1] })
      assert.same(c[2], uris(h:get_wrs_telemetric()))
    end
  end)

  it("names the method codes and reads status and action from the request word", function()
    local names = { [2] = "GET", [6] = "HEAD", [10] = "CONNECT", [12] = "POST", [17] = "OPTIONS",
      [18] = "PUT", [19] = "DELETE", [20] = "TRACE", [21] = "Others" }
    local recs = {}
    for code = 0, 31 do recs[#recs + 1] = tele({ word = code + 0x20 * (code % 2) + 64 * (code * 31) }) end
    sim.push("kyi_ioctl", { record = table.concat(recs) })
    local list = h:get_wrs_telemetric()
    assert.equal(32, #list)
    for code = 0, 31 do
      local r = list[code + 1]
      assert.equal(names[code] or "", r.method, "code " .. code)
      assert.equal(code % 2 == 1 and "Block" or "Pass", r.action)
      assert.equal(code * 31, r.status_code)
    end
    sim.push("kyi_ioctl", { record = tele({ word = 0x0002 }) .. tele({ word = 0xFFFF }) })
    list = h:get_wrs_telemetric()
    assert.same({ "GET", "Pass", 0 }, { list[1].method, list[1].action, list[1].status_code })
    assert.same({ "", "Block", 1023 }, { list[2].method, list[2].action, list[2].status_code })
  end)

  it("reads an empty URI and the domain right after its separator", function()
    sim.push("kyi_ioctl", { record = tele({ uri = "", domain = "only.example", sep = "\1" }), fill = 1 })
    local r = h:get_wrs_telemetric()[1]
    assert.same({ "", "only.example" }, { r.uri, r.domain })
  end)

  it("ends the walk at a record that lies about its lengths, keeping those before", function()
    local a = tele({ uri = "/a" })
    local cases = {
      { "a body too short for the fixed fields", tele({ body_len = 63 }) },
      { "an empty body", tele({ body_len = 0 }) },
      { "texts one byte past the record", tele({ uri = "/b", domain = "y", domain_len = 2 }) },
      { "a URI length near 2^32", tele({ uri_len = 0xFFFFFFFF, domain_len = 1 }) },
      { "a domain length near 2^32", tele({ uri_len = 1, domain_len = 0xFFFFFFFE }) },
      { "a body length that wraps 32 bits", tele({ body_len = 0xFFFFFFF8 }) },
      { "a record past the end of the buffer", tele({ body_len = BUF }) },
    }
    for _, c in ipairs(cases) do
      for _, returned in ipairs({ BUF, BUF + 1, 0xFFFFFFFF }) do
        sim.push("kyi_ioctl", { record = a .. c[2] .. tele({ uri = "/c" }), fill = 0xFF,
          returned = returned })
        assert.same({ "/a" }, uris(h:get_wrs_telemetric()), c[1])
      end
    end
  end)

  it("reads records only within the buffer when the returned length is above it", function()
    local first = tele({ uri = "/a", domain = "x", pad = 23 })
    -- a record of n bytes right after the first one
    local function second(n) return tele({ uri = ("u"):rep(n - 75), domain = "z" }) end
    local cases = {
      { 8092, { "/a", ("u"):rep(8017) } },   -- ends at the buffer's last byte
      { 8088, { "/a", ("u"):rep(8013) } },   -- leaves 4 bytes, too few for a header
      { 8093, { "/a" } },                    -- runs one byte past the buffer
      { 8084, { "/a", ("u"):rep(8009) }, H.u32(0) .. H.u32(0) },   -- then an 8-byte record
    }
    for _, c in ipairs(cases) do
      for _, returned in ipairs({ BUF, BUF + 8, 0xFFFFFFFF }) do
        sim.push("kyi_ioctl", { record = first .. second(c[1]) .. (c[3] or ""), fill = 0xFF,
          returned = returned })
        assert.same(c[2], uris(h:get_wrs_telemetric()))
      end
    end
  end)

  it("returns nil and the error text when the engine call fails", function()
    sim.push("kyi_ioctl", { status = -5, error = "telemetry off" })
    assert.same({ n = 2, nil, "telemetry off" }, table.pack(h:get_wrs_telemetric()))
  end)

  it("reports the requests the default engine has rated", function()
    assert.same({}, h:get_wrs_telemetric())
    local ids = {}
    for i = 1, 3 do
      local ev = h:event_get()
      ids[i] = ev.req_id
      h:wrs_rate(ev.req_id, 10 * i, i == 3 and 1 or 0, 0, "")
    end
    local list = h:get_wrs_telemetric()
    assert.equal(3, #list)
    assert.same({ "GET", "/index.html", "www.example.com", 1200, 200, "Pass" },
      { list[1].method, list[1].uri, list[1].domain, list[1].pid, list[1].status_code, list[1].action })
    assert.same({ "POST", "/checkout", "shop.example.net" }, { list[2].method, list[2].uri, list[2].domain })
    assert.same({ "CONNECT", "", "malware.example.test", 403, "Block" },
      { list[3].method, list[3].uri, list[3].domain, list[3].status_code, list[3].action })
    assert.is_true(list[2].request_time > list[1].request_time)
    assert.same({}, h:get_wrs_telemetric())
    sim.control("wrs_telemetry", { uri = "/t", domain = "t.example", method = 6, status = 301,
      blocked = 1, time = 2 ^ 41, pid = 5 })
    assert.same({ { method = "HEAD", uri = "/t", domain = "t.example", pid = 5, status_code = 301,
      request_time = 2 ^ 41, action = "Block" } }, h:get_wrs_telemetric())
  end)
end)

describe("web reputation handle check", function()
  before_each(H.fresh)

  it("raises before touching the engine", function()
    local h = kyi.open()
    h:close()
    local calls = {
      { "event_get" }, { "wrs_rate", 1, 2, 0, 0, "l" }, { "wrs_getpage", "p", 0 },
      { "wrs_setpage", "p", 0, "t" }, { "get_wrs_telemetric" },
    }
    local mt = debug.getmetatable(h)
    for _, c in ipairs(calls) do
      assert.matches("kyi handle already closed", raised(function() h[c[1]](h, table.unpack(c, 2)) end))
      assert.matches("kyi handle expected", raised(function() mt[c[1]]({}, table.unpack(c, 2)) end))
    end
    for _, name in ipairs({ "kyi_ioctl", "kyi_wrs_rate", "kyi_wrs_getpage", "kyi_wrs_setpage" }) do
      assert.equal(0, #sim.journal(name))
    end
  end)
end)
