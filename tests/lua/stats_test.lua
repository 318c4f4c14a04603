-- Engine statistics: get_metrics, its statistics block header, the counter and pool
-- tables, and the error table.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local function keys(t)
  local k = {}
  for name in pairs(t) do k[#k + 1] = name end
  table.sort(k)
  return k
end

describe("get_metrics", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("hands the engine a 6408-byte block with the module's header", function()
    local r = table.pack(h:get_metrics())
    assert.equal(1, r.n)
    assert.is_table(r[1].stats)
    local e = H.only(sim, "kyi_get_stats")
    assert.equal(6408, e.size)
    assert.equal(H.u32(12) .. H.u32(6) .. H.u32(0) .. H.u32(6443) .. H.u32(1) .. H.u32(64)
      .. H.u16(0x0113) .. H.u16(0x001E) .. H.u16(1) .. H.u16(0x0020) .. H.zeros(8),
      e.header:sub(1, 40))
    assert.same({ 64, 1728, 1968 }, { e.area1, e.area2, e.area3 })
    assert.equal(0, #sim.journal("kyi_get_error"))
  end)

  it("turns the default engine's counters and pools into tables", function()
    local m = h:get_metrics()
    assert.same({ "memory_stats", "stats" }, keys(m))
    assert.equal(112, m.stats.tcp__drops)
    assert.equal(86400, m.stats["engine:uptime"])   -- no colon-space pair: unchanged
    assert.is_nil(m.stats["tcp: drops"])
    assert.same({ total_bytes = 8388608, buffers = 3870, total_buffers = 4096,
      alloc_failures = 0, bytes_per_buf = 2048 }, m.memory_stats["packet buffers"])
    assert.same({ total_bytes = 1048576, buffers = 1, total_buffers = 1,
      alloc_failures = 0 }, m.memory_stats["log queue"])
    assert.is_table(m.memory_stats["tls: sessions"])   -- pool names are kept as they are
    assert.is_nil(m.memory_stats["ip6 reassembly"])    -- count 0
  end)

  local flags = {
    { "true", { true }, 1 },
    { "false", { false }, 0 },
    { "the number 1", { 1 }, 0 },
    { "the string true", { "true" }, 0 },
    { "nil", { nil }, 0 },
    { "no argument", {}, 0 },
  }
  for _, c in ipairs(flags) do
    it("passes flag " .. c[3] .. " for " .. c[1], function()
      local m = h:get_metrics(table.unpack(c[2], 1, #c[2]))
      assert.equal(c[3], H.only(sim, "tb_iter_stats").flag)
      -- the default engine reports its detail counters only with a nonzero flag
      assert.equal(c[3] == 1, m.stats["tcp__out of window"] ~= nil)
    end)
  end

  it("cuts counter names to 255 bytes and replaces only the first colon-space", function()
    local long = string.rep("n", 300)
    local names = {
      { "tcp: drops", "tcp__drops" },
      { "a: b: c", "a__b: c" },
      { "a:b", "a:b" },
      { ": ", "__" },
      { "x :", "x :" },
      { long, long:sub(1, 255) },
      { string.rep("p", 254) .. ": q", string.rep("p", 254) .. ":" },  -- pair cut in two
      { string.rep("p", 253) .. ": q", string.rep("p", 253) .. "__" },
      { "", "" },
    }
    local counters = {}
    for i, n in ipairs(names) do counters[i] = { name = n[1], value = i } end
    sim.control("stats_counters", counters)
    local stats = h:get_metrics().stats
    local want = {}
    for i, n in ipairs(names) do want[n[2]] = i end
    assert.same(want, stats)
  end)

  it("keeps the later of two counters with the same key and converts big values", function()
    sim.control("stats_counters", {
      { name = "q: len", value = 1 }, { name = "q__len", value = 2 },
      { name = "big", value = 2 ^ 60 }, { name = "max", value = 2 ^ 64 },
    })
    local stats = h:get_metrics().stats
    assert.same({ q__len = 2, big = 2 ^ 60, max = 2 ^ 64 }, stats)
  end)

  it("reports each pool with a positive count, bytes_per_buf only when not 0", function()
    local long = string.rep("m", 300) .. ": x"
    sim.control("stats_pools", {
      { name = "zero", count = 0, bytes_per_buf = 8 },
      { name = "negative", count = -1, bytes_per_buf = 8 },
      { name = "plain", count = 1, total_buffers = 1, total_bytes = 2, buffers = 3,
        alloc_failures = 4 },
      { name = "sized", count = 3, bytes_per_buf = 512, total_buffers = 10,
        total_bytes = 5120, buffers = 7, alloc_failures = 0 },
      { name = long, count = 1, bytes_per_buf = 1 },
    })
    local pools = h:get_metrics().memory_stats
    assert.same({ total_buffers = 1, total_bytes = 2, buffers = 3, alloc_failures = 4 },
      pools.plain)
    assert.same({ total_buffers = 10, total_bytes = 5120, buffers = 7, alloc_failures = 0,
      bytes_per_buf = 512 }, pools.sized)
    assert.same({ long, "plain", "sized" }, keys(pools))   -- names neither cut nor changed
  end)

  it("gives empty tables for an engine without counters or pools", function()
    sim.control("stats_counters", {})
    sim.control("stats_pools", {})
    assert.same({ stats = {}, memory_stats = {} }, h:get_metrics())
  end)

  local errors = {
    { "the engine's status", { status = -5 }, -5 },
    { "a positive status", { status = 7 }, 7 },
    { "a changed stamp at 24", { patch = { { offset = 24, bytes = H.u16(0x0114) } } }, -1 },
    { "a changed stamp at 26", { patch = { { offset = 26, bytes = H.u16(0x001F) } } }, -1 },
    { "a changed stamp at 28", { patch = { { offset = 28, bytes = H.u16(0) } } }, -1 },
    { "a status and a changed stamp", { status = -2, patch = { { offset = 26, bytes = "\0" } } }, -2 },
  }
  for _, c in ipairs(errors) do
    it("returns only the error table for " .. c[1], function()
      sim.push("kyi_get_stats", c[2])
      local r = table.pack(h:get_metrics(true))
      assert.equal(1, r.n)
      assert.same({ error_code = c[3] }, r[1])
      assert.equal(0, #sim.journal("tb_iter_stats"))
      assert.equal(0, #sim.journal("tb_iter_memory_stats"))
      assert.equal(0, #sim.journal("kyi_get_error"))
    end)
  end

  it("does not check the header value at offset 30", function()
    sim.push("kyi_get_stats", { patch = { { offset = 30, bytes = H.u16(0xBEEF) } } })
    assert.equal(112, h:get_metrics().stats.tcp__drops)
  end)

  it("checks the handle first", function()
    local mt = debug.getmetatable(h)
    assert.error_matches(function() mt.get_metrics(nil, true) end, "kyi handle expected")
    local closed = kyi.open()
    closed:close()
    assert.error_matches(function() closed:get_metrics() end, "kyi handle already closed")
    assert.equal(0, #sim.journal("kyi_get_stats"))
  end)
end)
