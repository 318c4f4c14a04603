-- Log retrieval (log_available, get_log, log_flush, log_revoke) and decoding (logparse).
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local ENTRY = 288
-- data blocks 1 to 5: offsets of their pointer and length fields
local PTR = { 200, 216, 232, 256, 272 }
local LEN = { 82, 224, 240, 264, 280 }

-- The record with its five pointer fields zeroed, to compare what the engine wrote
-- around them.
local function without_pointers(s)
  for _, off in ipairs(PTR) do s = s:sub(1, off) .. H.zeros(8) .. s:sub(off + 9) end
  return s
end

local function drain(h)
  sim.control("log_clear")
  assert.is_false(h:log_available())
end

describe("log_available", function()
  local h
  before_each(function() H.fresh(); h = kyi.open() end)
  after_each(function() h:close() end)

  it("is true while records are queued and false once they are taken", function()
    local queued = sim.control("log_state").ready
    assert.is_true(queued > 0)          -- a fresh engine has a log to show
    for _ = 1, queued do
      local r = table.pack(h:log_available())
      assert.same({ n = 1, true }, r)
      assert.equal(ENTRY, #h:get_log())
    end
    local r = table.pack(h:log_available())
    assert.same({ n = 1, false }, r)
    assert.equal(queued + 1, #sim.journal("kyi_log_available"))
  end)

  it("turns whatever the engine returns into one boolean", function()
    for _, c in ipairs({ { 0, false }, { 1, true }, { -1, true }, { 7, true },
                         { 0x7FFFFFFF, true } }) do
      sim.push("kyi_log_available", { status = c[1], error = "ignored" })
      local r = table.pack(h:log_available("extra", 1))
      assert.same({ n = 1, c[2] }, r)
    end
    assert.equal(0, #sim.journal("kyi_get_error"))
  end)
end)

describe("get_log", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
    drain(h)
    sim.clear_journal()
  end)
  after_each(function() h:close() end)

  it("returns the record, its data part, five blocks, merged flag, value and pid", function()
    local rec = H.record(ENTRY, {
      { 0, ("\7"):rep(32) }, { 40, H.u32(224) }, { 108, H.u16(0x0400) },
      { 208, H.u32(0xFFFFFFFF) }, { 284, H.u32(0xFFFFFFFE) }, { 242, "\13" },
      { LEN[1], H.u16(3) }, { LEN[2], H.u16(3) }, { LEN[3], H.u16(5) },
      { LEN[4], H.u16(4) }, { LEN[5], H.u16(4) } })
    local data = ("d"):rep(70000)       -- a data part longer than any 16-bit length
    sim.control("log_push", { record = rec, data = data,
      blocks = { "one", "two", "three", "four", "five" } })
    local r = table.pack(h:get_log("ignored"))
    assert.equal(10, r.n)
    assert.equal(ENTRY, #r[1])
    assert.equal(without_pointers(rec), without_pointers(r[1]))
    for i = 1, 5 do assert.is_true(H.rd_u64(r[1], PTR[i]) ~= 0) end
    assert.equal(data, r[2])
    assert.same({ "one", "two", "three", "four", "five" }, { r[3], r[4], r[5], r[6], r[7] })
    assert.same({ true, 4294967294, 4294967295 }, { r[8], r[9], r[10] })
    -- the module hands the engine a zero-filled record
    assert.equal(H.zeros(ENTRY), H.only(sim, "kyi_get_log").record)
    assert.equal(0, sim.control("log_state").ready)
  end)

  it("returns the engine's bytes unchanged, whatever lies in the pointer fields", function()
    -- raw: pointers that point nowhere, with lengths 0; the module must not follow them
    local pieces = {}
    for i = 1, 5 do pieces[#pieces + 1] = { PTR[i], ("\222\173\190\239"):rep(2) } end
    pieces[#pieces + 1] = { 0, ("\255"):rep(82) }
    local rec = H.record(ENTRY, pieces)
    sim.control("log_push", { record = rec, raw = 1 })
    local r = table.pack(h:get_log())
    assert.equal(10, r.n)
    assert.equal(rec, r[1])
    for i = 2, 7 do assert.is_nil(r[i]) end
  end)

  -- Each case: a log record to queue, the position to look at, the value expected there.
  local parts = {
    { "block 3 with length 0 behind a valid pointer",
      { blocks = { "a", "b", "ccc" }, lengths = { 1, 1, 0 } }, 5, nil },
    { "block 1 with a length and a null pointer",
      { blocks = { "abc" }, nulls = { 1 } }, 3, nil },
    { "block 5 with a length and a null pointer",
      { blocks = { "", "", "", "", "e" }, nulls = { 0, 0, 0, 0, 1 } }, 7, nil },
    { "an empty block 2", { blocks = { "x", "" } }, 4, nil },
    { "a block shorter than its bytes", { blocks = { "abcdef" }, lengths = { 3 } }, 3, "abc" },
    { "block 4 of 65535 bytes", { blocks = { "", "", "", ("q"):rep(65535) } }, 6,
      ("q"):rep(65535) },
    { "a data part with length 0 behind a valid pointer",
      { data = "xyz", data_length = 0 }, 2, nil },
    { "a data part with a length and a null pointer",
      { data = "xyz", data_null = 1, data_length = 3 }, 2, nil },
    { "a data part shorter than its bytes", { data = "xyz", data_length = 2 }, 2, "xy" },
    { "no data part", {}, 2, nil },
    { "raw null pointers with lengths",
      { raw = 1, record = H.record(ENTRY, { { LEN[1], H.u16(9) }, { LEN[3], H.u16(9) } }) },
      3, nil },
  }
  for _, c in ipairs(parts) do
    it("gives " .. tostring(c[4] and #c[4] .. " bytes" or "nil") .. " at position "
        .. c[3] .. " for " .. c[1], function()
      sim.control("log_push", c[2])
      local r = table.pack(h:get_log())
      assert.equal(10, r.n)
      assert.equal(c[4], r[c[3]])
    end)
  end

  it("reads the merged flag from bit 0x0400 only, and the numbers as unsigned", function()
    for _, c in ipairs({ { 0x0400, true }, { 0x0040, false }, { 0x0200, false },
                         { 0xFBFF, false }, { 0xFFFF, true }, { 0, false } }) do
      sim.control("log_push", { flags = c[1], pid = 0x80000000, value = 0 })
      local r = table.pack(h:get_log())
      assert.same({ c[2], 0, 2147483648 }, { r[8], r[9], r[10] })
    end
  end)

  it("returns nil and the error text when no record is waiting", function()
    local r = table.pack(h:get_log())
    assert.same({ n = 2, nil, "no log record available" }, r)
    assert.equal(100, H.only(sim, "kyi_get_error").size)
  end)

  it("reads nothing the engine left behind on failure", function()
    sim.push("kyi_get_log", { status = -3, error = "engine busy",
      record = ("\1"):rep(ENTRY), data = "leftover", blocks = { "b" } })
    local r = table.pack(h:get_log())
    assert.same({ n = 2, nil, "engine busy" }, r)
  end)

  it("follows a steered record like a queued one", function()
    sim.push("kyi_get_log", { blocks = { "", "sni" }, pid = 7, flags = 0x0600, value = 9 })
    local r = table.pack(h:get_log())
    assert.same({ n = 10, r[1], nil, nil, "sni", nil, nil, nil, true, 9, 7 }, r)
  end)
end)

describe("log_flush and log_revoke", function()
  local h
  before_each(function() H.fresh(); h = kyi.open(); drain(h) end)
  after_each(function() h:close() end)

  it("a flush makes records held back by the engine available", function()
    sim.control("log_push", { pending = 1, pid = 11 })
    sim.control("log_push", { pending = 1, pid = 12 })
    assert.is_false(h:log_available())
    assert.same({ n = 1, true }, table.pack(h:log_flush()))
    assert.equal(1, #sim.journal("kyi_flush_logs"))
    assert.is_true(h:log_available())
    assert.equal(11, select(10, h:get_log()))
    assert.equal(12, select(10, h:get_log()))
    assert.is_false(h:log_available())
  end)

  it("a revoke makes the next retrieval fail without taking the record", function()
    sim.control("log_push", { pid = 21 })
    assert.same({ n = 1, true }, table.pack(h:log_revoke()))
    assert.same({ n = 2, nil, "log retrieval revoked" }, table.pack(h:get_log()))
    assert.is_true(h:log_available())
    assert.equal(21, select(10, h:get_log()))
  end)

  for _, c in ipairs({ { "log_flush", "kyi_flush_logs" }, { "log_revoke", "kyi_revoke_getlog" } }) do
    it(c[1] .. " returns nil and the error text when the engine refuses", function()
      sim.push(c[2], { status = 5, error = c[1] .. " refused" })
      assert.same({ n = 2, nil, c[1] .. " refused" }, table.pack(h[c[1]](h, "extra")))
      assert.same({ n = 1, true }, table.pack(h[c[1]](h)))
      assert.equal(2, #sim.journal(c[2]))
    end)
  end
end)

describe("handle check of the log methods", function()
  before_each(H.fresh)

  it("raises for a closed handle or a non-handle and calls no engine", function()
    local h = kyi.open()
    local mt = debug.getmetatable(h)
    h:close()
    sim.clear_journal()
    for _, m in ipairs({ "log_available", "get_log", "log_flush", "log_revoke", "logparse" }) do
      assert.error_matches(function() h[m](h, ("\0"):rep(ENTRY)) end, "kyi handle already closed")
      assert.error_matches(function() mt[m]("h", ("\0"):rep(ENTRY)) end, "kyi handle expected")
      assert.error_matches(function() mt[m]() end, "kyi handle expected")
    end
    assert.same({}, sim.journal())
  end)
end)

describe("logparse", function()
  local h
  before_each(function() H.fresh(); h = kyi.open(); sim.clear_journal() end)
  after_each(function() h:close() end)

  -- A record that passes every check (entry size 224, record size 208, no parts, no
  -- note), with the given pieces laid over it.
  local function entry(pieces)
    local all = { { 40, H.u32(224) }, { 32, H.u32(208) } }
    for _, p in ipairs(pieces or {}) do all[#all + 1] = p end
    return H.record(ENTRY, all)
  end

  it("decodes every field of the entry", function()
    local note = "ab\0cd\0\0ef\0ghijk\0"          -- 16 bytes, zero bytes kept
    local rec = entry({
      { 44, "\255\255" }, { 46, "\0\128" }, { 48, H.u32(0xFFFFFFFF) }, { 60, H.u16(0xFFFF) },
      { 62, H.u16(0x0010) }, { 80, H.u16(16) }, { 84, note }, { 108, H.u16(0x0640) },
      { 120, H.u32(0x80000001) }, { 124, H.u16(0xFFFF) },
      { 126, "\255\254\171\205\1\0" }, { 132, "\0\26\43\60\77\94" },
      { 152, "\192\168\0\1" }, { 156, "\255\255\255\255" }, { 208, H.u32(0xFFFFFFFF) },
      { 242, "\13" } })
    local r = table.pack(h:logparse(rec))
    assert.equal(3, r.n)
    assert.is_nil(r[1])
    assert.equal(288, r[3])
    assert.equal(1, #r[2])
    assert.same({
      ignore = true, ssl = true, merged = true, policyId = 65535, interfaceType = 5,
      action = -1, status = -32768, id = 4294967295, count = 2147483649, pos = 65535,
      note = note, pid = 4294967295, smac = "00-1a-2b-3c-4d-5e", dmac = "ff-fe-ab-cd-01-00",
      sip = "192.168.0.1", dip = "255.255.255.255" }, r[2][1])
    assert.same({}, sim.journal())      -- no engine call
  end)

  it("decodes an all-zero entry and ignores the bits it does not read", function()
    local rec = entry({ { 108, H.u16(0xF9BF) }, { 242, "\248" }, { 62, H.u16(0x0020) },
      { 140, ("\170"):rep(12) }, { 160, ("\187"):rep(40) } })
    local _, list = h:logparse(rec)
    assert.same({
      ignore = false, ssl = false, merged = false, policyId = 0, interfaceType = 0,
      action = 0, status = 0, id = 0, count = 0, pos = 0, note = "", pid = 0,
      smac = "00-00-00-00-00-00", dmac = "00-00-00-00-00-00",
      sip = "0.0.0.0", dip = "0.0.0.0" }, list[1])
    local flags = { { 0x0100, false, false, false }, { 0x0040, true, false, false },
                    { 0x0200, false, true, false }, { 0x0400, false, false, true } }
    for _, f in ipairs(flags) do
      local e = select(2, h:logparse(entry({ { 108, H.u16(f[1]) } })))[1]
      assert.same({ f[2], f[3], f[4] }, { e.ignore, e.ssl, e.merged })
    end
  end)

  it("formats the IPv4 bytes of an IPv6 packet as dotted decimal", function()
    local rec = entry({ { 62, H.u16(0x0020) }, { 138, "\134\221" },
      { 140, "\96\0\0\0\0\8\58\255" },
      { 148, "\32\1\13\184\170\170\187\187\204\204\221\221\238\238\0\1" },
      { 164, "\32\1\13\184" .. H.zeros(11) .. "\1" } })
    local e = select(2, h:logparse(rec))[1]
    assert.same({ "170.170.187.187", "204.204.221.221" }, { e.sip, e.dip })
  end)

  it("reads only the first 288 bytes of a record string", function()
    local r = table.pack(h:logparse(entry({ { 208, H.u32(5) } }) .. ("\255"):rep(12)))
    assert.same({ 3, nil, 288 }, { r.n, r[1], r[3] })
    assert.equal(5, r[2][1].pid)
    for _, short in ipairs({ "", "x", entry():sub(1, 287) }) do
      assert.same({ n = 1, "not enough data" }, table.pack(h:logparse(short)))
    end
    assert.same({ n = 1, "not enough data" }, table.pack(h:logparse(12345)))
  end)

  it("raises for a record that is neither a string nor a number", function()
    for _, bad in ipairs({ {}, true }) do
      assert.error_matches(function() h:logparse(bad) end, "bad argument #%d to 'logparse' %(string expected")
    end
    assert.error_matches(function() h:logparse() end, "bad argument #%d to 'logparse'")
    assert.error_matches(function() h:logparse(nil) end, "bad argument #%d to 'logparse'")
  end)

  local SIZE_MSG = "corruption detected by log and packet data sizes"
  local refusals = {
    { "an entry size of 225, even with sizes and note wrong",
      { { 40, H.u32(225) }, { 32, H.u32(0) }, { 80, H.u16(17) } }, "sizeof log entry is unexpected" },
    { "an entry size of 0", { { 40, H.u32(0) } }, "sizeof log entry is unexpected" },
    { "a record size of 209", { { 32, H.u32(209) } }, SIZE_MSG },
    { "a record size of 0xFFFFFFF0 (0 after adding 16)", { { 32, H.u32(0xFFFFFFF0) } }, SIZE_MSG },
    { "a sixth part not counted in the record size", { { 100, H.u16(1) } }, SIZE_MSG },
    { "a wrong size and a note of 17", { { 32, H.u32(207) }, { 80, H.u16(17) } }, SIZE_MSG },
    { "a note of 17", { { 80, H.u16(17) } }, "note size is too large" },
    { "a note of 65535", { { 80, H.u16(0xFFFF) } }, "note size is too large" },
  }
  for _, c in ipairs(refusals) do
    it("refuses " .. c[1], function()
      local r = table.pack(h:logparse(entry(c[2])))
      assert.same({ n = 3, c[3], {}, 0 }, r)
    end)
  end

  it("adds up the record size from all six part lengths", function()
    -- each part length on its own, then all of them at their largest
    for _, off in ipairs({ 82, 100, 224, 240, 264, 280 }) do
      local ok = table.pack(h:logparse(entry({ { off, H.u16(5) }, { 32, H.u32(213) } })))
      assert.same({ nil, 288 }, { ok[1], ok[3] })
      local bad = table.pack(h:logparse(entry({ { off, H.u16(5) } })))
      assert.equal(SIZE_MSG, bad[1])
    end
    local all = {}
    for _, off in ipairs({ 82, 100, 224, 240, 264, 280 }) do all[#all + 1] = { off, H.u16(0xFFFF) } end
    all[#all + 1] = { 32, H.u32(224 + 6 * 65535 - 16) }
    assert.is_nil((h:logparse(entry(all))))
    -- the interface type shares the 32-bit word of block 3's length but is no length
    local e = select(2, h:logparse(entry({ { 242, "\13" } })))[1]
    assert.equal(5, e.interfaceType)
  end)

  it("accepts notes of 0 to 16 bytes", function()
    for _, n in ipairs({ 0, 1, 15, 16 }) do
      local text = ("\0n"):rep(8):sub(1, n)
      local rec = entry({ { 80, H.u16(n) }, { 84, ("\0n"):rep(8) } })
      assert.equal(text, select(2, h:logparse(rec))[1].note)
    end
  end)

  it("decodes what get_log fetched", function()
    drain(h)
    sim.control("log_push", { blocks = { "payload", "", "/usr/bin/app" }, pid = 4321, flags = 0x0200 })
    local rec = h:get_log()
    local err, list, used = h:logparse(rec)
    assert.is_nil(err)
    assert.equal(288, used)
    local e = list[1]
    assert.same({ 4321, true, false, "block ssh", "192.168.0.10", "10.0.0.5" },
      { e.pid, e.ssl, e.merged, e.note, e.sip, e.dip })
    assert.equal(7 + 12, H.rd_u32(rec, 32) + 16 - 224)   -- the engine's record size
  end)
end)
