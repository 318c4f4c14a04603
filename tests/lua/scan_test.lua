-- Scan monitoring of one port and the scan port limits.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local RECORD = 16392
local FIRST, SECOND = 8, 8200

-- The ports whose bits are set in the 8192-byte bitmap at off (byte p // 8, bit p % 8).
local function ports(rec, off)
  local set = {}
  for b = 0, 8191 do
    local byte = rec:byte(off + b + 1)
    if byte ~= 0 then
      for bit = 0, 7 do
        if math.floor(byte / 2 ^ bit) % 2 == 1 then set[#set + 1] = b * 8 + bit end
      end
    end
  end
  return set
end

-- Header words and port sets of a port bitmap record handed to the engine.
local function decode(rec)
  assert.equal(RECORD, #rec)
  return { one = H.rd_u32(rec, 0), flags = H.rd_u32(rec, 4),
           first = ports(rec, FIRST), second = ports(rec, SECOND) }
end

local function range(n)
  local t = {}
  for i = 1, n do t[i] = i end
  return t
end

describe("set_scan_metrics", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("sends one port in the bitmap of its list", function()
    assert.same({ true }, { h:set_scan_metrics({}, { 443 }, {}) })
    local rec = H.only(sim, "kyi_set_scan_monitoring").record
    assert.same({ one = 1, flags = 0, first = { 443 }, second = {} }, decode(rec))
    assert.equal(0x08, rec:byte(FIRST + 55 + 1))

    sim.clear_journal()
    assert.same({ true }, { h:set_scan_metrics({}, {}, { 443 }) })
    rec = H.only(sim, "kyi_set_scan_monitoring").record
    assert.same({ one = 1, flags = 0, first = {}, second = { 443 } }, decode(rec))
    assert.equal(0x08, rec:byte(SECOND + 55 + 1))
    assert.same({ first = {}, second = { 443 } }, sim.control("scan_monitored"))
  end)

  it("turns numbers into ports by truncating to 32 bits and keeping the low 16", function()
    local cases = {
      { -1, 0 }, { -70000, 0 }, { 0/0, 0 }, { 0.99, 0 }, { 65535.9, 65535 }, { 65536, 0 },
      { 70000, 4464 }, { 2 ^ 32 - 1, 65535 }, { 2 ^ 32, 65535 }, { 1e300, 65535 },
      { "80", 80 }, { " 0x10 ", 16 },
    }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      assert.is_true(h:set_scan_metrics({}, { c[1] }, {}))
      assert.same({ c[2] }, decode(H.only(sim, "kyi_set_scan_monitoring").record).first,
        "port " .. tostring(c[1]))
    end
  end)

  it("refuses option flags before looking at the port lists", function()
    for _, opt in ipairs({ "all_tcp", "append", "cleanup", "all", "a", "c", "", "app" }) do
      assert.same({ false, "flags are not support for now" }, { h:set_scan_metrics({ "x", opt }) },
        "option " .. opt)
    end
    assert.same({}, sim.journal("kyi_set_scan_monitoring"))
  end)

  it("ignores options that select no keyword and elements that are not text", function()
    for _, opts in ipairs({ { "all_tcp_x" }, { "appendix", "x" }, { 7 }, { true, {}, print } }) do
      assert.is_true(h:set_scan_metrics(opts, { 22 }, {}))
    end
    assert.equal(4, #sim.journal("kyi_set_scan_monitoring"))
  end)

  it("refuses anything but exactly one list element and sends nothing", function()
    local cases = { { { 80, 443 }, {} }, { { 80 }, { 443 } }, { {}, {} }, { { 80, 80 }, {} },
                    { {}, { 1, 2, 3 } } }
    for _, c in ipairs(cases) do
      assert.same({ false, "only single port is supported for now" },
        { h:set_scan_metrics({}, c[1], c[2]) })
    end
    assert.same({}, sim.journal("kyi_set_scan_monitoring"))
  end)

  it("walks a million ports with a flat stack before refusing them", function()
    local t = os.clock()
    assert.same({ false, "only single port is supported for now" },
      { h:set_scan_metrics({}, range(1000000), {}) })
    assert.is_true(os.clock() - t < 5)
  end)

  it("reports an engine refusal with its fixed message and asks for no error text", function()
    sim.push("kyi_set_scan_monitoring", { status = -5, error = "busy" })
    assert.same({ false, "kyi_set_scan_monitoring error" }, { h:set_scan_metrics({}, { 1 }, {}) })
    assert.same({ 1 }, decode(H.only(sim, "kyi_set_scan_monitoring").record).first)
    assert.same({}, sim.journal("kyi_get_error"))
  end)

  it("raises for arguments of the wrong type and sends nothing", function()
    local cases = {
      { { nil, {}, {} }, "#1 .*table expected" },
      { { "x", {}, {} }, "#1 .*table expected" },
      { { {}, nil, {} }, "#2 .*table expected" },
      { { {}, { 1 } }, "#3 .*table expected" },
      { { {}, { 1, "x" }, {} }, "#2 .*number expected at index 2, got string" },
      { { {}, {}, { {} } }, "#3 .*number expected at index 1, got table" },
    }
    for _, c in ipairs(cases) do
      assert.error_matches(function() h:set_scan_metrics(table.unpack(c[1], 1, 3)) end,
        "bad argument " .. c[2])
    end
    assert.same({}, sim.journal("kyi_set_scan_monitoring"))
  end)
end)

describe("get_scan_metrics", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  -- An answer whose record is the query as sent, with one entry filled in.
  local function entry_record(port, flags, values)
    local pieces = { { 64, H.u16(port) }, { 68, H.u32(flags) } }
    for j, v in ipairs(values) do pieces[#pieces + 1] = { 64 + 8 + (j - 1) * 8, v } end
    return H.record(192, pieces)
  end

  it("reads back the metrics of the monitored port", function()
    assert.is_true(h:set_scan_metrics({}, { 443 }, {}))
    sim.control("scan_feed", { direction = 1, port = 443, flags = 6,
                               values = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 } })
    local r = table.pack(h:get_scan_metrics({ "single_port_tcp_in" }, 443))
    assert.same({ n = 4, true, "", 1,
                  { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, dst_port = 443, flags = 6 } } }, r)
    local e = H.only(sim, "kyi_get_scan_metrics")
    assert.equal(192, e.length)
    assert.equal(H.record(192, { { 0, H.u32(1) }, { 4, H.u32(1) }, { 8, H.u16(443) },
                                 { 12, H.u32(10) }, { 20, H.u32(1) } }), e.record)
    -- the other direction does not monitor 443: no entry
    assert.same({ true, "", 2, {} }, { h:get_scan_metrics({ "single_port_tcp_out" }, 443) })
  end)

  it("selects one direction by keyword prefix and passes the port's low 16 bits", function()
    local cases = {
      { { "single_port_tcp_out" }, 22, 2, 22 },
      { { "single_port_tcp_i" }, 70000, 1, 4464 },
      { { "single_port_tcp_in", "single_port_tcp_in" }, -1, 1, 65535 },
      { { "x", "single_port_tcp_out", true }, "8080", 2, 8080 },
      { { "single_port_tcp_out" }, 22.7, 2, 22 },
    }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      local ok, msg, flags = h:get_scan_metrics(c[1], c[2])
      assert.same({ true, "", c[3] }, { ok, msg, flags })
      local rec = H.only(sim, "kyi_get_scan_metrics").record
      assert.same({ c[3], c[4] }, { H.rd_u32(rec, 4), H.rd_u16(rec, 8) })
    end
  end)

  it("refuses no direction or both, without reading the port or calling the engine", function()
    for _, opts in ipairs({ {}, { "x" }, { "" }, { "single_port_tcp" },
                            { "single_port_tcp_in", "single_port_tcp_out" }, { true } }) do
      assert.same({ false, "only tcp single port supported" }, { h:get_scan_metrics(opts) })
    end
    assert.same({}, sim.journal("kyi_get_scan_metrics"))
  end)

  it("reports an engine failure with its fixed message and asks for no error text", function()
    sim.push("kyi_get_scan_metrics", { status = 1, error = "no metrics" })
    assert.same({ false, "get_scan_metrics() error" },
      { h:get_scan_metrics({ "single_port_tcp_in" }, 80) })
    assert.equal(1, #sim.journal("kyi_get_scan_metrics"))
    assert.same({}, sim.journal("kyi_get_error"))
  end)

  it("reads the engine's counts only within the record and the values asked for", function()
    local rec = entry_record(65535, 0xFFFFFFFF,
      { H.u64(2 ^ 40), string.rep("\255", 8), H.u64(3), H.u64(4), H.u64(5), H.u64(6),
        H.u64(7), H.u64(8), H.u64(9), H.u64(10), H.u64(11) })
    local cases = {
      { 1000000, 4294967295, { 2 ^ 40, -1, 3, 4, 5, 6, 7, 8, 9, 10 } },
      { 1, 3, { 2 ^ 40, -1, 3 } },
      { 1, 0, {} },
      { 0, 10, nil },
    }
    for _, c in ipairs(cases) do
      sim.push("kyi_get_scan_metrics", { record = rec, flags = 0xFFFFFFFF,
                                         entries = c[1], values = c[2] })
      local ok, msg, flags, entries = h:get_scan_metrics({ "single_port_tcp_in" }, 1)
      assert.same({ true, "", 4294967295 }, { ok, msg, flags })
      if c[3] == nil then
        assert.same({}, entries)
      else
        c[3].dst_port, c[3].flags = 65535, 4294967295
        assert.same({ c[3] }, entries)
      end
    end
  end)

  it("raises for arguments of the wrong type", function()
    assert.error_matches(function() h:get_scan_metrics("single_port_tcp_in", 1) end,
      "bad argument #1 .*table expected")
    assert.error_matches(function() h:get_scan_metrics({ "single_port_tcp_in" }) end,
      "bad argument #2 .*number expected")
    assert.error_matches(function() h:get_scan_metrics({ "single_port_tcp_in" }, "x") end,
      "bad argument #2 .*number expected")
    assert.same({}, sim.journal("kyi_get_scan_metrics"))
  end)
end)

describe("set_scan_limit_ports", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("sends the option flags with the port bitmaps", function()
    local cases = {
      { { "clear" }, 1 }, { { "all", "clear" }, 3 }, { { "" }, 1 }, { { "c" }, 1 },
      { { "al" }, 2 }, { { "clearer", "x", "alll" }, 0 }, { { true, {}, 12 }, 0 }, { {}, 0 },
      { { "all", "all" }, 2 },
    }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      assert.same({ true }, { h:set_scan_limit_ports({}, {}, c[1]) })
      assert.same({ one = 1, flags = c[2], first = {}, second = {} },
        decode(H.only(sim, "kyi_set_scan_limit_ports").record))
    end
  end)

  it("sets each port once, in the bitmap of its list, first and last bit included", function()
    assert.is_true(h:set_scan_limit_ports({ 0, 65535, 80, 80, 70000 }, { 80, -3, 65535.5 }, {}))
    local rec = H.only(sim, "kyi_set_scan_limit_ports").record
    assert.same({ one = 1, flags = 0, first = { 0, 80, 4464, 65535 }, second = { 0, 80, 65535 } },
      decode(rec))
    assert.equal(0x01, rec:byte(FIRST + 1))
    assert.equal(0x80, rec:byte(8199 + 1))
  end)

  it("takes any number of ports with a flat stack", function()
    local t = os.clock()
    assert.is_true(h:set_scan_limit_ports(range(1000000), range(1000), { "all" }))
    assert.is_true(os.clock() - t < 5)
    local limits = sim.control("scan_limits")
    assert.equal(65536, #limits.first)     -- a million ports wrap round the 16 bits
    assert.same(range(1000), limits.second)
    assert.equal(1, limits.all)
  end)

  it("the default engine adds to its limits until a record clears them", function()
    assert.is_true(h:set_scan_limit_ports({ 22 }, { 53 }, {}))
    assert.is_true(h:set_scan_limit_ports({ 443 }, {}, { "all" }))
    assert.same({ first = { 22, 443 }, second = { 53 }, all = 1, records = 2 },
      sim.control("scan_limits"))
    assert.is_true(h:set_scan_limit_ports({ 8080 }, {}, { "clear" }))
    assert.same({ first = { 8080 }, second = {}, all = 0, records = 3 },
      sim.control("scan_limits"))
  end)

  it("returns nil and the error text when the engine refuses the record", function()
    sim.push("kyi_set_scan_limit_ports", { status = -1, error = "limits are locked" })
    assert.same({ nil, "limits are locked" }, { h:set_scan_limit_ports({ 1 }, { 2 }, {}) })
    local e = H.only(sim, "kyi_get_error")
    assert.equal(100, e.size)
    assert.equal(H.only(sim, "kyi_set_scan_limit_ports").handle, e.handle)
  end)

  it("raises for arguments of the wrong type, sends nothing and leaks nothing", function()
    local cases = {
      { { nil, {}, {} }, "#1 .*table expected" },
      { { {}, 5, {} }, "#2 .*table expected" },
      { { {}, {}, "clear" }, "#3 .*table expected" },
      { { { 1, 2, false }, {}, {} }, "#1 .*number expected at index 3, got boolean" },
      { { {}, { "y" }, {} }, "#2 .*number expected at index 1, got string" },
    }
    for _ = 1, 50 do
      for _, c in ipairs(cases) do
        assert.error_matches(function() h:set_scan_limit_ports(table.unpack(c[1], 1, 3)) end,
          "bad argument " .. c[2])
      end
    end
    assert.same({}, sim.journal("kyi_set_scan_limit_ports"))
  end)
end)

describe("scan methods", function()
  before_each(H.fresh)

  it("check the handle first", function()
    local h = kyi.open()
    local mt = debug.getmetatable(h)
    h:close()
    local calls = {
      { "set_scan_metrics", { "append" } }, { "get_scan_metrics", { "single_port_tcp_in" }, 1 },
      { "set_scan_limit_ports", {}, {}, {} },
    }
    for _, c in ipairs(calls) do
      assert.error_matches(function() h[c[1]](h, c[2], c[3], c[4]) end, "kyi handle already closed")
      assert.error_matches(function() mt[c[1]]({}, c[2], c[3], c[4]) end, "kyi handle expected")
    end
    for _, c in ipairs({ "kyi_set_scan_monitoring", "kyi_get_scan_metrics",
                         "kyi_set_scan_limit_ports" }) do
      assert.same({}, sim.journal(c))
    end
  end)
end)
