-- Suspicious-object lists (set_udso, get_udso), file-hash lists (set_file_hash) and
-- hash event decoding (parse_hashevent).
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

-- The records handed to kyi_set_udso, as "flags/type" or "flags/type/data" summaries.
local function sent()
  local s = {}
  for i, e in ipairs(sim.journal("kyi_set_udso")) do
    s[i] = e.data and ("%d/%d/%s"):format(e.flags, e.type, e.data)
      or ("%d/%d"):format(e.flags, e.type)
  end
  return s
end

-- The exact bytes of a header-only record (clear or end-of-list).
local function header_record(flags, type)
  return H.u32(1) .. H.u32(flags) .. H.u32(type) .. H.zeros(24)
end

local function entry(data, subtype) return { subtype = subtype or "udso", data = data } end

describe("set_udso options", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  -- options, then the records sent for an empty entries table (nil: invalid_type)
  local cases = {
    { { "ipv4" }, { "0/1" } },
    { { "ipv6" }, { "0/2" } },
    { { "domain" }, { "0/3" } },
    { { "ipv4", "domain" }, { "0/3" } },
    { { "ipv6", "ipv4" }, { "0/1" } },
    { { "ip" }, { "0/1" } },
    { { "ipv" }, { "0/1" } },
    { { "d" }, { "0/3" } },
    { { "" }, {} },                       -- selects "more" and "ipv4"
    { { "domain", "more" }, {} },
    { { "m", "ipv6" }, {} },
    { { "ipv4x" }, nil },
    { { "IPV4" }, nil },
    { { "more" }, nil },
    { { "cleanup" }, nil },
    { {}, nil },
    { { true, {}, 4, "ipv6" }, { "0/2" } },  -- elements that are not text are ignored
    { { true }, nil },
  }
  for _, c in ipairs(cases) do
    local label = {}
    for i, o in ipairs(c[1]) do label[i] = ("%q"):format(tostring(o)) end
    it("with {" .. table.concat(label, ", ") .. "}", function()
      local r = table.pack(h:set_udso(c[1], {}))
      if c[2] then
        assert.same({ n = 1, true }, r)
        assert.same(c[2], sent())
      else
        assert.same({ n = 2, nil, "invalid_type" }, r)
        assert.same({}, sent())
      end
    end)
  end

  it("sends one clear record for cleanup and looks at nothing else", function()
    for _, third in ipairs({ nil, 5, { entry("1.2.3.4") } }) do
      sim.clear_journal()
      assert.is_true(h:set_udso({ "cleanup", "ipv6", "more" }, third))
      local e = H.only(sim, "kyi_set_udso")
      assert.equal(36, e.length)
      assert.equal(header_record(4, 2), e.record)
    end
  end)

  it("returns cleanup_fail when the clear record is refused", function()
    sim.push("kyi_set_udso", { status = -1 })
    assert.same({ n = 2, nil, "cleanup_fail" }, table.pack(h:set_udso({ "c", "domain" })))
    assert.same({ "4/3" }, sent())
  end)

  it("returns invalid_type for cleanup without a type", function()
    assert.same({ n = 2, nil, "invalid_type" }, table.pack(h:set_udso({ "cleanup" })))
    assert.same({}, sent())
  end)
end)

describe("set_udso entries", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("builds each entry record and ends the list", function()
    assert.is_true(h:set_udso({ "domain" }, {
      { subtype = "vaso", action = 3, ruleId = 77, expiredUtcTime = 1700000000,
        riskLevel = 2, data = "evil.example" },
      { subtype = "udso", data = "b.example" },
    }))
    local j = sim.journal("kyi_set_udso")
    assert.equal(3, #j)
    assert.equal(37 + 12, j[1].length)
    assert.equal(H.u32(1) .. H.u32(10) .. H.u32(3) .. H.u32(3) .. H.u32(77)
      .. H.u32(1700000000) .. H.u32(2) .. H.u32(0) .. H.u32(12) .. "evil.example\0",
      j[1].record)
    assert.equal(H.u32(1) .. H.u32(9) .. H.u32(3) .. H.u32(0) .. H.u32(0xFFFFFFFF)
      .. H.u32(0) .. H.u32(0) .. H.u32(0) .. H.u32(9) .. "b.example\0", j[2].record)
    assert.equal(header_record(0, 3), j[3].record)
    assert.equal(36, j[3].length)
  end)

  -- field value given, then the word stored at the field's offset
  local fields = {
    { "ruleId", 0, 0xFFFFFFFF }, { "ruleId", 7, 7 }, { "ruleId", -2, 0xFFFFFFFE },
    { "ruleId", 2 ^ 32, 0xFFFFFFFF }, { "ruleId", "12", 12 },
    { "expiredUtcTime", -1, 0 }, { "expiredUtcTime", 0xFFFFFFFF, 0 },
    { "expiredUtcTime", 5, 5 }, { "expiredUtcTime", -2, 0xFFFFFFFE },
    { "action", 2 ^ 32 + 3, 3 }, { "action", -1, 0xFFFFFFFF },
    { "riskLevel", 4, 4 }, { "riskLevel", 2.9, 2 },
  }
  local offsets = { action = 12, ruleId = 16, expiredUtcTime = 20, riskLevel = 24 }
  for _, c in ipairs(fields) do
    it(("stores %s %s as %d"):format(c[1], tostring(c[2]), c[3]), function()
      local e = entry("10.0.0.1")
      e[c[1]] = c[2]
      assert.is_true(h:set_udso({ "ipv4" }, { e }))
      local rec = sim.journal("kyi_set_udso")[1].record
      assert.equal(c[3], H.rd_u32(rec, offsets[c[1]]))
    end)
  end

  it("sends the data bytes unchanged, a number in its text form", function()
    assert.is_true(h:set_udso({ "domain" }, { entry(250), entry("a\0b\255") }))
    local j = sim.journal("kyi_set_udso")
    assert.equal(40, j[1].length)
    assert.equal(3, H.rd_u32(j[1].record, 32))
    assert.equal("250\0", j[1].record:sub(37))
    assert.equal("a\0b\255\0", j[2].record:sub(37))
  end)

  it("keeps the Lua stack flat over long lists", function()
    local opts, entries = {}, {}
    for i = 1, 20000 do
      opts[i] = "more"
      entries[i] = entry(("10.%d.%d.%d"):format(math.floor(i / 65536), math.floor(i / 256) % 256, i % 256))
    end
    opts[#opts + 1] = "ipv4"
    opts[#opts + 1] = "ipv4x"           -- matches nothing; "more" stays set
    assert.is_true(h:set_udso(opts, entries))
    assert.equal(20000, #sim.journal("kyi_set_udso"))
    assert.is_true(h:set_udso({ "ipv4" }, {}))
    local _, _, counts = h:get_udso()
    assert.equal(20000, counts.ipv4)
  end)

  -- entries, the status word, and the records the engine received
  local failures = {
    { "invalid_data for absent data",
      { entry("a"), { subtype = "udso" }, entry("c") }, "invalid_data", { "9/1/a" } },
    { "invalid_data for empty data", { entry("") }, "invalid_data", {} },
    { "invalid_data for table data", { entry("a"), entry({}) }, "invalid_data", { "9/1/a" } },
    { "invalid_data for boolean data", { entry(true) }, "invalid_data", {} },
    { "invalid_subtype after sending the entry with flags 8",
      { entry("a", "vaso"), entry("b", "other"), entry("c") }, "invalid_subtype",
      { "10/1/a", "8/1/b" } },
    { "invalid_subtype for a number", { entry("a", 5) }, "invalid_subtype", { "8/1/a" } },
    { "invalid_subtype for another case", { entry("a", "UDSO") }, "invalid_subtype", { "8/1/a" } },
    { "invalid_subtype for a longer text", { entry("a", "udso\0") }, "invalid_subtype", { "8/1/a" } },
    { "invalid_data before invalid_subtype", { entry("", "other") }, "invalid_data", {} },
  }
  for _, c in ipairs(failures) do
    it("returns " .. c[1], function()
      assert.same({ n = 2, nil, c[3] }, table.pack(h:set_udso({ "ipv4" }, c[2])))
      assert.same(c[4], sent())
    end)
  end

  it("returns set_fail when an entry is refused, sending nothing after it", function()
    sim.push("kyi_set_udso", { pass = 1 })
    sim.push("kyi_set_udso", { status = -1, error = "refused" })
    assert.same({ n = 2, nil, "set_fail" },
      table.pack(h:set_udso({ "ipv6" }, { entry("::1"), entry("::2", "bad"), entry("::3") })))
    assert.same({ "9/2/::1", "8/2/::2" }, sent())
    assert.equal(0, #sim.journal("kyi_get_error"))
  end)

  it("returns cleanup_fail when the end-of-list record is refused", function()
    sim.push("kyi_set_udso", { pass = 1 })
    sim.push("kyi_set_udso", { status = 3 })
    assert.same({ n = 2, nil, "cleanup_fail" }, table.pack(h:set_udso({ "ipv4" }, { entry("a") })))
    assert.same({ "9/1/a", "0/1" }, sent())
  end)

  -- arguments, the error raised, and the records sent before it (a method call counts
  -- its arguments after the handle: options are #1, entries #2)
  local raised = {
    { "options not a table", "ipv4", nil, "bad argument #1 .*table expected", {} },
    { "no options", nil, nil, "bad argument #1 .*table expected", {} },
    { "entries absent", { "ipv4" }, nil, "bad argument #2 .*table expected", {} },
    { "entries not a table", { "ipv4" }, "x", "bad argument #2 .*table expected", {} },
    { "an entry not a table", { "ipv4" }, { entry("a"), 5 },
      "bad argument #2 .*entry 2: table expected, got number", { "9/1/a" } },
    { "subtype absent", { "ipv4" }, { entry("a"), { data = "b" } },
      "entry 2 field 'subtype': string expected, got nil", { "9/1/a" } },
    { "subtype boolean", { "ipv4" }, { { subtype = true, data = "b" } },
      "field 'subtype': string expected, got boolean", {} },
    { "action not a number", { "ipv4" }, { { subtype = "udso", action = "x", data = "b" } },
      "field 'action': number expected, got string", {} },
    { "riskLevel a table", { "ipv4" }, { { subtype = "udso", riskLevel = {}, data = "b" } },
      "field 'riskLevel': number expected, got table", {} },
    { "ruleId a boolean before bad data", { "ipv4" },
      { { subtype = "udso", ruleId = false } }, "field 'ruleId': number expected", {} },
  }
  for _, c in ipairs(raised) do
    it("raises for " .. c[1], function()
      assert.error_matches(function() h:set_udso(c[2], c[3]) end, c[4])
      assert.same(c[5], sent())
    end)
  end

  it("checks the handle before its arguments", function()
    local closed = kyi.open()
    closed:close()
    assert.error_matches(function() closed:set_udso(nil) end, "kyi handle already closed")
    assert.error_matches(function() closed:get_udso() end, "kyi handle already closed")
    assert.error_matches(function() debug.getmetatable(h).set_udso({}, {}) end,
      "kyi handle expected")
  end)

  it("raises, sending nothing more, when reading an entry closes the handle", function()
    local victim = kyi.open()
    local closing = setmetatable({ subtype = "udso", data = "b" },
      { __index = function() pcall(victim.close, victim) end })
    assert.error_matches(function() victim:set_udso({ "ipv4" }, { entry("a"), closing }) end,
      "kyi handle already closed")
    assert.same({ "9/1/a" }, sent())
    assert.equal(0, sim.handles().bad_handle)
  end)
end)

describe("the engine's suspicious-object lists", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("counts a list once its last batch is ended, and empties it on cleanup", function()
    assert.is_true(h:set_udso({ "domain", "more" }, { entry("a.example"), entry("b.example") }))
    assert.same({ n = 3, true, "", { ipv4 = 0, ipv6 = 0, domain = 0 } }, table.pack(h:get_udso()))
    assert.is_true(h:set_udso({ "domain" }, { entry("c.example", "vaso") }))
    assert.is_true(h:set_udso({ "ipv4" }, { entry("1.2.3.4"), entry("1.2.3.4") }))
    assert.same({ ipv4 = 1, ipv6 = 0, domain = 3 }, select(3, h:get_udso()))
    local state = sim.control("udso_state")
    assert.equal("c.example", state.domain.objects[3].data)
    assert.equal(10, state.domain.objects[3].flags)
    assert.is_true(h:set_udso({ "cleanup", "domain" }))
    assert.same({ ipv4 = 1, ipv6 = 0, domain = 0 }, select(3, h:get_udso()))
    -- a new list replaces the one in force
    assert.is_true(h:set_udso({ "ipv4" }, { entry("5.6.7.8"), entry("9.9.9.9") }))
    assert.same({ ipv4 = 2, ipv6 = 0, domain = 0 }, select(3, h:get_udso()))
  end)
end)

describe("get_udso", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  it("hands over a zero filled length and reads the counts as unsigned", function()
    sim.push("kyi_get_udso", { record = H.u32(0xFFFFFFFF) .. H.u32(2) .. H.u32(0x80000000) })
    assert.same({ n = 3, true, "", { ipv4 = 4294967295, ipv6 = 2, domain = 2147483648 } },
      table.pack(h:get_udso()))
    assert.equal(0, H.only(sim, "kyi_get_udso").filled_before)
  end)

  local failures = {
    { "a failed call", { status = -3 }, "Get so count error." },
    { "a failed call that filled 12 bytes", { status = 1, filled = 12 }, "Get so count error." },
    { "a filled length of 8", { filled = 8 }, "Get so count error size." },
    { "a filled length of 16", { filled = 16 }, "Get so count error size." },
    { "a filled length of 0", { filled = 0 }, "Get so count error size." },
  }
  for _, c in ipairs(failures) do
    it("returns false and a message for " .. c[1], function()
      sim.push("kyi_get_udso", c[2])
      assert.same({ n = 3, false, c[3], nil }, table.pack(h:get_udso()))
      assert.equal(0, #sim.journal("kyi_get_error"))
    end)
  end
end)

describe("set_file_hash", function()
  local h
  before_each(function()
    H.fresh()
    h = kyi.open()
  end)
  after_each(function() h:close() end)

  local clear = H.u32(1) .. H.zeros(28)

  it("sends the clear record when there is no list", function()
    local args = { {}, { nil }, { "" }, { true }, { {} } }
    for _, a in ipairs(args) do
      sim.clear_journal()
      assert.same({ n = 1, true }, table.pack(h:set_file_hash(table.unpack(a, 1, #a))))
      local e = H.only(sim, "kyi_set_file_hash")
      assert.same({ 32, clear }, { e.length, e.data })
    end
    assert.equal(5, sim.control("file_hash_state").clears)
  end)

  it("returns the clean config message when the clear record is refused", function()
    sim.push("kyi_set_file_hash", { status = -1 })
    assert.same({ n = 2, nil, "set_file_hash error - clean config" },
      table.pack(h:set_file_hash()))
  end)

  for _, list in ipairs({ H.u32(2) .. "hashes", "\1\0\0", "\1", H.u32(0x100) .. "x", 1, 1234 }) do
    it("refuses the version of " .. H.hex(tostring(list)), function()
      assert.same({ n = 2, nil, "set_file_hash error - incorrect version" },
        table.pack(h:set_file_hash(list)))
      assert.equal(0, #sim.journal("kyi_set_file_hash"))
    end)
  end

  it("passes a version 1 list whole", function()
    for _, list in ipairs({ H.u32(1), H.u32(1) .. string.rep("\0\255", 5000) }) do
      sim.clear_journal()
      assert.is_true(h:set_file_hash(list))
      local e = H.only(sim, "kyi_set_file_hash")
      assert.same({ #list, list }, { e.length, e.data })
      assert.equal(list, sim.control("file_hash_state").list)
    end
  end)

  it("returns the access failure message when the list is refused", function()
    sim.push("kyi_set_file_hash", { status = 5, error = "busy" })
    assert.same({ n = 2, nil, "set_file_hash error - kyi access failure" },
      table.pack(h:set_file_hash(H.u32(1) .. "abc")))
    assert.equal(0, #sim.journal("kyi_get_error"))
  end)

  it("checks the handle", function()
    local closed = kyi.open()
    closed:close()
    assert.error_matches(function() closed:set_file_hash() end, "kyi handle already closed")
  end)
end)

describe("parse_hashevent", function()
  before_each(H.fresh)

  local function event(pieces, size)
    return H.record(size or 288, pieces)
  end

  local ips = {
    { "IPv4", 0x0010, "192.168.1.2" },
    { "both flags", 0x0030, "192.168.1.2" },
    { "IPv6", 0x0020, "fe80:0:0:0:0:0:0:db8" },
    { "IPv6 among other bits", 0xFFEF, "fe80:0:0:0:0:0:0:db8" },
    { "no address flag", 0xFFCF, "" },
  }
  for _, c in ipairs(ips) do
    it("formats the destination for " .. c[1], function()
      local r = kyi.parse_hashevent(event({
        { 62, H.u16(c[2]) }, { 156, "\192\168\1\2" },
        { 164, "\254\128" .. H.zeros(12) .. "\13\184" } }))
      assert.equal(c[3], r.ip)
    end)
  end

  it("writes full IPv6 groups in lower case without leading zeros", function()
    local r = kyi.parse_hashevent(event({ { 62, H.u16(0x20) },
      { 164, "\255\255\0\1\0\16\1\0\171\205\0\0\0\0\18\52" } }))
    assert.equal("ffff:1:10:100:abcd:0:0:1234", r.ip)
    r = kyi.parse_hashevent(event({ { 62, H.u16(0x10) }, { 156, "\255\255\255\255" } }))
    assert.equal("255.255.255.255", r.ip)
  end)

  local actions = {
    { 6, 1 }, { 0x0080, 1 }, { 0x0100, 1 }, { 0x0186, 1 }, { 0xFFFF, 1 },
    { 0x0200, 0 }, { 5, 0 }, { 7, 0 }, { 0, 0 }, { 0x8006, 0 }, { 0x0606, 0 },
  }
  for _, c in ipairs(actions) do
    it(("gives detectOnly %d for action 0x%04x"):format(c[2], c[1]), function()
      local r = kyi.parse_hashevent(event({ { 44, H.u16(c[1]) } }))
      assert.equal(c[2], r.detectOnly)   -- a number, not a boolean
    end)
  end

  it("returns exactly ip, detectOnly and pid from a 212-byte record", function()
    local r = table.pack(kyi.parse_hashevent(event({ { 62, H.u16(0x10) },
      { 156, "\10\0\0\1" }, { 208, H.u32(0xFFFFFFFF) } }, 212)))
    assert.same({ n = 1, { ip = "10.0.0.1", detectOnly = 0, pid = 4294967295 } }, r)
    local long = event({ { 208, H.u32(4321) } }, 4000)
    assert.equal(4321, kyi.parse_hashevent(long).pid)
  end)

  for _, bad in ipairs({ string.rep("\0", 211), "", 1e300, {}, true }) do
    it("raises invalid record value for " .. type(bad) .. " " .. #tostring(bad), function()
      assert.error_matches(function() kyi.parse_hashevent(bad) end,
        "bad argument #1 to '[^']*' %(invalid record value%)")
    end)
  end

  it("raises invalid record value without an argument", function()
    assert.error_matches(function() kyi.parse_hashevent() end, "invalid record value")
    assert.error_matches(function() kyi.parse_hashevent(nil) end, "invalid record value")
  end)
end)
