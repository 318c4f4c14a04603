-- The simulated engine's fast canned mode (what the benchmarks run against): journaling
-- off, standing answers handed back on every call from what was prepared once, with the
-- same results as the journaled engine gives for the same answers.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local PTR = { 200, 216, 232, 256, 272 }   -- data block pointers of a log entry record

local function without_pointers(s)
  for _, off in ipairs(PTR) do s = s:sub(1, off) .. H.zeros(8) .. s:sub(off + 9) end
  return s
end

-- A log entry that passes logparse's checks with the blocks of LOG_ANSWER.
local function log_answer()
  local rec = H.record(288, {
    { 32, H.u32(224 + 3 + 5 - 16) }, { 40, H.u32(224) }, { 44, H.u16(2) },
    { 80, H.u16(4) }, { 84, "note" }, { 108, H.u16(0x0400) }, { 152, "\192\168\0\1" },
  })
  return { record = rec, blocks = { "abc", false, "12345" }, data = "data part" }
end

local function results(...) return table.pack(...) end

describe("fast canned mode", function()
  local h
  before_each(function() H.fresh(); h = kyi.open() end)
  after_each(function() sim.fast(false); h:close() end)

  it("keeps no journal, and journals again once switched back", function()
    sim.clear_journal()
    sim.fast(true)
    assert.is_true(h:log_available())
    h:get_log()
    assert.same({}, sim.journal())
    sim.fast(false)
    h:log_available()
    assert.equal(1, #sim.journal("kyi_log_available"))
  end)

  it("hands out the same log record and blocks on every call, as the journaled engine does", function()
    sim.set("kyi_get_log", log_answer())
    local slow = results(h:get_log())
    sim.fast(true)
    local first = results(h:get_log())
    for _ = 1, 3 do
      assert.same(first, results(h:get_log()))   -- the same blocks, pointers included
    end
    first[1], slow[1] = without_pointers(first[1]), without_pointers(slow[1])
    assert.same(slow, first)
    assert.equal("abc", first[3])
    assert.equal("12345", first[5])
    assert.equal("data part", first[2])
    local msg, list = h:logparse(h:get_log())
    assert.is_nil(msg)
    assert.equal("192.168.0.1", list[1].sip)
  end)

  it("prepares again when the answer changes, and lets a one-shot answer go first", function()
    sim.fast(true)
    sim.set("kyi_get_log", log_answer())
    assert.equal("abc", select(3, h:get_log()))
    local other = log_answer()
    other.blocks = { "xyz" }
    sim.set("kyi_get_log", other)
    assert.equal("xyz", select(3, h:get_log()))
    sim.push("kyi_get_log", { status = -1, error = "one shot" })
    assert.same({ n = 2, nil, "one shot" }, results(h:get_log()))
    assert.equal("xyz", select(3, h:get_log()))
    sim.set("kyi_get_log", { status = 5, error = "refused" })
    assert.same({ n = 2, nil, "refused" }, results(h:get_log()))
  end)

  it("gives the same statistics and URL events as the journaled engine", function()
    local counters = {}
    for i = 1, 40 do counters[i] = { name = "group: counter " .. i, value = i * 1000 } end
    sim.control("stats_counters", counters)
    sim.control("stats_pools", { { name = "pool a", count = 2, bytes_per_buf = 64, total_bytes = 9 } })
    local event = H.record(96, { { 0, H.u32(2) }, { 44, H.u32(4) }, { 48, H.u32(1) } }) .. "/\0host\0"
    sim.set("kyi_ioctl", { record = event })
    local slow_stats, slow_event = h:get_metrics(), h:event_get()
    sim.fast(true)
    for _ = 1, 2 do
      assert.same(slow_stats, h:get_metrics())
      assert.same(slow_event, h:event_get())
    end
    assert.equal(40000, slow_stats.stats["group__counter 40"])
    assert.equal("host", slow_event.host)
  end)
end)
